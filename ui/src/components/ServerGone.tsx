// Browser mode: when the program serving this page stops, every call would
// fail one by one; the page says so once, above everything, and again when a
// later start is found on its port. Nothing it holds could be stored any
// more, so the editors take no more typing, and a reload of this address
// would only be refused: each start signs in with a new token.
import { useEffect } from 'react';
import { listen } from '../ipc/bridge';
import { releasePage } from '../state/page_owner';
import { unstoredStore } from '../state/persist';
import { createStore, useStore } from '../state/store';

export const SERVER_GONE_TEXT =
  'The Corvalith server has stopped, so this page cannot reach your databases or store what you type: the editors are read-only until it is back. ' +
  'Start it again and open the address it prints (each start signs in with a new token). What this page stored before the stop opens there.';

export const SERVER_RESTARTED_TEXT =
  'Corvalith was started again, and this page holds the key of the earlier run, so it cannot reach your databases or store what you type: the editors are read-only. ' +
  'Open the address it printed this time (it ends in ?token=…). What this page stored before the restart opens there.';

export const UNSTORED_TEXT = 'Some text typed just before the stop was not stored: copy it from its tab before you leave this page.';

/** True once the server this page talks to has stopped. */
export const serverGoneStore = createStore(false);
/** True once a later start of the server is found in its place. */
export const serverRestartedStore = createStore(false);

export function ServerGone() {
  const gone = useStore(serverGoneStore);
  const restarted = useStore(serverRestartedStore);
  const unstored = useStore(unstoredStore);
  useEffect(
    () =>
      listen('server-gone', (payload) => {
        serverGoneStore.set(true);
        if (payload?.restarted) serverRestartedStore.set(true);
        releasePage();
      }),
    [],
  );
  // Leaving would drop the text that only this page still holds: the browser asks first.
  useEffect(() => {
    if (!gone || !unstored) return;
    const onLeave = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = UNSTORED_TEXT;
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, [gone, unstored]);
  if (!gone) return null;
  return (
    <div className="server-gone banner warn" role="alert">
      <span>{restarted ? SERVER_RESTARTED_TEXT : SERVER_GONE_TEXT}</span>
      {unstored && <strong className="server-gone-unstored">{UNSTORED_TEXT}</strong>}
    </div>
  );
}
