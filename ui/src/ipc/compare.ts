// Typed calls of the data compare: the plan, the run, and the kept result
// turned into SQL, saved, applied or dropped.
import { commands, type ConfirmArg } from './commands';
import type { ApplyResult, Cell, Guarded, RowFilter } from './types';

export interface CompareTable { connection_id: string; database: string; schema: string | null; table: string }

export interface CompareOptions {
  key_columns: string[];
  columns: string[];
  rows?: RowFilter;
  ignore_whitespace: boolean;
  ignore_case: boolean;
  float_tolerance: number;
  max_examples: number;
}

export interface CompareColumn {
  name: string; target_name: string; source_type: string; target_type: string;
  key: boolean; compared: boolean; type_mismatch: boolean; synced: boolean;
}
/** What the plan leaves out that the counts do not show, by column and reason. */
export interface CompareNotice { kind: 'not_compared'; reason: string; columns: string[]; text: string }
export interface ComparePlan {
  columns: CompareColumn[];
  key_source: 'primary' | 'unique' | 'chosen';
  only_in_source: string[];
  only_in_target: string[];
  notices?: CompareNotice[];
}

export interface DiffCounts { identical: number; only_in_source: number; only_in_target: number; different: number }
export interface DiffExample {
  kind: 'only_in_source' | 'only_in_target' | 'different';
  source: Cell[];
  target: Cell[];
  changed: number[];
}
export interface CompareResult {
  compare_id: string;
  plan: ComparePlan;
  diff: {
    columns: string[]; keys: number; counts: DiffCounts; examples: DiffExample[]; examples_truncated: boolean; duration_ms: number;
    /** Rows the sync cannot write as compared (swaps nothing can park, values the target's unique key holds as one). */
    warnings?: string[];
  };
}

/** Which differences a script or an apply holds. */
export interface SyncKinds { insert: boolean; update: boolean; delete: boolean }

type Obj = Record<string, unknown>;
const obj = (v: object) => v as unknown as Obj;

export const compare = {
  plan: (source: CompareTable, target: CompareTable, options: CompareOptions | null) =>
    commands.data_compare_plan(obj(source), obj(target), options && obj(options)) as unknown as Promise<ComparePlan>,
  run: (source: CompareTable, target: CompareTable, options: CompareOptions, jobId: string) =>
    commands.data_compare(obj(source), obj(target), obj(options), jobId) as unknown as Promise<CompareResult>,
  sql: (compareId: string, kinds: SyncKinds) => commands.data_compare_sql(compareId, obj(kinds)),
  save: (compareId: string, kinds: SyncKinds, path: string, replace = false) => commands.data_compare_save(compareId, obj(kinds), path, replace),
  apply: (compareId: string, kinds: SyncKinds, jobId: string, confirmation: ConfirmArg) =>
    commands.data_compare_apply(compareId, obj(kinds), jobId, confirmation) as Promise<Guarded<ApplyResult>>,
  discard: (compareId: string) => commands.data_compare_discard(compareId),
};
