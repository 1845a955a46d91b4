import { afterEach, describe, expect, it, vi } from 'vitest';
import { commands } from '../ipc/commands';
import { noticesStore, showStartNotices } from './app';

describe('what the last end stopped', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    noticesStore.set([]);
  });

  it('is shown once at the start and the list emptied', async () => {
    const stopped = 'A restore into sales was stopped when Corvalith closed; the database may hold part of it.';
    vi.spyOn(commands, 'get_ui_state').mockResolvedValue([stopped, 42]);
    const write = vi.spyOn(commands, 'set_ui_state').mockResolvedValue(null);
    await showStartNotices();
    expect(noticesStore.get().map((n) => [n.text, n.level])).toEqual([[stopped, 'error']]);
    expect(write).toHaveBeenCalledWith('start_notices', []);
  });

  it('writes nothing when there is nothing to say', async () => {
    // [what the data folder holds]
    for (const held of [null, [], 'not a list']) {
      vi.spyOn(commands, 'get_ui_state').mockResolvedValue(held);
      const write = vi.spyOn(commands, 'set_ui_state').mockResolvedValue(null);
      await showStartNotices();
      expect(write).not.toHaveBeenCalled();
      expect(noticesStore.get()).toEqual([]);
      vi.restoreAllMocks();
    }
  });
});
