// The SQL editor: CodeMirror 6 with the session's dialect, completion from the
// schema model and snippets, error underlines, and the page's key bindings.
// Keys the native menu owns are filtered out of every keymap (undo, redo and
// the clipboard reach the editor through the menu as DOM input events).
import { autocompletion, closeBrackets, closeCompletion, closeBracketsKeymap, completionKeymap, type Completion, type CompletionContext } from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { javascript } from '@codemirror/lang-javascript';
import { Cassandra, MariaSQL, MSSQL, MySQL, PLSQL, PostgreSQL, SQLite, StandardSQL, type SQLDialect, type SQLNamespace } from '@codemirror/lang-sql';
import { bracketMatching, HighlightStyle, indentOnInput, syntaxHighlighting } from '@codemirror/language';
import { lintGutter, setDiagnostics, type Diagnostic } from '@codemirror/lint';
import { highlightSelectionMatches, openSearchPanel, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, Prec, type Extension } from '@codemirror/state';
import { drawSelection, EditorView, highlightActiveLine, keymap, lineNumbers, placeholder, type KeyBinding } from '@codemirror/view';
import { tags } from '@lezer/highlight';
import { forwardRef, useEffect, useImperativeHandle, useRef } from 'react';
import { editorPlaceholder } from '../format/words';
import type { Flavor, Snippet } from '../ipc/types';
import { isReserved } from '../keyboard/shortcuts';
import { sqlSupport } from '../state/completion';
import { queryDslHighlighting } from './queryDsl';

export interface EditorHandle {
  text(): string;
  selection(): { from: number; to: number };
  setText(text: string): void;
  insert(text: string): void;
  mark(diagnostics: Diagnostic[]): void;
  focus(): void;
}

export interface EditorOptions {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  ligatures: boolean;
  vim: boolean;
}

export interface EditorProps {
  flavor: Flavor | null;
  initial: string;
  options: EditorOptions;
  /** Command id → key text, already merged with the settings' keymap. */
  keys: Record<string, string | null>;
  /** Handlers by command id; a bound key runs the handler of its id. */
  handlers: Record<string, () => void>;
  /** Schemas, tables and views with their columns, as the completion reads them. */
  schema?: SQLNamespace;
  /** The schema whose tables complete without their schema name. */
  defaultSchema?: string;
  snippets?: Snippet[];
  readOnly?: boolean;
  onChange?: (text: string) => void;
  onFocus?: () => void;
  label?: string;
}

function dialectOf(flavor: Flavor | null): SQLDialect | null {
  switch (flavor) {
    case 'postgres':
    case 'duckdb':
    case 'vertica':
      return PostgreSQL;
    case 'mysql':
      return MySQL;
    case 'sqlserver':
      return MSSQL;
    case 'sqlite':
      return SQLite;
    case 'oracle':
      return PLSQL;
    case 'cql':
      return Cassandra;
    case 'clickhouse':
    case 'snowflake':
    case 'bigquery':
    case 'partiql':
      return StandardSQL;
    case null:
      return StandardSQL;
    default:
      // MongoDB shell, Redis commands, query DSL and Cypher: plain text.
      return flavor === 'mongodb' || flavor === 'redis' || flavor === 'query_dsl' || flavor === 'cypher' ? null : MariaSQL;
  }
}

const highlight = HighlightStyle.define([
  { tag: tags.keyword, color: 'var(--syn-keyword)', fontWeight: '600' },
  { tag: [tags.string, tags.special(tags.string)], color: 'var(--syn-string)' },
  { tag: [tags.number, tags.bool, tags.null], color: 'var(--syn-number)' },
  { tag: [tags.lineComment, tags.blockComment, tags.comment], color: 'var(--syn-comment)', fontStyle: 'italic' },
  { tag: [tags.operator, tags.punctuation], color: 'var(--syn-operator)' },
  { tag: [tags.typeName, tags.standard(tags.name)], color: 'var(--syn-type)' },
  { tag: [tags.special(tags.name), tags.variableName], color: 'var(--fg)' },
]);

const baseTheme = EditorView.theme({
  '&': { height: '100%', color: 'var(--fg)', backgroundColor: 'var(--bg-editor)' },
  '.cm-content': { caretColor: 'var(--accent)' },
  '.cm-gutters': { backgroundColor: 'var(--bg-editor)', color: 'var(--fg-muted)', border: 'none' },
  '.cm-activeLine': { backgroundColor: 'var(--bg-active-line)' },
  '.cm-activeLineGutter': { backgroundColor: 'var(--bg-active-line)' },
  '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection': { backgroundColor: 'var(--bg-selection) !important' },
  '.cm-cursor': { borderLeftColor: 'var(--accent)' },
  '.cm-tooltip': { backgroundColor: 'var(--bg-raised)', color: 'var(--fg)', border: '1px solid var(--border)' },
  '.cm-panels': { backgroundColor: 'var(--bg-raised)', color: 'var(--fg)' },
});

function fontTheme(o: EditorOptions): Extension {
  return EditorView.theme({
    '.cm-scroller': {
      fontFamily: `"${o.fontFamily}", "JetBrains Mono", monospace`,
      fontSize: `${o.fontSize}px`,
      lineHeight: `${o.lineHeight / 100}`,
      fontVariantLigatures: o.ligatures ? 'normal' : 'none',
    },
  });
}

const withoutReserved = (bindings: readonly KeyBinding[]) => bindings.filter((b) => !b.key || !isReserved(b.key));

function snippetSource(snippets: Snippet[]) {
  return (ctx: CompletionContext) => {
    const word = ctx.matchBefore(/[\w-]+/);
    if (!word || (word.from === word.to && !ctx.explicit)) return null;
    const options: Completion[] = snippets.map((s) => ({
      label: s.prefix,
      detail: s.name,
      type: 'text',
      apply: s.body,
      boost: -1,
    }));
    return { from: word.from, options };
  };
}

