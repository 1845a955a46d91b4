import { afterAll, describe, expect, it } from 'vitest';
import type { CommandName } from './commands';

// A core that has the connection and settings commands but not the history,
// whose scripts answer the unsupported "not built" error, and whose keychain
// does not answer (a desktop keychain still starting).
const answered: string[] = [];
(globalThis as { window?: unknown }).window = {
  corvalith: {
    invoke: async (command: string) => {
      answered.push(command);
      if (command === 'list_connections') return { connections: [], folders: [] };
      if (command === 'get_settings') return {};
      if (command === 'keychain_status') return new Promise(() => undefined);
      if (command === 'list_scripts') throw { kind: 'unsupported', code: null, message: 'This feature is not available in this build yet.', detail: null, hint: null, action: null, position: null };
      if (command === 'read_sql_file') throw { kind: 'invalid_input', code: null, message: 'Choose a file with the file dialog.', detail: null, hint: null, action: null, position: null };
      throw `Command ${command} not found`;
    },
    listen: () => () => undefined,
  },
};
const { isAvailable, probeAvailability } = await import('./available');
const { commands } = await import('./commands');

afterAll(() => delete (globalThis as { window?: unknown }).window);

describe('availability', () => {
  it('hides the families whose probe is not built, and keeps the others', async () => {
    await probeAvailability();
    expect(isAvailable('list_connections')).toBe(true);
    expect(isAvailable('connect')).toBe(true);
    expect(isAvailable('save_settings')).toBe(true);
    // A refusal of the argument means the command exists.
    expect(isAvailable('write_sql_file')).toBe(true);
    expect(isAvailable('list_history')).toBe(false);
    expect(isAvailable('clear_history')).toBe(false);
    expect(isAvailable('save_script')).toBe(false);
    expect(isAvailable('list_engines')).toBe(false);
  });

  it('does not wait on the keychain, which the start view asks once it is painted', async () => {
    await probeAvailability();
    expect(answered).not.toContain('keychain_status');
    expect(isAvailable('keychain_status')).toBe(true);
  });

  it('never offers a command that is not in the offered list', () => {
    // Every command of the core has its screen now, so a name outside the
    // list stands for one that has none yet.
    expect(isAvailable('a_command_without_a_screen' as CommandName)).toBe(false);
  });

  it('hides a command after it answers "not built" once', async () => {
    expect(isAvailable('run_sql')).toBe(true);
    await expect(commands.run_sql('s', 'SELECT 1', [], null)).rejects.toMatchObject({ plain: true });
    expect(isAvailable('run_sql')).toBe(false);
  });

  it('probes once', async () => {
    const before = answered.length;
    await probeAvailability();
    expect(answered.length).toBe(before);
  });
});
