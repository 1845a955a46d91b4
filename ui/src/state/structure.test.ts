import { describe, expect, it } from 'vitest';
import { changesStructure } from './app';

describe('statements that change the structure the explorer shows', () => {
  // [statement, whether the explorer reads its tree again]
  const cases: [string, boolean][] = [
    ['create table t(id int)', true],
    ['  CREATE OR REPLACE VIEW v AS SELECT 1', true],
    ['-- a note\n/* and another */ drop table if exists t', true],
    ['alter table t add column x int', true],
    ['comment on table t is $$x$$', true],
    ['rename table a to b', true],
    ['select * from created', false],
    ['insert into t values (1)', false],
    ['-- create table t\nselect 1', false],
    ['truncate t', false],
  ];
  it.each(cases)('%j → %s', (sql, changes) => {
    expect(changesStructure(sql)).toBe(changes);
  });
});
