import { describe, expect, it } from 'vitest';
import { deleteScriptText } from './ScriptsPanel';

describe('the question before deleting a script', () => {
  it('says the .sql file goes too when a scripts folder is set', () => {
    expect(deleteScriptText('/home/u/sql')).toBe('The script is removed from the saved scripts, and its .sql file is deleted from the scripts folder /home/u/sql.');
    expect(deleteScriptText('')).toBe('The script is removed from the saved scripts.');
  });
});
