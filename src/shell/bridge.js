// The page side of the command bridge. Evaluated by the web-process extension in
// the main frame of the embedded front-end before any page script runs; `post` is
// the native entry point, and the returned function receives events.
(function (post) {
  "use strict";
  const REPLY_JSON = 0, REPLY_ERROR = 1, REPLY_BYTES = 2;
  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListenerId = 1;

  // invoke(cmd, args): a Promise settled exactly once with the command's JSON
  // result (an ArrayBuffer for raw-byte results), or rejected with its error value
  // (a string, or the player's {code, message}).
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        body = args === undefined || args === null ? "{}" : JSON.stringify(args);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      if (typeof cmd !== "string" || body === undefined) {
        reject("invalid call: a command name and a JSON object of arguments are needed");
        return;
      }
      post(cmd, body, (kind, value) => {
        if (kind === REPLY_BYTES) return resolve(value);
        let parsed;
        try {
          parsed = JSON.parse(value);
        } catch (e) {
          return reject("malformed answer for " + cmd);
        }
        if (kind === REPLY_JSON) resolve(parsed);
        else reject(parsed);
      });
    });
  }

  // listen(event, handler): the handler receives {event, id, payload}; resolves to
  // a function that removes the handler.
  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function")
      return Promise.reject("listen needs an event name and a handler function");
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
      }
    });
  }

  async function once(event, handler) {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  function dispatch(event, payloadJson) {
    const set = listeners.get(event);
    if (!set) return;
    let payload = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch (e) {
      console.error("[shell] malformed payload of event " + event);
      return;
    }
    for (const [id, handler] of [...set]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__TESSALINE__", {
    value: Object.freeze({ invoke, listen, once }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  return dispatch;
})
