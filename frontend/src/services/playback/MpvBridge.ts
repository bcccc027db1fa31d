// The embedded player's commands and events in one object, and the painting of
// its raw frames (u32 LE width, u32 LE height, then RGBA rows) onto a canvas.
import { listen, toBytes, type UnlistenFn } from "@/native/channel";
import {
  mpvDestroy,
  mpvGetTimePos,
  mpvInit,
  mpvLoadFile,
  mpvPause,
  mpvPlay,
  mpvRenderFrame,
  mpvSeek,
  mpvSetVolume,
  mpvStop,
} from "@/native/commands";

export type EndFileReason = "eof" | "stop" | "error" | "unknown";

export interface MpvEventHandlers {
  onTimePos?: (seconds: number) => void;
  onPauseChanged?: (paused: boolean) => void;
  onFileLoaded?: () => void;
  onEndFile?: (reason: EndFileReason) => void;
  onDuration?: (seconds: number) => void;
  onPlaybackRestart?: () => void;
  onRenderUpdate?: () => void;
}

/** Anything that can be painted on: the preview's canvas, or an off-screen one. */
export type FrameCanvas = HTMLCanvasElement | OffscreenCanvas;

/**
 * A listen whose unlisten function arrives later: dropping it before then drops the
 * subscription as soon as it exists.
 */
function deferredListen<T>(event: string, handler: (payload: T) => void): UnlistenFn {
  let dropped = false;
  let unlisten: UnlistenFn | null = null;
  listen<T>(event, (e) => {
    if (!dropped) handler(e.payload);
  }).then(
    (fn) => {
      if (dropped) fn();
      else unlisten = fn;
    },
    (error) => console.warn(`[mpv] could not listen to ${event}:`, error),
  );
  return () => {
    dropped = true;
    if (unlisten) {
      const fn = unlisten;
      unlisten = null;
      fn();
    }
  };
}

const FRAME_HEADER_BYTES = 8;

export class MpvBridge {
  private initialized = false;
  private unlisteners: UnlistenFn[] = [];
  private frameImageData: ImageData | null = null;
  private restartWaiters = new Set<() => void>();
  private restartUnlisten: UnlistenFn | null = null;
  private frameWaiters = new Set<() => void>();
  private frameUnlisten: UnlistenFn | null = null;
  private scaleCanvas: OffscreenCanvas | HTMLCanvasElement | null = null;

  isInitialized(): boolean {
    return this.initialized;
  }

  async init(): Promise<void> {
    if (this.initialized) await this.destroy();
    await mpvInit();
    this.restartUnlisten?.();
    // Subscribed before anything can seek, so no restart is missed.
    const unlisten = await listen("mpv:playback-restart", () => {
      const waiters = [...this.restartWaiters];
      this.restartWaiters.clear();
      for (const release of waiters) release();
    });
    this.restartUnlisten = unlisten;
    this.frameUnlisten?.();
    this.frameUnlisten = await listen("mpv:render-update", () => {
      const waiters = [...this.frameWaiters];
      this.frameWaiters.clear();
      for (const release of waiters) release();
    });
    this.initialized = true;
  }

  async destroy(): Promise<void> {
    this.dropSubscriptions();
    this.restartUnlisten?.();
    this.restartUnlisten = null;
    this.restartWaiters.clear();
    this.frameUnlisten?.();
    this.frameUnlisten = null;
    this.frameWaiters.clear();
    this.frameImageData = null;
    if (this.initialized) {
      this.initialized = false;
      await mpvDestroy();
    }
  }

  /**
   * Resolves at the next "mpv:playback-restart" (or, with `orFrame`, the next
   * "mpv:render-update") or after `timeoutMs`, whichever comes first; never fails.
   */
  waitForPlaybackRestart(timeoutMs: number, { orFrame = false }: { orFrame?: boolean } = {}): Promise<void> {
    return new Promise<void>((resolve) => {
      const release = () => {
        clearTimeout(timer);
        this.restartWaiters.delete(release);
        this.frameWaiters.delete(release);
        resolve();
      };
      const timer = setTimeout(release, Math.max(0, timeoutMs));
      this.restartWaiters.add(release);
      if (orFrame) this.frameWaiters.add(release);
    });
  }

  loadFile(filePath: string): Promise<void> {
    return mpvLoadFile(filePath).then(() => undefined);
  }
  play(): Promise<void> {
    return mpvPlay().then(() => undefined);
  }
  pause(): Promise<void> {
    return mpvPause().then(() => undefined);
  }
  stop(): Promise<void> {
    return mpvStop().then(() => undefined);
  }
  seek(time: number): Promise<void> {
    return mpvSeek(time).then(() => undefined);
  }
  setVolume(volume: number): Promise<void> {
    return mpvSetVolume(volume).then(() => undefined);
  }
  getTimePos(): Promise<number> {
    return mpvGetTimePos();
  }

