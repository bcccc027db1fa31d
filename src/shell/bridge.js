// The page side of the command bridge. Evaluated by the web-process extension in
// the main frame of the embedded front-end before any page script runs; `post` is
// the native entry point, `assetBase` the asset server's address, and the returned
// function receives events.
//
// What the page gets: window.__TESSALINE__, a frozen object with
//   invoke(cmd, args?) -> Promise
//       cmd: an application command ("ping", "load_project_record", ...) or a shell
//       plugin command "plugin:<plugin>|<command>"; args: a JSON object. Resolves
//       with the JSON result (an ArrayBuffer for raw-byte results); rejects with the
//       error value (a string, or the player's {code, message}). Granted plugin
//       commands that the application does not provide reject with
//       "plugin:<plugin>|<command> is not available in this application"; plugin
//       commands outside the grants reject with "<plugin>.<command> not allowed on
//       window \"main\"". The plugin commands that work:
//         plugin:event|listen {event} -> id          plugin:event|unlisten {event, eventId}
//         plugin:window|close                         (raises a close request, below)
//         plugin:window|minimize, toggle_maximize, internal_toggle_maximize
//         plugin:window|is_maximized -> bool, is_fullscreen -> bool
//         plugin:window|set_fullscreen {value: bool}
//         plugin:window|start_dragging                (only while the primary button is down)
//         plugin:dialog|open {options: {multiple?, directory?, defaultPath?, filters?: [{name, extensions}],
//             title?}} -> null | path | [paths]
//         plugin:dialog|save {options: {defaultPath?, filters?, title?}} -> null | path
//             (both start in the home folder when defaultPath names no folder)
//         plugin:dialog|confirm {message, title?, kind?, okButtonLabel?, cancelButtonLabel?} -> bool
//         plugin:fs|write_text_file {path, contents} -> null  (the app's folders, or paths
//             picked in a dialog or dropped on the window)
//         plugin:shell|open {path: url}                (http:, https:, mailto:, tel: only)
//         plugin:updater|check -> null | {version, currentVersion, date, body}
//         plugin:updater|download_and_install         (events "updater://progress":
//             {event: "Started", data: {contentLength}} / {event: "Progress", data:
//             {chunkLength}} / {event: "Finished"}); restart afterwards to run it
//         plugin:process|restart
//         plugin:deep-link|get_current -> null | [urls]
//   listen(event, handler) -> Promise<unlisten>
//       handler({event, id, payload}). Shell events:
//         "window://resized"   {width, height} (physical pixels, every resize)
//         "window://file-drop" {type: "enter", paths} | {type: "over", position: {x, y}}
//                              | {type: "drop", paths, position} | {type: "leave"}
//                              (physical pixels; dropped paths are already reachable)
//         "deep-link://new-url" [urls]
//   once(event, handler) -> Promise<unlisten>
//   onCloseRequested(handler) -> Promise<unlisten>
//       handler(event) runs (and is awaited) when the user or plugin:window|close asks
//       the window to close; event.preventDefault() keeps it open, otherwise it is
//       destroyed after the handlers (a handler that throws keeps it open too).
//       Without handlers the window closes at once.
//   assetUrl(absolutePath) -> string
//       An http://127.0.0.1 URL serving the file (Range requests answered) for media
//       elements and fetch, while the path lies below the home folder or was picked
//       or dropped.
(function (post, assetBase) {
  "use strict";
  const REPLY_JSON = 0, REPLY_ERROR = 1, REPLY_BYTES = 2, REPLY_SHARED_JSON = 3, REPLY_PACKED_JSON = 4;
  // Large JSON answers come as their UTF-8 text in a Uint8Array (the engine's
  // decoder makes the string far quicker than the extension could). Its memory is
  // reused for the next such answer: it is decoded at once and not held.
  const utf8 = new TextDecoder("utf-8", { ignoreBOM: true });
  const listeners = new Map();  // event name -> Map(id -> handler)
  const closeHandlers = new Map();  // id -> handler
  const CLOSE_EVENT = "window://close-requested";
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
          if (kind === REPLY_SHARED_JSON || kind === REPLY_PACKED_JSON) {
            value = utf8.decode(value);
          }
          parsed = JSON.parse(value);
          if (kind === REPLY_PACKED_JSON) parsed = unpack(parsed);
          if (kind !== REPLY_ERROR) kind = REPLY_JSON;
        } catch (e) {
          return reject("malformed answer for " + cmd);
        }
        if (kind === REPLY_JSON) resolve(parsed);
        else reject(parsed);
      });
    });
  }

  // A packed answer, [value, arrays], as the value it stands for: the fields written
  // once for an array go back into each of its objects (the application's
  // page_json.hpp describes the form).
  function unpack(packed) {
    if (!Array.isArray(packed) || packed.length !== 2 || !Array.isArray(packed[1])) throw new Error("bad packing");
    const [value, arrays] = packed;
    for (const [path, plan] of arrays) {
      let target = value;
      for (const step of path) target = target[step];
      if (!Array.isArray(target)) throw new Error("bad packing");
      const column = compilePlan(plan);
      for (let i = 0; i < target.length; i++) fill(target[i], column);
    }
    return value;
  }

  function compilePlan([shared, nested]) {
    return {
      keys: shared.map((f) => f[0]),
      values: shared.map((f) => f[1]),
      nestedKeys: nested.map((f) => f[0]),
      nestedPlans: nested.map((f) => compilePlan(f[1])),
    };
  }

  function fill(obj, { keys, values, nestedKeys, nestedPlans }) {
    for (let k = 0; k < keys.length; k++) obj[keys[k]] = values[k];
    for (let k = 0; k < nestedKeys.length; k++) fill(obj[nestedKeys[k]], nestedPlans[k]);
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

  async function onCloseRequested(handler) {
    if (typeof handler !== "function") throw "onCloseRequested needs a handler function";
    const nativeId = await invoke("plugin:event|listen", { event: CLOSE_EVENT });
    const id = nextListenerId++;
    closeHandlers.set(id, handler);
    return () => {
      if (closeHandlers.delete(id))
        invoke("plugin:event|unlisten", { event: CLOSE_EVENT, eventId: nativeId }).catch(() => {});
    };
  }

  async function handleCloseRequest(payload) {
    let prevented = false;
    const event = {
      event: CLOSE_EVENT,
      id: payload.id,
      payload,
      preventDefault() { prevented = true; },
      isPreventDefault() { return prevented; },
    };
    try {
      for (const handler of [...closeHandlers.values()]) await handler(event);
    } catch (e) {
      console.error(e);
      return;  // a failed handler keeps the window open
    }
    if (!prevented) await invoke("plugin:window|close", { closeRequest: payload.id });
  }

  function assetUrl(path) {
    if (typeof path !== "string" || !path.startsWith("/")) throw new TypeError("assetUrl needs an absolute path");
    const bytes = new TextEncoder().encode(path.slice(1));
    let out = "";
    for (const b of bytes) {
      const c = String.fromCharCode(b);
      if (/[A-Za-z0-9\-._~\/]/.test(c)) out += c;
      else out += "%" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
    }
    return assetBase + out;
  }

  function dispatch(event, payloadJson) {
    let payload = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch (e) {
      console.error("[shell] malformed payload of event " + event);
      return;
    }
    if (event === CLOSE_EVENT) handleCloseRequest(payload).catch((e) => console.error(e));
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The shell draws some of the page's controls itself (a <select>'s pop-up, the file
  // and confirmation dialogs): they follow the colour scheme the page declares on its
  // root element ("light" or "dark"; both: the system's preference decides).
  let reportedDark = null;
  function reportColorScheme() {
    const root = document.documentElement;
    if (!root) return;
    const words = (getComputedStyle(root).colorScheme || "").split(/\s+/);
    const dark = words.includes("dark") &&
      (!words.includes("light") || matchMedia("(prefers-color-scheme: dark)").matches);
    if (dark === reportedDark) return;
    reportedDark = dark;
    post("shell:color-scheme", JSON.stringify({ dark }), () => {});
  }
  function watchColorScheme() {
    const root = document.documentElement;
    if (!root) return false;
    new MutationObserver(reportColorScheme).observe(root, { attributes: true, attributeFilter: ["class", "style"] });
    reportColorScheme();
    return true;
  }
  if (!watchColorScheme()) {
    const waiting = new MutationObserver(() => {
      if (watchColorScheme()) waiting.disconnect();
    });
    waiting.observe(document, { childList: true });
  }

  Object.defineProperty(window, "__TESSALINE__", {
    value: Object.freeze({ invoke, listen, once, onCloseRequested, assetUrl }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  return dispatch;
})
