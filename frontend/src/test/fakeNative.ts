// A scripted stand-in for window.__TESSALINE__ in unit tests: answers, errors and
// delays per command, a call log with times, and events emitted by the test.
import type { EventHandler, InvokeArgs, NativeBridge, UnlistenFn } from "@/native/channel";

export type FakeAnswer =
  | ((args: InvokeArgs) => unknown)
  | string
  | number
  | boolean
  | null
  | object;

export interface FakeCall {
  cmd: string;
  args: InvokeArgs;
  /** Date.now() when the call was made (fake timers apply). */
  at: number;
  /** Settled when the answer was given. */
  settledAt?: number;
}

interface Script {
  answer?: FakeAnswer;
  error?: unknown;
  delayMs?: number;
  /** Never answers. */
  hang?: boolean;
}

export class FakeNative implements NativeBridge {
  readonly calls: FakeCall[] = [];
  private readonly scripts = new Map<string, Script>();
  private readonly listeners = new Map<string, Map<number, EventHandler>>();
  private nextId = 1;
  /** Commands without a script answer null unless this is set. */
  strict = false;

  /** Answers `cmd` with a value, or with what a function returns for the arguments. */
  answer(cmd: string, answer: FakeAnswer, delayMs = 0): this {
    this.scripts.set(cmd, { answer, delayMs });
    return this;
  }

  fail(cmd: string, error: unknown, delayMs = 0): this {
    this.scripts.set(cmd, { error, delayMs });
    return this;
  }

  hang(cmd: string): this {
    this.scripts.set(cmd, { hang: true });
    return this;
  }

  callsOf(cmd: string): FakeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  invoke(cmd: string, args: InvokeArgs = {}): Promise<unknown> {
    const call: FakeCall = { cmd, args, at: Date.now() };
    this.calls.push(call);
    const script = this.scripts.get(cmd);
    if (!script) {
      if (this.strict) return Promise.reject(`Command ${cmd} not found`);
      return Promise.resolve(null).then((v) => {
        call.settledAt = Date.now();
        return v;
      });
    }
    if (script.hang) return new Promise(() => {});
    const settle = async () => {
      if ("error" in script && script.error !== undefined) {
        call.settledAt = Date.now();
        throw script.error;
      }
      const a = script.answer;
      const value = typeof a === "function" ? await (a as (x: InvokeArgs) => unknown)(args) : a;
      call.settledAt = Date.now();
      return value;
    };
    if (script.delayMs) {
      return new Promise((resolve, reject) => {
        setTimeout(() => settle().then(resolve, reject), script.delayMs);
      });
    }
    return Promise.resolve().then(settle);
  }

  listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
    const id = this.nextId++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler);
    return Promise.resolve(() => {
      this.listeners.get(event)?.delete(id);
    });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const [id, handler] of [...set]) handler({ event, id, payload });
  }
}

export function installFakeNative(): FakeNative {
  const fake = new FakeNative();
  Object.defineProperty(window, "__TESSALINE__", { value: fake, configurable: true, writable: true });
  return fake;
}

export function uninstallFakeNative(): void {
  if (typeof window !== "undefined" && "__TESSALINE__" in window) {
    delete (window as { __TESSALINE__?: unknown }).__TESSALINE__;
  }
}
