// A stand-in for the desktop shell's command channel, for tests without the shell.
// It installs `window.__TESSALINE__` with the shape the shell's bridge gives the page
// ({invoke, listen, once}; arguments and answers pass through JSON as on the real
// channel; byte answers arrive as an ArrayBuffer), and answers commands from a script:
// a value, what a function returns for the arguments, an error value, a delay, or no
// answer at all. It keeps a log of every call with its times and outcome, and of
// every event it emitted to the page.
//
// Unit tests: `const native = installFakeNative()` and script it directly; the set-up
// file removes it after each test.
// Page tests: `fakeNativeInitScript(options)` is a browser init script that installs the
// same fake before the page's scripts run; the page's copy is scripted through
// `window.__TESSALINE_FAKE__` (see tests/support/page.ts), and, in a browser, its
// preferences, current user, script and log survive reloads of the tab.
//
// A command without a scripted answer:
//   unscripted "null" (the default of installFakeNative, for tests that script only the
//   commands they are about): answers null.
//   unscripted "shell" (the default of the init script): the built-in answers below;
//   any other command fails with "command <name> not found", as the core answers.
// Built-in answers:
//   get_platform -> "linux"; ping -> "pong"
//   get_preference / set_preference / remove_preference over an in-memory store
//   set_current_user / clear_current_user keep the current user; migrate_legacy_storage_to_user -> null
//   commands listed in `perUserCommands` fail "No user is currently authenticated. Please log in."
//   while no user is set

export type FakeAnswer =
  | { result?: unknown; error?: never; hang?: never; delayMs?: number; times?: number; bytes?: number[] }
  | { error: unknown; result?: never; hang?: never; delayMs?: number; times?: number }
  | { hang: true; delayMs?: never; times?: number };

export type FakeHandler = (args: Record<string, unknown>, call: FakeCall) => unknown;

export interface FakeCall {
  seq: number;
  cmd: string;
  args: Record<string, unknown>;
  startMs: number;
  endMs: number | null;
  outcome: "pending" | "resolved" | "rejected";
  result?: unknown;
  error?: unknown;
  load: number;
}

export interface FakeEvent {
  event: string;
  payload: unknown;
  timeMs: number;
  listeners: number;
}

export interface FakeNativeOptions {
  platform?: string;
  preferences?: Record<string, string>;
  currentUser?: string | null;
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  perUserCommands?: string[];
  // Keep state across reloads of the tab (sessionStorage); on by default in page tests.
  persistKey?: string | null;
  // What a command without a scripted answer gets (see above).
  unscripted?: "null" | "shell";
  // When set, the bridge also turns a local path into a URL the page can load: this
  // prefix, then the path (the shell's bridge offers the same; without it media
  // elements get no local URLs).
  assetUrlPrefix?: string;
}

export interface FakeNative {
  // Answers every call of `cmd` with a value, or with what a function returns for the
  // arguments (a throw or a rejection is the command's failure), after `delayMs`.
  answer(cmd: string, handler: FakeHandler, delayMs?: number): FakeNative;
  answer(cmd: string, value: unknown, delayMs?: number): FakeNative;
  fail(cmd: string, error: unknown, delayMs?: number): FakeNative;
  hang(cmd: string): FakeNative;
  // Scripts the next answers of a command in order; each step is used `times` times
  // (once when absent), and the last step without `times` stays.
  script(cmd: string, steps: FakeAnswer | FakeAnswer[]): FakeNative;
  clearAnswer(cmd: string): FakeNative;
  // Settles calls left hanging (oldest first): resolve with `result` or reject with `error`.
  release(cmd: string, outcome: { result?: unknown; error?: unknown }): number;
  emit(event: string, payload: unknown): number;
  listenerCount(event: string): number;
  readonly calls: FakeCall[];
  callsOf(cmd: string): FakeCall[];
  commands(): string[];
  readonly events: FakeEvent[];
  readonly preferences: Record<string, string>;
  readonly currentUser: string | null;
  setCurrentUser(user: string | null): void;
  clearLog(): void;
  // Plain data of the fake's state, for page tests.
  snapshot(): { calls: FakeCall[]; events: FakeEvent[]; preferences: Record<string, string>; currentUser: string | null };
}

