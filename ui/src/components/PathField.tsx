// Every path the page sends: from the shell's native dialog in the desktop
// window, typed by the user where the page is served to a browser, which has
// no native dialog. The core checks a typed path as it checks a chosen one
// ("Choose a file with the file dialog.", "{} is not a folder.", a folder it
// cannot write), so the page only trims what was typed and shows the core's
// answer where the path was asked for.
import { useRef, useState, type ReactNode } from 'react';
import { bridgeMode } from '../ipc/bridge';
import { shell, type FileFilter } from '../ipc/commands';
import { errorOf } from '../ipc/failure';
import type { ErrorReply } from '../ipc/types';
import { ErrorView } from './ErrorView';
import { Modal } from './Modal';

export type PathKind = 'open' | 'save' | 'folder';

export interface PathRequest {
  kind: PathKind;
  /** The native dialog's title. */
  title: string;
  defaultPath?: string;
  filters?: FileFilter[];
  /** save: false where an existing file chosen is opened as it is, so the dialog asks nothing. */
  confirmReplace?: boolean;
}

/** Whether paths are typed: a page served to a browser has no native dialog. */
export function typesPaths(mode: string | null = bridgeMode()): boolean {
  return mode === 'browser';
}

/** The native dialog's answer to `request`: a path, or null when the user cancelled. */
export function dialogPath(request: PathRequest): Promise<string | null> {
  const options = { title: request.title, defaultPath: request.defaultPath };
  if (request.kind === 'folder') return shell.chooseFolder(options);
  if (request.kind === 'save') {
    return shell.saveFile({ ...options, filters: request.filters, ...(request.confirmReplace === false ? { confirmReplace: false } : {}) });
  }
  return shell.openFile({ ...options, filters: request.filters });
}

