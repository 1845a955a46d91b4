// Browser mode: when the program serving this page stops, every call would
// fail one by one; the page says so once, above everything, and offers the reload.
import { useEffect, useState } from 'react';
import { listen } from '../ipc/bridge';

export const SERVER_GONE_TEXT = 'The Corvalith server has stopped, so this page cannot reach your databases. Start it again, then reload the page.';

export function ServerGone() {
  const [gone, setGone] = useState(false);
  useEffect(() => listen('server-gone', () => setGone(true)), []);
  if (!gone) return null;
  return (
    <div className="server-gone banner warn" role="alert">
      <span>{SERVER_GONE_TEXT}</span>
      <button className="primary" onClick={() => window.location.reload()}>Reload</button>
    </div>
  );
}
