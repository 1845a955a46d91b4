// The page's bridge to the native side in browser mode, with the same
// interface as in the desktop window (see webkit.js).
(() => {
  'use strict';
  if (window.corvalith) return;
  const listeners = new Map();
  // Names this page to the core, which closes the page's sessions once its
  // event stream has ended and no stream of the same page came back.
  const page = crypto.randomUUID();

  // The event stream opens at once, and calls wait until it is open, so an
  // event that a call causes reaches listeners registered before the call,
  // as it does in the window.
  const source = new EventSource('/__cv/events?page=' + page, { withCredentials: true });
  const ready = new Promise((resolve) => {
    source.addEventListener('open', resolve, { once: true });
    source.addEventListener('error', resolve, { once: true });
    setTimeout(resolve, 3000);
  });

  // The server went: the stream broke and did not come back within two
  // seconds, or a call found nobody listening, or a call was refused this
  // page's key, which only a later run on the same port does (each run has
  // a key of its own). Told as the local "server-gone" event, once as
  // stopped and once more if a later run is found; a page that is being
  // left tells nothing. From then on this page calls nothing: the browser
  // may hold the later run's key by now (opened in another tab), and this
  // page's writes would land over what that run's page keeps.
  const STOPPED = 'The Corvalith server has stopped, so this page can no longer reach it.';
  const RESTARTED =
    'Corvalith was started again since this page was opened, and this page holds the key of the earlier run: ' +
    'open the address Corvalith printed this time.';
  let opened = false;
  let gone = null; // null, 'stopped' or 'restarted'
  let leaving = false;
  let lost = null;
  let unanswered = false; // some request found nobody listening
  let watching = null;
  const tell = (how) => {
    if (leaving || gone === how || gone === 'restarted') return;
    gone = how;
    source.close();
    for (const h of [...(listeners.get('server-gone') ?? [])]) {
      try {
        h({ event: 'server-gone', payload: { restarted: how === 'restarted' } });
      } catch (e) {
        console.error(e);
      }
    }
    if (how === 'stopped' && watching === null) {
      // The next start on this port is told apart from no start at all.
      watching = setInterval(async () => {
        if ((await probe()) !== 'stopped' && unanswered) {
          clearInterval(watching);
          tell('restarted');
        }
      }, 3000);
    } else if (how === 'restarted' && watching !== null) {
      clearInterval(watching);
    }
  };
  // Who answers at this address: nobody, a run that refuses this page's key,
  // or a run that takes a key the browser holds. The request has no effect.
  const probe = async () => {
    try {
      const r = await fetch('/__cv/invoke', { method: 'GET', credentials: 'same-origin', cache: 'no-store' });
      return r.status === 401 ? 'restarted' : 'answers';
    } catch (e) {
      unanswered = true;
      return 'stopped';
    }
  };
  const serverGone = async () => tell((await probe()) === 'restarted' ? 'restarted' : 'stopped');
  window.addEventListener('pagehide', () => {
    leaving = true;
    if (gone) return;
    // The workspace this page held is free at once for its reload, which
    // would otherwise wait until the core counts this page gone.
    fetch('/__cv/invoke?command=page_hold&page=' + page, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"release":true}',
      credentials: 'same-origin',
      keepalive: true,
    }).catch(() => {});
  });
  source.addEventListener('open', () => {
    opened = true;
    clearTimeout(lost);
    lost = null;
  });
  source.addEventListener('error', () => {
    if (opened && lost === null && !gone) lost = setTimeout(serverGone, 2000);
  });

  async function invoke(command, args = {}) {
    await ready;
    if (gone) throw gone === 'restarted' ? RESTARTED : STOPPED;
    let response;
    try {
      response = await fetch('/__cv/invoke?command=' + encodeURIComponent(command) + '&page=' + page, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: args === undefined ? '{}' : JSON.stringify(args),
        credentials: 'same-origin',
      });
    } catch (e) {
      unanswered = true;
      void serverGone();
      throw String(e);
    }
    if (response.status === 401) {
      tell('restarted');
      throw RESTARTED;
    }
    let body;
    try {
      body = await response.json();
    } catch (e) {
      throw `The reply to ${command} is not valid JSON.`;
    }
    if (body.ok) return body.value;
    throw body.error;
  }

  function listen(event, handler) {
    if (!listeners.has(event)) {
      listeners.set(event, new Set());
      source.addEventListener(event, (message) => {
        let payload;
        try {
          payload = JSON.parse(message.data);
        } catch (e) {
          return;
        }
        for (const h of [...listeners.get(event)]) {
          try {
            h({ event, payload });
          } catch (e) {
            console.error(e);
          }
        }
      });
    }
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  window.corvalith = Object.freeze({ invoke, listen, mode: 'browser' });
})();
