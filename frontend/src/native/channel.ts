// The page's only door to the native side. The shell (and, in tests, the fake
// native channel) installs `window.__TESSALINE__` before any page script runs;
// everything else in the front-end calls `invoke` and `listen` from here.

/** The event object a listener receives. */
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;
export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;

/** Arguments of a command: one JSON object, sent as it is. */
export type InvokeArgs = Record<string, unknown>;

/** What the shell installs on the page. */
export interface NativeBridge {
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
  /** The window's close request; the handler may call preventDefault(). */
  onCloseRequested?(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn>;
  /** An absolute local path as a URL the page can load. */
  assetUrl?(path: string): string;
}

export interface CloseRequestedEvent {
  preventDefault(): void;
}

declare global {
  interface Window {
    __TESSALINE__?: NativeBridge;
  }
}

const MISSING_BRIDGE = "The native channel is not available on this page";

export function bridge(): NativeBridge | null {
  return typeof window !== "undefined" && window.__TESSALINE__ ? window.__TESSALINE__ : null;
}

/**
 * Calls a native (or shell plugin) command with one JSON object of arguments.
 * Resolves with the command's JSON result (an ArrayBuffer for raw-byte results);
 * a failure rejects with the command's error value exactly as it came (a text,
 * the player's {code, message}, or the shell's own error).
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an event the native side emits; resolves to the unlisten function. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING_BRIDGE);
  try {
    return b.listen(event, handler as EventHandler);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Turns a raw-byte answer into a Uint8Array, once: the channel hands raw bodies
 * over as an ArrayBuffer, while some commands answer a JSON array of byte values.
 */
export function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new TypeError("Expected a byte buffer or an array of byte values");
}

/** Calls a command whose answer is bytes (raw body or JSON byte array). */
export async function invokeBytes(cmd: string, args: InvokeArgs = {}): Promise<Uint8Array> {
  return toBytes(await invoke<unknown>(cmd, args));
}

/**
 * The text of a failure for screens: an error object's message, else the given
 * fallback. (The backend client has its own rule that also takes plain texts.)
 */
export function errorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string" && m) return m;
  }
  return fallback;
}

/** A text, else an error object's message, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error) return error;
  return errorMessage(error, fallback);
}
