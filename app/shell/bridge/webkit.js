// The page's bridge to the native side in the desktop window:
//   corvalith.invoke(command, args) -> Promise of the reply (rejects with the
//     error reply object or a plain string);
//   corvalith.listen(event, handler) -> function that stops listening; the
//     handler receives {event, payload}.
(() => {
  'use strict';
  if (window.corvalith) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cv;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function parse(json) {
    return JSON.parse(json);
  }

  Object.defineProperty(window, '__cvReply', {
    value(id, ok, json) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value;
      try {
        value = parse(json);
      } catch (e) {
        call.reject(`The reply to ${call.command} is not valid JSON.`);
        return;
      }
      (ok ? call.resolve : call.reject)(value);
    },
  });

  Object.defineProperty(window, '__cvEvent', {
    value(event, json) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      let payload;
      try {
        payload = parse(json);
      } catch (e) {
        return;
      }
      for (const handler of [...handlers]) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject('The native side is not reachable from this page.');
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject, command });
      try {
        // Sent as JSON text, so the native side sees exactly what the page wrote.
        const text = args === undefined ? '{}' : JSON.stringify(args);
        channel.postMessage({ id, command, args: text });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  window.corvalith = Object.freeze({ invoke, listen, mode: 'window' });
})();
