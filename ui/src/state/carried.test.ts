import { beforeEach, describe, expect, it } from 'vitest';
import { dropForm, keepForm, keptForm, markPageLeaving, pageLeaving } from './carried';

// This browser tab's session storage, as the page sees it.
class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) { return this.items.get(k) ?? null; }
  setItem(k: string, v: string) { this.items.set(k, v); }
  removeItem(k: string) { this.items.delete(k); }
}

describe('forms kept across a reload', () => {
  let store: MemoryStorage;
  beforeEach(() => {
    store = new MemoryStorage();
    (globalThis as { sessionStorage?: unknown }).sessionStorage = store;
  });

  it('gives back what a form held, each form by its own key, until it is dropped', () => {
    keepForm('save-script::Query 1', { name: 'monthly', folder: 'reports', tags: 'a, b' });
    keepForm('save-script:c1:Query 1', { name: 'other', folder: '', tags: '' });
    expect(keptForm('save-script::Query 1')).toEqual({ name: 'monthly', folder: 'reports', tags: 'a, b' });
    expect(keptForm('save-script:c1:Query 1')).toEqual({ name: 'other', folder: '', tags: '' });
    dropForm('save-script::Query 1');
    expect(keptForm('save-script::Query 1')).toBeNull();
    expect(keptForm('save-script:c1:Query 1')).not.toBeNull();
  });

  it('reads nothing from a value that is not a kept form', () => {
    // [stored text, what it is]
    const cases: [string, string][] = [['not json', 'broken JSON'], ['"text"', 'a string'], ['null', 'null'], ['3', 'a number']];
    for (const [raw, what] of cases) {
      store.setItem('cv:form:k', raw);
      expect(keptForm('k'), what).toBeNull();
    }
  });

  it('keeps the form on screen only when the storage refuses it', () => {
    (globalThis as { sessionStorage?: unknown }).sessionStorage = {
      getItem: () => null,
      setItem: () => { throw new Error('QuotaExceededError'); },
      removeItem: () => undefined,
    };
    expect(() => keepForm('k', { name: 'x' })).not.toThrow();
    expect(keptForm('k')).toBeNull();
  });

  it('counts the page as leaving only once it is handed over', () => {
    expect(pageLeaving()).toBe(false);
    markPageLeaving();
    expect(pageLeaving()).toBe(true);
  });
});
