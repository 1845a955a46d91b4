import { describe, expect, it } from 'vitest';
import type { ErrorReply } from '../ipc/types';
import { KEYCHAIN_FAILED, keychainText, keychainWorded, shownCode } from './errors';

const reply = (kind: ErrorReply['kind'], message: string, detail: string | null = null): ErrorReply =>
  ({ kind, message, code: null, detail, hint: null, action: 'Check that the system keychain is unlocked and Corvalith may access it.', position: null });

describe('a keychain failure as the window shows it', () => {
  it('leads with plain words and keeps the client text behind the detail', () => {
    const raw = 'Secret Service error: Error spawning command line “dbus-launch --autolaunch=0123 --binary-syntax --close-stderr”: Child process exited with code 1';
    const cases: { error: ErrorReply; message: string; detail: string | null }[] = [
      { error: reply('keychain', raw), message: KEYCHAIN_FAILED, detail: raw },
      { error: reply('keychain', raw, 'more'), message: KEYCHAIN_FAILED, detail: `${raw}\nmore` },
      // Our own sentences, and other kinds, stay as they are.
      { error: reply('keychain', 'The API key could not be removed.'), message: 'The API key could not be removed.', detail: null },
      { error: reply('network', 'Secret Service error: x'), message: 'Secret Service error: x', detail: null },
    ];
    for (const c of cases) {
      const shown = keychainWorded(c.error);
      expect(shown.message, c.error.message).toBe(c.message);
      expect(shown.detail).toBe(c.detail);
      expect(shown.action).toBe(c.error.action);
    }
  });
  it('words a status line the same way', () => {
    expect(keychainText('Secret Service error: The name is not activatable')).toEqual({ text: KEYCHAIN_FAILED, raw: 'Secret Service error: The name is not activatable' });
    expect(keychainText('Enter the sync passphrase for this device.')).toEqual({ text: 'Enter the sync passphrase for this device.', raw: null });
  });
});

describe('the code beside an error', () => {
  it('shows the server\'s and the driver\'s codes, not the program\'s own markers', () => {
    const cases: [string | null, string | null][] = [
      ['57014', '57014'],
      ['CONNECTION_LOST', 'CONNECTION_LOST'],
      ['HY000', 'HY000'],
      ['1205', '1205'],
      ['server_work_left', null],
      ['server_silent', null],
      ['file_exists', null],
      [null, null],
      ['', null],
    ];
    for (const [code, shown] of cases) expect(shownCode(code), String(code)).toBe(shown);
  });
});