// Self-contained: its source text is also the body of the browser init script, so it
// uses nothing from outside itself.
export function installFakeNative(options: FakeNativeOptions = {}, target: object = window): FakeNative {
  const NOT_AUTHENTICATED = "No user is currently authenticated. Please log in.";
  type Listener = (e: { event: string; id: number; payload: unknown }) => void;
  type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void; call: FakeCall };
  type Stored = {
    preferences: Record<string, string>;
    currentUser: string | null;
    answers: Record<string, FakeAnswer[]>;
    calls: FakeCall[];
    events: FakeEvent[];
    load: number;
    seq: number;
  };

  const storage: Storage | null = (() => {
    try {
      return options.persistKey && typeof sessionStorage !== "undefined" ? sessionStorage : null;
    } catch {
      return null;
    }
  })();
  const clone = <T>(v: T): T => (v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T));
  // An Error a unit test fails a command with keeps its message (JSON would drop it).
  const cloneError = (e: unknown): unknown => (e instanceof Error ? e : clone(e));
  const asList = (a: FakeAnswer | FakeAnswer[]): FakeAnswer[] => (Array.isArray(a) ? a : [a]).map((x) => ({ ...x }));

  let stored: Stored | null = null;
  if (storage && options.persistKey) {
    try {
      stored = JSON.parse(storage.getItem(options.persistKey) ?? "null") as Stored | null;
    } catch {
      stored = null;
    }
  }
  const initialAnswers: Record<string, FakeAnswer[]> = {};
  for (const [cmd, a] of Object.entries(options.answers ?? {})) initialAnswers[cmd] = asList(a);
  const state: Stored = stored
    ? { ...stored, load: stored.load + 1 }
    : {
        preferences: { ...(options.preferences ?? {}) },
        currentUser: options.currentUser ?? null,
        answers: initialAnswers,
        calls: [],
        events: [],
        load: 1,
        seq: 0,
      };
  const handlers = new Map<string, FakeHandler>();
  const pending = new Map<string, Pending[]>();
  const listeners = new Map<string, Map<number, Listener>>();
  const perUser = new Set(options.perUserCommands ?? []);
  let nextListenerId = 1;

  const save = () => {
    if (!storage || !options.persistKey) return;
    try {
      storage.setItem(options.persistKey, JSON.stringify(state));
    } catch {
      // a full or unavailable sessionStorage only loses the state across reloads
    }
  };
  save();

  function requireKey(cmd: string, args: Record<string, unknown>, key: string): string {
    const v = args[key];
    if (v === undefined || v === null) throw `command ${cmd} missing required key ${key}`;
    if (typeof v !== "string") throw `invalid args \`${key}\` for command \`${cmd}\`: expected a string`;
    return v;
  }

  function builtIn(cmd: string, args: Record<string, unknown>): unknown {
    if (options.unscripted !== "shell") return null;
    if (perUser.has(cmd) && state.currentUser === null) throw NOT_AUTHENTICATED;
    switch (cmd) {
      case "ping":
        return "pong";
      case "get_platform":
        return options.platform ?? "linux";
      case "get_preference": {
        const key = requireKey(cmd, args, "key");
        return Object.prototype.hasOwnProperty.call(state.preferences, key) ? state.preferences[key] : null;
      }
      case "set_preference":
        state.preferences[requireKey(cmd, args, "key")] = requireKey(cmd, args, "value");
        return null;
      case "remove_preference":
        delete state.preferences[requireKey(cmd, args, "key")];
        return null;
      case "set_current_user": {
        const id = requireKey(cmd, args, "userId");
        if (!id.trim()) throw "userId must not be empty";
        state.currentUser = id;
        return null;
      }
      case "clear_current_user":
        state.currentUser = null;
        return null;
      case "migrate_legacy_storage_to_user":
        if (state.currentUser === null) throw NOT_AUTHENTICATED;
        return null;
      default:
        throw `command ${cmd} not found`;
    }
  }

  function nextAnswer(cmd: string): FakeAnswer | null {
    const list = state.answers[cmd];
    const head = list?.[0];
    if (!list || !head) return null;
    if (typeof head.times === "number") {
      head.times -= 1;
      if (head.times <= 0) list.shift();
      if (list.length === 0) delete state.answers[cmd];
    } else if (list.length > 1) list.shift();
    return head;
  }

  const toResult = (value: unknown): unknown => {
    if (value === undefined) return null;
    if (value instanceof ArrayBuffer) return value.slice(0);
    if (ArrayBuffer.isView(value)) {
      const view = value as ArrayBufferView;
      return new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice().buffer;
    }
    return clone(value);
  };

  function invoke(cmd: unknown, rawArgs?: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      let body: string | undefined;
      try {
        body = rawArgs === undefined || rawArgs === null ? "{}" : JSON.stringify(rawArgs);
      } catch (e) {
        reject(String(e && (e as Error).message ? (e as Error).message : e));
        return;
      }
      if (typeof cmd !== "string" || body === undefined) {
        reject("invalid call: a command name and a JSON object of arguments are needed");
        return;
      }
      const args = JSON.parse(body) as Record<string, unknown>;
      const call: FakeCall = {
        seq: ++state.seq,
        cmd,
        args,
        startMs: Date.now(),
        endMs: null,
        outcome: "pending",
        load: state.load,
      };
      state.calls.push(call);
      save();
      const settle = (ok: boolean, value: unknown) => {
        call.endMs = Date.now();
        call.outcome = ok ? "resolved" : "rejected";
        if (ok) call.result = value instanceof ArrayBuffer ? { bytes: value.byteLength } : value;
        else call.error = value;
        save();
        if (ok) resolve(value);
        else reject(value);
      };
      const run = (answer: FakeAnswer | null) => {
        if (answer && "hang" in answer && answer.hang) {
          const list = pending.get(cmd) ?? [];
          list.push({ resolve: (v) => settle(true, toResult(v)), reject: (e) => settle(false, cloneError(e)), call });
          pending.set(cmd, list);
          return;
        }
        const work = () => {
          try {
            if (answer && "error" in answer && answer.error !== undefined) return settle(false, cloneError(answer.error));
            if (answer && "bytes" in answer && answer.bytes) return settle(true, new Uint8Array(answer.bytes).buffer);
            if (answer && "result" in answer) return settle(true, toResult(answer.result));
            const handler = handlers.get(cmd);
            const value = handler ? handler(args, call) : builtIn(cmd, args);
            Promise.resolve(value).then(
              (v) => settle(true, toResult(v === undefined ? null : v)),
              (e) => settle(false, cloneError(e)),
            );
          } catch (e) {
            settle(false, cloneError(e));
          }
        };
        const delay = answer && "delayMs" in answer ? (answer.delayMs ?? 0) : 0;
        if (delay > 0) setTimeout(work, delay);
        else queueMicrotask(work);
      };
      run(nextAnswer(cmd));
    });
  }

  function listen(event: unknown, handler: unknown): Promise<() => void> {
    if (typeof event !== "string" || typeof handler !== "function")
      return Promise.reject("listen needs an event name and a handler function");
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler as Listener);
    return Promise.resolve(() => {
      const set = listeners.get(event);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
      }
    });
  }

  async function once(event: string, handler: Listener): Promise<() => void> {
    const unlisten = await listen(event, (e: { event: string; id: number; payload: unknown }) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  const prefix = options.assetUrlPrefix;
  const api = Object.freeze(
    prefix === undefined ? { invoke, listen, once } : { invoke, listen, once, assetUrl: (path: string) => prefix + path },
  );
  Object.defineProperty(target, "__TESSALINE__", { value: api, enumerable: false, configurable: true, writable: false });

  const fake: FakeNative = {
    answer(cmd, value, delayMs) {
      if (typeof value === "function") {
        handlers.set(cmd, value as FakeHandler);
        delete state.answers[cmd];
        if (delayMs) state.answers[cmd] = [{ delayMs }];
        save();
        return fake;
      }
      return fake.script(cmd, { result: value, delayMs });
    },
    fail(cmd, error, delayMs) {
      return fake.script(cmd, { error, delayMs });
    },
    hang(cmd) {
      return fake.script(cmd, { hang: true });
    },
    script(cmd, steps) {
      handlers.delete(cmd);
      state.answers[cmd] = asList(steps);
      save();
      return fake;
    },
    clearAnswer(cmd) {
      handlers.delete(cmd);
      delete state.answers[cmd];
      save();
      return fake;
    },
    release(cmd, outcome) {
      const list = pending.get(cmd) ?? [];
      pending.delete(cmd);
      for (const p of list) {
        if (outcome.error !== undefined) p.reject(outcome.error);
        else p.resolve(outcome.result === undefined ? null : outcome.result);
      }
      return list.length;
    },
    emit(event, payload) {
      const set = listeners.get(event);
      const count = set ? set.size : 0;
      state.events.push({ event, payload: clone(payload), timeMs: Date.now(), listeners: count });
      save();
      if (set) {
        for (const [id, handler] of [...set]) {
          try {
            handler({ event, id, payload: clone(payload) });
          } catch (e) {
            console.error(e);
          }
        }
      }
      return count;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    get calls() {
      return state.calls;
    },
    callsOf(cmd) {
      return state.calls.filter((c) => c.cmd === cmd);
    },
    commands() {
      return state.calls.map((c) => c.cmd);
    },
    get events() {
      return state.events;
    },
    get preferences() {
      return state.preferences;
    },
    get currentUser() {
      return state.currentUser;
    },
    setCurrentUser(user) {
      state.currentUser = user;
      save();
    },
    clearLog() {
      state.calls = [];
      state.events = [];
      save();
    },
    snapshot() {
      return clone({ calls: state.calls, events: state.events, preferences: state.preferences, currentUser: state.currentUser });
    },
  };
  return fake;
}

// The browser init script that installs the fake as `window.__TESSALINE__` and its
// controller as `window.__TESSALINE_FAKE__` before any page script runs.
export function fakeNativeInitScript(options: FakeNativeOptions = {}): string {
  const opts = { persistKey: "__tessaline_fake_native__", unscripted: "shell", ...options };
  return `(() => {
  const installFakeNative = ${installFakeNative.toString()};
  const fake = installFakeNative(${JSON.stringify(opts)}, window);
  Object.defineProperty(window, "__TESSALINE_FAKE__", { value: fake, enumerable: false, configurable: true });
})();`;
}

/** Removes what installFakeNative put on the window. */
export function uninstallFakeNative(target: object = window): void {
  if ("__TESSALINE__" in target) delete (target as { __TESSALINE__?: unknown }).__TESSALINE__;
}
