// What one side of a schema diff or data compare picks from: the databases,
// schemas and tables its connection's explorer lists. The fields stay free
// text; the lists are only offered, and a level the server will not list
// simply offers nothing.
import { useEffect, useId, useRef, useState, type InputHTMLAttributes } from 'react';
import { commands } from '../../ipc/commands';
import type { ObjectNode, ObjectRef } from '../../ipc/types';
import { sessionsStore, workspaceStore } from '../../state/app';

export interface SideChoices {
  databases: string[];
  schemas: string[];
  tables: string[];
}

const NONE: SideChoices = { databases: [], schemas: [], tables: [] };

/** The names of one kind at one explorer level, each once, in the server's order. */
export function namesOf(nodes: readonly ObjectNode[], kind: string): string[] {
  return [...new Set(nodes.filter((n) => n.kind === kind).map((n) => n.name))];
}

/** The listed node of that name, or a reference built from the typed text. */
export function refFor(nodes: readonly ObjectNode[], kind: 'database' | 'schema', database: string, schema: string | null): ObjectRef {
  const name = kind === 'database' ? database : schema ?? '';
  const listed = nodes.find((n) => n.kind === kind && n.name === name && (kind === 'database' || n.database === database));
  return listed ?? { kind, database, schema: kind === 'schema' ? name : null, name };
}

const listed = (sessionId: string, parent: ObjectRef | null) => commands.list_children(sessionId, parent).catch(() => [] as ObjectNode[]);

/**
 * The choices of a side, read through the connection's open explorer
 * session, or a session of its own while the side shows a connection that
 * is not open (closed again when the side moves on or the tab closes).
 */
export function useSideChoices(connectionId: string, database: string, schema: string | null, wantTables: boolean): SideChoices {
  const [session, setSession] = useState<string | null>(null);
  const [top, setTop] = useState<ObjectNode[]>([]);
  const [level, setLevel] = useState<{ schemas: string[]; tables: string[]; schemaNodes: ObjectNode[] }>({ schemas: [], tables: [], schemaNodes: [] });
  const [tables, setTables] = useState<string[]>([]);
  const own = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    setSession(null);
    setTop([]);
    if (!connectionId) return;
    const browse = workspaceStore.get().browse[connectionId];
    if (browse && sessionsStore.get()[browse]) {
      setSession(browse);
    } else {
      commands.connect(connectionId).then((info) => {
        if (!live) return void commands.disconnect(info.session_id).catch(() => {});
        own.current = info.session_id;
        setSession(info.session_id);
      }, () => {});
    }
    return () => {
      live = false;
      if (own.current) void commands.disconnect(own.current).catch(() => {});
      own.current = null;
    };
  }, [connectionId]);

  useEffect(() => {
    let live = true;
    if (session) void listed(session, null).then((nodes) => live && setTop(nodes));
    return () => { live = false; };
  }, [session]);

  // Typed names are read after a pause, not on every key.
  useEffect(() => {
    let live = true;
    setLevel({ schemas: [], tables: [], schemaNodes: [] });
    if (!session || !database.trim()) return;
    const timer = setTimeout(() => {
      void listed(session, refFor(top, 'database', database, null)).then((nodes) =>
        live && setLevel({ schemas: namesOf(nodes, 'schema'), tables: namesOf(nodes, 'table'), schemaNodes: nodes }));
    }, 250);
    return () => { live = false; clearTimeout(timer); };
  }, [session, top, database]);

  useEffect(() => {
    let live = true;
    setTables([]);
    if (!session || !wantTables || !schema?.trim()) return;
    const timer = setTimeout(() => {
      void listed(session, refFor(level.schemaNodes, 'schema', database, schema)).then((nodes) => live && setTables(namesOf(nodes, 'table')));
    }, 250);
    return () => { live = false; clearTimeout(timer); };
  }, [session, level.schemaNodes, database, schema, wantTables]);

  if (!connectionId) return NONE;
  return { databases: namesOf(top, 'database'), schemas: level.schemas, tables: schema?.trim() ? tables : level.tables };
}

/** A free-text field that offers names to pick; always a list field, so it reads the same with or without names. */
export function ListedInput({ choices, ...input }: { choices: string[] } & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  return (
    <>
      <input {...input} list={id} autoComplete="off" spellCheck={false} />
      <datalist id={id}>{choices.map((c) => <option key={c} value={c} />)}</datalist>
    </>
  );
}
