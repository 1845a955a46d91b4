// What the SQL editor completes from: the session's schema model as CodeMirror's
// nested namespace (schema → table or view → columns), read once per session and
// database and read again when the connection's structure changes or the
// explorer is refreshed.
import { CompletionContext, type Completion, type CompletionSource } from '@codemirror/autocomplete';
import { keywordCompletionSource, schemaCompletionSource, type SQLConfig, type SQLDialect, type SQLNamespace } from '@codemirror/lang-sql';
import { ensureSyntaxTree, LanguageSupport, syntaxTreeAvailable } from '@codemirror/language';
import { useEffect, useState } from 'react';
import { commands } from '../ipc/commands';
import type { Flavor, SchemaModel } from '../ipc/types';
import { structureStore } from './app';
import { useStore } from './store';

export interface CompletionSchema {
  namespace: { [name: string]: SQLNamespace };
  /** Tables of this schema complete without their schema name. */
  defaultSchema?: string;
}

// Where an unqualified name resolves when the session does not say: the
// engines' usual first schema, taken only when the model has it.
const usualSchema: Partial<Record<Flavor, string[]>> = {
  postgres: ['public'],
  vertica: ['public'],
  duckdb: ['main'],
  sqlserver: ['dbo'],
  snowflake: ['PUBLIC'],
};

/** The schema unqualified names mean: the one asked for, else the engine's usual one, else the only one. */
export function pickDefaultSchema(schemas: string[], flavor: Flavor | null, wanted?: string | null, user?: string | null): string | undefined {
  const present = new Set(schemas);
  if (wanted && present.has(wanted)) return wanted;
  // Oracle resolves unqualified names in the schema of the signed-in user.
  if (flavor === 'oracle' && user && present.has(user.toUpperCase())) return user.toUpperCase();
  for (const s of (flavor && usualSchema[flavor]) ?? []) if (present.has(s)) return s;
  return present.size === 1 ? schemas[0] : undefined;
}

/** The namespace of a schema model: tables and views by schema (or at the top when they have none), columns with their types. */
export function completionSchema(model: SchemaModel, flavor: Flavor | null, wanted?: string | null, user?: string | null): CompletionSchema {
  const namespace: { [name: string]: SQLNamespace } = {};
  const schemas: string[] = [];
  for (const t of model.tables) {
    const self: Completion = { label: t.object.name, type: t.object.kind === 'view' || t.object.kind === 'materialized_view' ? 'view' : 'type', detail: t.object.kind.replace(/_/g, ' ') };
    const children: Completion[] = t.columns.map((c) => ({ label: c.name, type: 'property', detail: c.data_type }));
    const entry = { self, children };
    if (!t.object.schema) {
      namespace[t.object.name] = entry;
      continue;
    }
    let bucket = namespace[t.object.schema] as { [name: string]: SQLNamespace } | undefined;
    if (!bucket || Array.isArray(bucket) || 'self' in bucket) {
      bucket = {};
      namespace[t.object.schema] = bucket;
      schemas.push(t.object.schema);
    }
    bucket[t.object.name] = entry;
  }
  const defaultSchema = pickDefaultSchema(schemas, flavor, wanted, user);
  // The PostgreSQL family runs a tab on a chosen schema with public after it on
  // the search path, so public's tables are named bare there too.
  const searched = (flavor === 'postgres' || flavor === 'vertica') && defaultSchema && defaultSchema !== 'public' ? namespace.public : undefined;
  if (searched && !Array.isArray(searched) && !('self' in searched)) {
    const chosen = namespace[defaultSchema!] as { [name: string]: SQLNamespace };
    for (const [name, entry] of Object.entries(searched as { [name: string]: SQLNamespace })) {
      if (!(name in chosen) && !(name in namespace)) namespace[name] = entry;
    }
  }
  return { namespace, defaultSchema };
}

// CodeMirror parses within a time budget, and only the first 3000 characters
// of a new text, so the tree a completion reads may stop short of the table an
// alias names (`select c.| from customers c`), more so on a loaded machine.
// Texts up to this length are parsed whole before completing; a longer one gets
// the budget below, and its tree grows in the background meanwhile.
const parseWholeUpTo = 100_000;
const parseBudgetMs = 500;

/** `source` run on a syntax tree that covers the whole text. */
export function onParsedText(source: CompletionSource): CompletionSource {
  return (ctx) => {
    const end = ctx.state.doc.length;
    if (syntaxTreeAvailable(ctx.state, end)) return source(ctx);
    ensureSyntaxTree(ctx.state, end, end <= parseWholeUpTo ? Infinity : parseBudgetMs);
    // The parse went into the state's shared parse context; an empty update
    // makes a state whose tree is the one parsed.
    return source(new CompletionContext(ctx.state.update({}).state, ctx.pos, ctx.explicit, ctx.view));
  };
}

/** The SQL language with completion of keywords and of `config.schema`, both on a tree that covers the text. */
export function sqlSupport(config: SQLConfig & { dialect: SQLDialect }): LanguageSupport {
  const data = config.dialect.language.data;
  return new LanguageSupport(config.dialect.language, [
    config.schema ? data.of({ autocomplete: onParsedText(schemaCompletionSource(config)) }) : [],
    data.of({ autocomplete: onParsedText(keywordCompletionSource(config.dialect, config.upperCaseKeywords, config.keywordCompletion)) }),
  ]);
}

// One read per session and database, shared by every editor tab on it, until
// the connection's structure changes (`serial`).
const cache = new Map<string, { serial: number; model: Promise<SchemaModel> }>();
// The last structure change of each connection, kept whether or not an editor is open.
const changes = new Map<string, number>();
structureStore.subscribe(() => {
  const c = structureStore.get();
  if (c) changes.set(c.connectionId, c.serial);
});
const keyOf = (sessionId: string, database: string | null) => `${sessionId}\u0000${database ?? ''}`;

function readModel(sessionId: string, database: string | null, serial: number): Promise<SchemaModel> {
  const key = keyOf(sessionId, database);
  const found = cache.get(key);
  if (found && found.serial === serial) return found.model;
  const model = commands.schema_model(sessionId, database, null);
  // A failed read is tried again next time rather than remembered.
  model.catch(() => cache.get(key)?.model === model && cache.delete(key));
  cache.set(key, { serial, model });
  return model;
}

/**
 * The completion schema of an editor on `sessionId` (undefined until it is
 * read, or when the engine has no schema model). A structure change of `connectionId`
 * (a DDL statement run, the explorer's Refresh) reads it again.
 */
export function useCompletionSchema(args: {
  sessionId: string | null;
  connectionId: string | null;
  database: string | null;
  schema?: string | null;
  user?: string | null;
  flavor: Flavor | null;
  enabled: boolean;
}): CompletionSchema | undefined {
  const { sessionId, connectionId, database, schema, user, flavor, enabled } = args;
  const [value, setValue] = useState<CompletionSchema | undefined>(undefined);
  useStore(structureStore);
  const serial = (connectionId && changes.get(connectionId)) || 0;
  useEffect(() => {
    if (!sessionId || !enabled) return;
    let current = true;
    readModel(sessionId, database, serial).then(
      (m) => current && setValue(completionSchema(m, flavor, schema, user)),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [sessionId, enabled, database, schema, flavor, serial]);
  return value;
}