  /** Renders a frame of the given size and paints it over the whole canvas; true when painted. */
  async renderToCanvas(width: number, height: number, canvas: FrameCanvas, shouldPaint?: () => boolean): Promise<boolean> {
    const raw = await mpvRenderFrame(width, height);
    const bytes = toBytes(raw);
    if (bytes.byteLength < FRAME_HEADER_BYTES) return false;
    if (shouldPaint && !shouldPaint()) return false;
    const view = new DataView(bytes.buffer, bytes.byteOffset, FRAME_HEADER_BYTES);
    const w = view.getUint32(0, true);
    const h = view.getUint32(4, true);
    const length = w * h * 4;
    if (w === 0 || h === 0 || bytes.byteLength < FRAME_HEADER_BYTES + length) return false;
    return this.paint(bytes.subarray(FRAME_HEADER_BYTES, FRAME_HEADER_BYTES + length), w, h, canvas);
  }

  private paint(pixels: Uint8Array, w: number, h: number, canvas: FrameCanvas): boolean {
    const ctx = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
    if (!ctx) return false;
    let image = this.frameImageData;
    if (!image || image.width !== w || image.height !== h) {
      image = new ImageData(w, h);
      this.frameImageData = image;
    }
    image.data.set(pixels);
    if (canvas.width === w && canvas.height === h) {
      ctx.putImageData(image, 0, 0);
      return true;
    }
    const scale = this.scaleCanvasOf(w, h);
    const scaleCtx = scale.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
    if (!scaleCtx) return false;
    scaleCtx.putImageData(image, 0, 0);
    ctx.drawImage(scale as CanvasImageSource, 0, 0, canvas.width, canvas.height);
    return true;
  }

  private scaleCanvasOf(w: number, h: number): OffscreenCanvas | HTMLCanvasElement {
    if (!this.scaleCanvas) {
      this.scaleCanvas =
        typeof OffscreenCanvas !== "undefined" ? new OffscreenCanvas(w, h) : Object.assign(document.createElement("canvas"), { width: w, height: h });
    }
    if (this.scaleCanvas.width !== w) this.scaleCanvas.width = w;
    if (this.scaleCanvas.height !== h) this.scaleCanvas.height = h;
    return this.scaleCanvas;
  }

  async seekAndRenderFrame({
    time,
    width,
    height,
    canvas,
    shouldPaint,
    timeoutMs = 800,
  }: {
    time: number;
    width: number;
    height: number;
    canvas: FrameCanvas;
    shouldPaint?: () => boolean;
    timeoutMs?: number;
  }): Promise<boolean> {
    const restarted = this.waitForPlaybackRestart(timeoutMs);
    await this.seek(time);
    await restarted;
    if (shouldPaint && !shouldPaint()) return false;
    return this.renderToCanvas(width, height, canvas, shouldPaint);
  }

  private dropSubscriptions(): void {
    const list = this.unlisteners;
    this.unlisteners = [];
    for (const unlisten of list) unlisten();
  }

  subscribe(handlers: MpvEventHandlers): () => void {
    this.dropSubscriptions();
    const mine: UnlistenFn[] = [];
    const on = <T>(event: string, handler: ((payload: T) => void) | undefined) => {
      if (handler) mine.push(deferredListen<T>(event, handler));
    };
    on<number>("mpv:time-pos", handlers.onTimePos);
    on<boolean>("mpv:pause-changed", handlers.onPauseChanged);
    on<null>("mpv:file-loaded", handlers.onFileLoaded && (() => handlers.onFileLoaded!()));
    on<EndFileReason>("mpv:end-file", handlers.onEndFile);
    on<number>("mpv:duration", handlers.onDuration);
    on<null>("mpv:playback-restart", handlers.onPlaybackRestart && (() => handlers.onPlaybackRestart!()));
    on<null>("mpv:render-update", handlers.onRenderUpdate && (() => handlers.onRenderUpdate!()));
    this.unlisteners = mine;
    return () => {
      for (const unlisten of mine) unlisten();
      this.unlisteners = this.unlisteners.filter((u) => !mine.includes(u));
    };
  }

  onRenderUpdate(callback: () => void): () => void {
    return deferredListen<null>("mpv:render-update", () => callback());
  }
}