/** A typed path as it is sent: without white space at its ends; null when nothing is left. */
export function typedPath(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

export function pathPlaceholder(kind: PathKind, example?: string): string {
  if (kind === 'folder') return `Type the absolute path of a folder, e.g. ${example ?? '/home/me/backups'}`;
  return `Type the absolute path of a file, e.g. ${example ?? '/home/me/data.csv'}`;
}

/** A button of the field that opens a native dialog (desktop window only). */
export interface PathChoice {
  label: string;
  request: PathRequest;
  /** Looks at the dialog's answer first: the path to take (maybe another one), or null to take none. */
  accept?: (path: string) => Promise<string | null>;
}

/**
 * The input of a path and, in the desktop window, the buttons that fill it
 * from a native dialog (read-only there unless `typed`). Buttons that cannot
 * work in a browser are not offered there.
 */
export function PathInput(props: {
  /** The input's accessible name, where no label around it gives one. */
  label?: string;
  value: string;
  onChange: (path: string) => void;
  /** Defaults to one "Choose…" button for `request`. */
  choices?: PathChoice[];
  request: PathRequest;
  /** Typed in the desktop window too. */
  typed?: boolean;
  example?: string;
  placeholder?: string;
  disabled?: boolean;
  onEnter?: () => void;
  /** After a native dialog's answer, which onChange has had first. */
  onChosen?: (path: string) => void;
  onError?: (error: ErrorReply) => void;
  children?: ReactNode;
}) {
  const browser = typesPaths();
  const typed = browser || !!props.typed;
  const choices = browser ? [] : props.choices ?? [{ label: props.request.kind === 'folder' ? 'Choose folder…' : 'Choose…', request: props.request }];
  const choose = async ({ request, accept }: PathChoice) => {
    try {
      const answered = await dialogPath(request);
      const picked = answered && accept ? await accept(answered) : answered;
      if (!picked) return;
      props.onChange(picked);
      props.onChosen?.(picked);
    } catch (e) {
      props.onError?.(errorOf(e));
    }
  };
  return (
    <span className="row path-input">
      <input
        className="mono"
        aria-label={props.label}
        value={props.value}
        readOnly={!typed}
        disabled={props.disabled}
        spellCheck={false}
        autoComplete="off"
        placeholder={typed ? props.placeholder ?? pathPlaceholder(props.request.kind, props.example) : props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && props.onEnter?.()}
      />
      {choices.map((c) => (
        <button key={c.label} type="button" disabled={props.disabled} onClick={() => void choose(c)}>{c.label}</button>
      ))}
      {props.children}
    </span>
  );
}

/** A labelled path input that shows a failed native dialog below itself. */
export function PathField(props: Omit<Parameters<typeof PathInput>[0], 'onError' | 'label'> & { label: string; error?: ErrorReply | null }) {
  const [failure, setFailure] = useState<ErrorReply | null>(null);
  const shown = props.error ?? failure;
  return (
    <div className={'field path-field' + (shown ? ' invalid' : '')}>
      <span>{props.label}</span>
      <PathInput {...props} onChange={(p) => (setFailure(null), props.onChange(p))} onError={setFailure} />
      {shown && <ErrorView error={shown} compact />}
    </div>
  );
}

/**
 * Runs `work` on the path of `ask`: in the desktop window the native
 * dialog's answer (nothing when cancelled; errors reach the caller), in a
 * browser what the user types into `prompt`, which settles when it closes.
 */
export async function pathAction(
  ask: { request: PathRequest; work: (path: string, fromDialog: boolean) => Promise<void> },
  prompt: () => Promise<void>,
): Promise<void> {
  if (typesPaths()) return prompt();
  const picked = await dialogPath(ask.request);
  if (picked) await ask.work(picked, true);
}

/** Runs `work` on a typed path: null when it succeeded, else the error to show where the path was typed. */
export async function attemptPath(text: string, work: (path: string, fromDialog: boolean) => Promise<void>): Promise<ErrorReply | null> {
  const path = typedPath(text);
  if (path === null) return { kind: 'invalid_input', code: null, message: 'Type the path first.', detail: null, hint: null, action: null, position: null };
  try {
    await work(path, false);
    return null;
  } catch (e) {
    return errorOf(e);
  }
}

/** What an action asks its path for. */
export interface PathAsk {
  request: PathRequest;
  /** The field's label. */
  label: string;
  /** The button that runs the work. */
  action: string;
  example?: string;
  /** `fromDialog`: the native dialog gave the path (and asked before choosing an existing file). */
  work: (path: string, fromDialog: boolean) => Promise<void>;
}

/**
 * Asks for one path where no dialog of the page holds a field for it: runs
 * `work` with the path and stays open with the core's error until the work
 * succeeds or the user cancels.
 */
export function PathPrompt(props: PathAsk & { onClose: () => void }) {
  // A bare file name proposed for the native dialog only names the example.
  const proposed = props.request.defaultPath ?? '';
  const [path, setPath] = useState(proposed.startsWith('/') ? proposed : '');
  const example = props.example ?? (proposed && !proposed.startsWith('/') ? `/home/me/${proposed}` : undefined);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [busy, setBusy] = useState(false);
  const target = typedPath(path);
  const submit = async () => {
    if (!target || busy) return;
    setBusy(true);
    setError(null);
    const failed = await attemptPath(path, props.work);
    if (failed === null) props.onClose();
    else (setError(failed), setBusy(false));
  };
  return (
    <Modal
      title={props.request.title}
      onClose={props.onClose}
      footer={
        <>
          <button onClick={props.onClose}>Cancel</button>
          <button className="primary" disabled={!target || busy} onClick={() => void submit()}>{props.action}</button>
        </>
      }
    >
      <PathField label={props.label} request={props.request} value={path} onChange={setPath} example={example} typed onEnter={() => void submit()} error={error} />
    </Modal>
  );
}

type Asking = PathAsk & { done: () => void };

/**
 * The path for an action that has no dialog of its own. In the desktop
 * window `withPath` opens the native dialog and runs the work with the
 * chosen path (its errors reach the caller); in a browser it shows `prompt`
 * (render it), which keeps the work's errors, and settles when that closes.
 */
export function usePathPrompt(): {
  prompt: ReactNode;
  withPath: (ask: PathAsk) => Promise<void>;
} {
  const [asking, setAsking] = useState<Asking | null>(null);
  const current = useRef<Asking | null>(null);
  const withPath = (ask: PathAsk) =>
    pathAction(ask, () => {
      current.current?.done();
      return new Promise<void>((resolve) => {
        const next = { ...ask, done: resolve };
        current.current = next;
        setAsking(next);
      });
    });
  const close = () => {
    const a = current.current;
    current.current = null;
    setAsking(null);
    a?.done();
  };
  const prompt = asking && (
    <PathPrompt {...asking} onClose={close} />
  );
  return { prompt, withPath };
}