export const SqlEditor = forwardRef<EditorHandle, EditorProps>(function SqlEditor(props, ref) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const language = useRef(new Compartment());
  const fonts = useRef(new Compartment());
  const bindings = useRef(new Compartment());
  const vim = useRef(new Compartment());
  const editable = useRef(new Compartment());

  const keyExtension = (keys: Record<string, string | null>): Extension =>
    Prec.highest(
      keymap.of(
        Object.entries(keys)
          .filter(([id, key]) => key && id.startsWith('editor.'))
          .map(([id, key]) => ({
            key: key!,
            preventDefault: true,
            run: (v) => {
              const h = latest.current.handlers[id];
              if (!h) return false;
              // A run, format or save leaves no completion list over the editor.
              closeCompletion(v);
              h();
              return true;
            },
          })),
      ),
    );

  // The placeholder speaks the language, so it changes with it.
  const languageExtension = (): Extension => [placeholder(editorPlaceholder(latest.current.flavor)), languageCore()];
  const languageCore = (): Extension => {
    const d = dialectOf(latest.current.flavor);
    const sources = [snippetSource(latest.current.snippets ?? [])];
    // The MongoDB shell language is JavaScript-like: highlighting and bracket
    // rules of JavaScript, completion from the snippets only.
    if (latest.current.flavor === 'mongodb') return [javascript(), autocompletion({ override: sources })];
    if (latest.current.flavor === 'query_dsl') return [queryDslHighlighting(highlight), autocompletion({ override: sources })];
    if (!d) return autocompletion({ override: sources });
    return [
      sqlSupport({ dialect: d, schema: latest.current.schema ?? {}, defaultSchema: latest.current.defaultSchema, upperCaseKeywords: true }),
      d.language.data.of({ autocomplete: snippetSource(latest.current.snippets ?? []) }),
      autocompletion(),
    ];
  };

  useEffect(() => {
    const state = EditorState.create({
      doc: props.initial,
      extensions: [
        lineNumbers(),
        lintGutter(),
        history(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        closeBrackets(),
        highlightActiveLine(),
        highlightSelectionMatches(),
        syntaxHighlighting(highlight),
        baseTheme,
        vim.current.of([]),
        bindings.current.of(keyExtension(props.keys)),
        keymap.of([
          { key: 'Mod-r', run: openSearchPanel },
          ...withoutReserved(closeBracketsKeymap),
          ...withoutReserved(defaultKeymap),
          ...withoutReserved(searchKeymap),
          ...withoutReserved(historyKeymap),
          ...withoutReserved(completionKeymap),
          indentWithTab,
        ]),
        language.current.of(languageExtension()),
        fonts.current.of(fontTheme(props.options)),
        editable.current.of([EditorState.readOnly.of(!!props.readOnly), EditorView.editable.of(!props.readOnly)]),
        EditorView.contentAttributes.of({ 'aria-label': props.label ?? 'SQL editor' }),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) latest.current.onChange?.(u.state.doc.toString());
          if (u.focusChanged && u.view.hasFocus) latest.current.onFocus?.();
        }),
      ],
    });
    const v = new EditorView({ state, parent: host.current! });
    view.current = v;
    return () => v.destroy();
  }, []);

  // Read-only can come and go while the editor is open (the server that stores its text stopped).
  useEffect(() => {
    view.current?.dispatch({ effects: editable.current.reconfigure([EditorState.readOnly.of(!!props.readOnly), EditorView.editable.of(!props.readOnly)]) });
  }, [props.readOnly]);
  useEffect(() => {
    view.current?.dispatch({ effects: language.current.reconfigure(languageExtension()) });
  }, [props.flavor, props.schema, props.defaultSchema, props.snippets]);

  useEffect(() => {
    view.current?.dispatch({ effects: fonts.current.reconfigure(fontTheme(props.options)) });
  }, [props.options.fontFamily, props.options.fontSize, props.options.lineHeight, props.options.ligatures]);

  useEffect(() => {
    view.current?.dispatch({ effects: bindings.current.reconfigure(keyExtension(props.keys)) });
  }, [props.keys]);

  useEffect(() => {
    let cancelled = false;
    if (!props.options.vim) {
      view.current?.dispatch({ effects: vim.current.reconfigure([]) });
      return;
    }
    // Loaded only when someone turns Vim mode on.
    void import('@replit/codemirror-vim').then((m) => {
      if (!cancelled) view.current?.dispatch({ effects: vim.current.reconfigure(m.vim()) });
    });
    return () => {
      cancelled = true;
    };
  }, [props.options.vim]);

  useImperativeHandle(ref, () => ({
    text: () => view.current?.state.doc.toString() ?? '',
    selection: () => {
      const s = view.current?.state.selection.main;
      return { from: s?.from ?? 0, to: s?.to ?? 0 };
    },
    setText: (text) => {
      const v = view.current;
      if (v) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
    },
    insert: (text) => {
      const v = view.current;
      if (!v) return;
      const s = v.state.selection.main;
      v.dispatch({ changes: { from: s.from, to: s.to, insert: text }, selection: { anchor: s.from + text.length } });
      v.focus();
    },
    mark: (diagnostics) => {
      const v = view.current;
      if (!v) return;
      const len = v.state.doc.length;
      const clamped = diagnostics.map((d) => ({ ...d, from: Math.min(d.from, len), to: Math.min(Math.max(d.to, d.from), len) }));
      v.dispatch(setDiagnostics(v.state, clamped));
    },
    focus: () => view.current?.focus(),
  }));

  return <div ref={host} className="sql-editor" />;
});
