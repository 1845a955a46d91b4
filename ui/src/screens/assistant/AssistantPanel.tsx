// The assistant beside the editor: the four tasks, what a request carries
// before it leaves, the wait with Cancel, and the answer as text. The answer
// is the model's text and never becomes markup: this page holds the bridge to
// every command. Its SQL goes into the editor only when the user says so, and
// nothing here runs it.
import { useEffect, useRef, useState } from 'react';
import { ErrorView, type ErrorAction } from '../../components/ErrorView';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { AiAnswer, AiDisclosure, ErrorReply } from '../../ipc/types';
import { openTab } from '../../state/app';
import { requestSettingsPage } from '../settings/SettingsView';

export type AiRequest =
  | { task: 'sql'; question: string }
  | { task: 'explain_query'; sql: string }
  | { task: 'explain_error'; sql: string; error: string }
  | { task: 'summarize_schema' };

const SKIP_KEY = 'ai_disclosure_skip';

type Phase =
  | { kind: 'idle' }
  | { kind: 'disclosure'; request: AiRequest; disclosure: AiDisclosure }
  | { kind: 'waiting'; started: number }
  | { kind: 'answer'; answer: AiAnswer }
  | { kind: 'error'; error: ErrorReply }
  | { kind: 'cancelled' };

export interface AssistantPanelProps {
  connectionId: string | null;
  /** The tab's session, connecting when needed; null when it cannot. */
  ensureSession: () => Promise<string | null>;
  /** The selection, or the whole text when nothing is selected. */
  editorSql: () => string;
  /** The statement and message of the tab's last failure. */
  lastError: { sql: string; message: string } | null;
  onInsert: (sql: string) => void;
  onReplace: (sql: string) => void;
  onClose: () => void;
}

