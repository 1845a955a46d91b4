import { describe, expect, it } from 'vitest';
import { pathWorded } from './paths';

describe('path advice', () => {
  const cases: { message: string; window: string; browser: string }[] = [
    { message: 'Choose a file with the file dialog.', window: 'Choose a file with the file dialog.', browser: 'Type an absolute path, beginning with /.' },
    { message: 'Choose a folder with the folder dialog.', window: 'Choose a folder with the folder dialog.', browser: 'Type an absolute path of a folder, beginning with /.' },
    {
      message: 'The database file must be chosen with the file dialog (absolute paths).',
      window: 'The database file must be chosen with the file dialog (absolute paths).',
      browser: 'The database file must be an absolute path. Type an absolute path, beginning with /.',
    },
    { message: '/nowhere/sync is not a folder.', window: '/nowhere/sync is not a folder.', browser: '/nowhere/sync is not a folder.' },
  ];
  it('keeps the dialog advice in the window and gives typing advice in a browser', () => {
    for (const c of cases) {
      expect(pathWorded(c.message, 'window'), c.message).toBe(c.window);
      expect(pathWorded(c.message, 'browser'), c.message).toBe(c.browser);
    }
  });
});
