// The script a schema change would run, asked of the core a moment after the
// user stops typing; an answer for an older change is dropped.
import { useEffect, useState } from 'react';
import { commands } from '../../ipc/commands';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';

// `enabled` false (a required field still empty) asks nothing: the core's
// refusal would greet the user before they type.
// `again` asks once more for the same change (after a reconnect).
export function useSchemaPreview(sessionId: string, change: unknown, enabled = true): { sql: string | null; error: ErrorReply | null; again: () => void } {
  const [sql, setSql] = useState<string | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [tries, setTries] = useState(0);
  const changeKey = JSON.stringify(change);
  useEffect(() => {
    let live = true;
    setSql(null);
    if (!enabled) {
      setError(null);
      return;
    }
    const timer = setTimeout(() => {
      commands.schema_change_preview(sessionId, [change]).then(
        (text) => live && (setSql(text), setError(null)),
        (e) => live && (setSql(null), setError(errorOf(e))),
      );
    }, 200);
    return () => { live = false; clearTimeout(timer); };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [changeKey, sessionId, enabled, tries]);
  return { sql, error, again: () => setTries((n) => n + 1) };
}