export function AssistantPanel(props: AssistantPanelProps) {
  const [question, setQuestion] = useState('');
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [skipNext, setSkipNext] = useState(false);
  const [now, setNow] = useState(Date.now());
  // Each ask gets a number; a reply whose number is no longer current was
  // cancelled and is dropped.
  const current = useRef(0);

  useEffect(() => {
    if (phase.kind !== 'waiting') return;
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [phase.kind]);

  const skipped = async (): Promise<boolean> => {
    if (!props.connectionId) return false;
    try {
      const v = (await commands.get_ui_state(SKIP_KEY)) as Record<string, boolean> | null;
      return !!v && v[props.connectionId] === true;
    } catch {
      return false;
    }
  };

  const rememberSkip = async () => {
    if (!props.connectionId) return;
    const v = ((await commands.get_ui_state(SKIP_KEY).catch(() => null)) as Record<string, boolean> | null) ?? {};
    await commands.set_ui_state(SKIP_KEY, { ...v, [props.connectionId]: true }).catch(() => undefined);
  };

  const fail = (e: unknown) => setPhase({ kind: 'error', error: errorOf(e) });

  const start = async (request: AiRequest) => {
    try {
      const session = await props.ensureSession();
      if (!session) return;
      if (await skipped()) {
        await send(session, request);
        return;
      }
      const disclosure = (await commands.ai_disclosure(session, request)) as unknown as AiDisclosure;
      setSkipNext(false);
      setPhase({ kind: 'disclosure', request, disclosure });
    } catch (e) {
      fail(e);
    }
  };

  const send = async (session: string, request: AiRequest) => {
    const mine = ++current.current;
    setNow(Date.now());
    setPhase({ kind: 'waiting', started: Date.now() });
    try {
      const answer = (await commands.ai_ask(session, request)) as unknown as AiAnswer;
      if (current.current === mine) setPhase({ kind: 'answer', answer });
    } catch (e) {
      if (current.current === mine) fail(e);
    }
  };

  const confirmSend = async (request: AiRequest) => {
    if (skipNext) await rememberSkip();
    const session = await props.ensureSession().catch((e) => {
      fail(e);
      return null;
    });
    if (session) await send(session, request);
  };

  const cancel = () => {
    current.current++;
    setPhase({ kind: 'cancelled' });
  };

  const openAiSettings = () => {
    requestSettingsPage('ai');
    openTab({ id: 'settings', kind: 'settings', title: 'Settings', connectionId: null, sessionId: null });
  };

  const errorActions = (error: ErrorReply): ErrorAction[] | undefined => {
    const text = `${error.message} ${error.action ?? ''}`;
    return text.includes('Settings → AI assistant') ? [{ label: 'Open Settings → AI assistant', run: openAiSettings }] : undefined;
  };

  const waiting = phase.kind === 'waiting';
  return (
    <aside className="assistant-panel" aria-label="AI assistant">
      <div className="assistant-head">
        <h3>AI assistant</h3>
        <button className="ghost" aria-label="Close the assistant" onClick={props.onClose}>×</button>
      </div>
      <label className="field">
        <span>Question</span>
        <textarea
          rows={3}
          aria-label="Question for the assistant"
          value={question}
          placeholder="Which customers ordered last week?"
          onChange={(e) => setQuestion(e.target.value)}
        />
      </label>
      <div className="assistant-tasks" role="group" aria-label="Assistant tasks">
        <button disabled={waiting} onClick={() => void start({ task: 'sql', question })}>Write SQL</button>
        <button disabled={waiting} onClick={() => void start({ task: 'explain_query', sql: props.editorSql() })}>Explain query</button>
        <button
          disabled={waiting || !props.lastError}
          title={props.lastError ? undefined : 'Run a statement first; its error is explained here.'}
          onClick={() => props.lastError && void start({ task: 'explain_error', sql: props.lastError.sql, error: props.lastError.message })}
        >
          Explain error
        </button>
        <button disabled={waiting} onClick={() => void start({ task: 'summarize_schema' })}>Summarize schema</button>
      </div>

      {phase.kind === 'disclosure' && (
        <section className="assistant-disclosure" aria-label="What will be sent">
          <h4>Before sending</h4>
          <dl>
            <dt>Provider</dt><dd>{phase.disclosure.provider}</dd>
            <dt>Model</dt><dd className="mono">{phase.disclosure.model}</dd>
            <dt>Size</dt><dd>{phase.disclosure.characters.toLocaleString()} bytes</dd>
          </dl>
          <h5>Sent</h5>
          <ul>{phase.disclosure.sent.map((s) => <li key={s}>{s}</li>)}</ul>
          <h5>Not sent</h5>
          <ul>{phase.disclosure.not_sent.map((s) => <li key={s}>{s}</li>)}</ul>
          {phase.disclosure.tables.length > 0 && (
            <details>
              <summary>Tables ({phase.disclosure.tables.length})</summary>
              <ul className="mono small">{phase.disclosure.tables.map((t) => <li key={t}>{t}</li>)}</ul>
            </details>
          )}
          {props.connectionId && (
            <label className="check">
              <input type="checkbox" checked={skipNext} onChange={(e) => setSkipNext(e.target.checked)} /> Don't show again for this connection
            </label>
          )}
          <div className="row">
            <button className="primary" onClick={() => void confirmSend(phase.request)}>Send</button>
            <button onClick={() => setPhase({ kind: 'idle' })}>Don't send</button>
          </div>
        </section>
      )}

      {phase.kind === 'waiting' && (
        <div className="assistant-wait" role="status">
          <span>Waiting for the answer… {Math.max(0, Math.floor((now - phase.started) / 1000))} s</span>
          <button onClick={cancel}>Cancel</button>
        </div>
      )}
      {phase.kind === 'cancelled' && <p className="muted" role="status">Cancelled. A late answer is dropped.</p>}
      {phase.kind === 'error' && <ErrorView error={phase.error} actions={errorActions(phase.error)} compact />}
      {phase.kind === 'answer' && (
        <section className="assistant-answer" aria-label="Answer">
          <p className="muted small">Answer from {phase.answer.model}</p>
          <AnswerText text={phase.answer.text} />
          {phase.answer.sql !== null && (
            <div className="row">
              <button className="primary" onClick={() => props.onInsert(phase.answer.sql!)}>Insert into editor</button>
              <button onClick={() => props.onReplace(phase.answer.sql!)}>Replace selection</button>
            </div>
          )}
        </section>
      )}
    </aside>
  );
}

/** The answer's prose and fenced blocks, all as text nodes. */
export function AnswerText({ text }: { text: string }) {
  const parts = text.split('```');
  return (
    <div className="assistant-text">
      {parts.map((part, i) => {
        if (i % 2 === 0 || i === parts.length - 1) {
          // Prose, or the rest after an unclosed fence.
          const shown = i % 2 === 0 ? part : '```' + part;
          return shown.trim() ? <p key={i}>{shown}</p> : null;
        }
        const nl = part.indexOf('\n');
        const lang = nl > 0 ? part.slice(0, nl).trim() : '';
        const code = nl >= 0 && /^[\w+-]*$/.test(lang) ? part.slice(nl + 1) : part;
        return (
          <pre key={i} className="mono" data-lang={lang || undefined}>
            <code>{code.replace(/\n$/, '')}</code>
          </pre>
        );
      })}
    </div>
  );
}
