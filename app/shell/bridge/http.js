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

  // The server stopped: the stream broke and did not come back within two
  // seconds, or a call found nobody listening. Told once, as the local
  // "server-gone" event; a page that is being left tells nothing.
  let opened = false;
  let gone = false;
  let leaving = false;
  let lost = null;
  const serverGone = () => {
    if (gone || leaving) return;
    gone = true;
    for (const h of [...(listeners.get('server-gone') ?? [])]) {
      try {
        h({ event: 'server-gone', payload: {} });
      } catch (e) {
        console.error(e);
      }
    }
  };
  window.addEventListener('pagehide', () => {
    leaving = true;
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
    if (opened && lost === null) lost = setTimeout(serverGone, 2000);
  });

  async function invoke(command, args = {}) {
    await ready;
    let response;
    try {
      response = await fetch('/__cv/invoke?command=' + encodeURIComponent(command) + '&page=' + page, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: args === undefined ? '{}' : JSON.stringify(args),
        credentials: 'same-origin',
      });
    } catch (e) {
      serverGone();
      throw String(e);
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
