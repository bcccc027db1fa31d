// Paints the player's frames on the preview canvas: still frames on demand, and a
// pump while playing (one render in flight; frames that arrive meanwhile are
// dropped). Every request takes a generation; a render paints only while its
// generation is still the newest.
import type { PlaybackManager, PlaybackMode } from "@/core/PlaybackManager";
import { floorFrameTime } from "@/core/timeCode";
import type { FrameCanvas } from "@/services/playback/MpvBridge";
import type { SeekAndRenderArgs } from "@/services/playback/MpvController";
import { mediaTimeForPrimaryVideo, type PrimaryVideo } from "@/services/playback/primaryVideo";
import { fitWithin, PLAYING_BITMAP_MAX } from "./previewSizes";

/** Frames, timers and the monotonic clock the painter runs on. */
export interface FrameScheduler {
  requestFrame(callback: () => void): number;
  cancelFrame(id: number): void;
  setTimeout(callback: () => void, ms: number): number;
  clearTimeout(id: number): void;
  setInterval(callback: () => void, ms: number): number;
  clearInterval(id: number): void;
  now(): number;
}

export const pageFrameScheduler: FrameScheduler = {
  requestFrame: (cb) => requestAnimationFrame(() => cb()),
  cancelFrame: (id) => cancelAnimationFrame(id),
  setTimeout: (cb, ms) => window.setTimeout(cb, ms),
  clearTimeout: (id) => window.clearTimeout(id),
  setInterval: (cb, ms) => window.setInterval(cb, ms),
  clearInterval: (id) => window.clearInterval(id),
  now: () => performance.now(),
};

/** What the painter needs of the player session. */
export interface PreviewMpvController {
  seekAndRenderFrame(args: SeekAndRenderArgs): Promise<boolean>;
  renderToCanvas(width: number, height: number, canvas: FrameCanvas, shouldPaint?: () => boolean): Promise<boolean>;
  onRenderUpdate(callback: () => void): () => void;
}

const halve = (n: number) => Math.max(2, Math.round(n / 2));

export class PreviewFramePainter {
  private mpvRenderInFlight = false;
  private lastMpvRenderAt = 0;
  private mpvPaintGeneration = 0;
  private renderToken: object | null = null;

  constructor(private readonly scheduler: FrameScheduler = pageFrameScheduler) {}

  reset(): void {
    this.mpvPaintGeneration += 1;
    this.mpvRenderInFlight = false;
    this.renderToken = null;
  }

  dispose(): void {
    this.reset();
  }

  getGeneration(): number {
    return this.mpvPaintGeneration;
  }

  async paintStillFrame({
    mpvController,
    primaryVideo,
    time,
    playbackMode,
    useMpvForPlayback,
    canvas,
    nativeWidth,
    nativeHeight,
    previewFps,
  }: {
    mpvController: PreviewMpvController;
    primaryVideo: PrimaryVideo | null;
    time: number;
    playbackMode: PlaybackMode;
    useMpvForPlayback: boolean;
    canvas: FrameCanvas;
    nativeWidth: number;
    nativeHeight: number;
    previewFps: number;
  }): Promise<boolean> {
    const frameTime = floorFrameTime(time, previewFps);
    if (!useMpvForPlayback) return false;
    const mediaTime = mediaTimeForPrimaryVideo(primaryVideo, frameTime);
    if (mediaTime === null) return false;
    const generation = ++this.mpvPaintGeneration;
    let size = fitWithin({ width: nativeWidth, height: nativeHeight });
    const scrubbing = playbackMode === "scrubbing";
    if (scrubbing) size = { width: halve(size.width), height: halve(size.height) };
    try {
      await mpvController.seekAndRenderFrame({
        time: mediaTime,
        width: size.width,
        height: size.height,
        canvas,
        shouldPaint: () => generation === this.mpvPaintGeneration,
        skipRestartWait: scrubbing,
      });
      return true;
    } catch (error) {
      console.error("Failed to render mpv preview frame:", error);
      return false;
    }
  }

  async paintCurrentMpvFrame({
    mpvController,
    useMpvForPlayback,
    canvas,
    nativeWidth,
    nativeHeight,
  }: {
    mpvController: PreviewMpvController;
    useMpvForPlayback: boolean;
    canvas: FrameCanvas;
    nativeWidth: number;
    nativeHeight: number;
  }): Promise<boolean> {
    if (!useMpvForPlayback) return false;
    const generation = ++this.mpvPaintGeneration;
    const size = fitWithin({ width: nativeWidth, height: nativeHeight });
    try {
      await mpvController.renderToCanvas(size.width, size.height, canvas, () => generation === this.mpvPaintGeneration);
      return true;
    } catch (error) {
      console.error("Failed to render current mpv preview frame:", error);
      return false;
    }
  }

  startPrimaryMpvFramePump({
    mpvController,
    canvas,
    renderWidth,
    renderHeight,
    previewFps,
  }: {
    mpvController: PreviewMpvController;
    canvas: FrameCanvas;
    renderWidth: number;
    renderHeight: number;
    previewFps: number;
  }): () => void {
    const s = this.scheduler;
    const interval = 1000 / previewFps;
    const generation = ++this.mpvPaintGeneration;
    const size = fitWithin({
      width: renderWidth,
      height: renderHeight,
      maxWidth: PLAYING_BITMAP_MAX.width,
      maxHeight: PLAYING_BITMAP_MAX.height,
    });
    let stopped = false;
    let frame: number | null = null;
    let timer: number | null = null;
    const live = () => !stopped && generation === this.mpvPaintGeneration;

    // When the render was due: the end of the wait, before the animation frame.
    let due = 0;
    const render = () => {
      frame = null;
      if (stopped) return;
      // Spacing is counted from when each render was due rather than from the
      // animation frame that ran it: frames land on the display's refresh, so
      // counting from them would add up to one refresh to every interval (a 25 fps
      // video on a 60 Hz display would get a frame every 50 ms, 20 a second).
      // A frame that comes a whole interval late starts the count afresh, so
      // nothing is rendered in a burst to catch up.
      const now = s.now();
      this.lastMpvRenderAt = now - due < interval ? due : now;
      if (this.mpvRenderInFlight) return;
      this.mpvRenderInFlight = true;
      const token = {};
      this.renderToken = token;
      mpvController
        .renderToCanvas(size.width, size.height, canvas, live)
        .catch(() => {})
        .finally(() => {
          // A render of an earlier pump that settles late does not clear the flag of a newer one.
          if (this.renderToken === token) this.mpvRenderInFlight = false;
        });
    };
    const request = () => {
      if (stopped || frame !== null || timer !== null) return;
      const now = s.now();
      const wait = Math.max(0, interval - (now - this.lastMpvRenderAt));
      due = now + wait;
      timer = s.setTimeout(() => {
        timer = null;
        if (stopped) return;
        frame = s.requestFrame(render);
      }, wait);
    };

    const unsubscribe = mpvController.onRenderUpdate(request);
    const repeating = s.setInterval(request, interval);
    request();

    return () => {
      if (stopped) return;
      stopped = true;
      this.mpvPaintGeneration += 1;
      unsubscribe();
      s.clearInterval(repeating);
      if (timer !== null) s.clearTimeout(timer);
      if (frame !== null) s.cancelFrame(frame);
      timer = null;
      frame = null;
      this.mpvRenderInFlight = false;
      this.renderToken = null;
    };
  }

  /**
   * Paints while the clock stands: at the clock's time after every seek, and the
   * player's current frame after every "mpv:render-update" (`onRenderUpdate` and
   * `paintCurrent` given). The player's seeks land when they land: a render made
   * after the restart of an older seek of a burst, or before the player has shown
   * the frame it seeks to, would otherwise keep the frame before until the next
   * seek, while the time code already shows the new one.
   */
  startEventDrivenStillPainting({
    playback,
    paint,
    previewFps,
    onRenderUpdate,
    paintCurrent,
  }: {
    playback: Pick<PlaybackManager, "onSeek">;
    paint: () => Promise<unknown> | unknown;
    previewFps: number;
    onRenderUpdate?: (callback: () => void) => () => void;
    paintCurrent?: () => Promise<unknown> | unknown;
  }): () => void {
    const s = this.scheduler;
    const spacing = previewFps > 0 ? 1000 / previewFps : 0;
    let stopped = false;
    let painting = false;
    // What the next run paints: a seek paint renders too, so it covers a current one.
    let next: "seek" | "current" | null = null;
    let pending: "seek" | "current" | null = null;
    let frame: number | null = null;
    let timer: number | null = null;
    let lastPaintAt = Number.NEGATIVE_INFINITY;
    const stronger = (a: "seek" | "current" | null, b: "seek" | "current") => (a === "seek" ? a : b);

    const run = async () => {
      frame = null;
      if (stopped) return;
      const kind = next ?? "seek";
      next = null;
      painting = true;
      lastPaintAt = s.now();
      try {
        await (kind === "current" && paintCurrent ? paintCurrent() : paint());
      } catch {
        // a failed paint leaves the canvas as it was
      }
      painting = false;
      if (pending && !stopped) {
        const again = pending;
        pending = null;
        request(again);
      }
    };
    const request = (kind: "seek" | "current") => {
      if (stopped) return;
      if (painting) {
        pending = stronger(pending, kind);
        return;
      }
      if (frame !== null || timer !== null) {
        next = stronger(next, kind);
        return;
      }
      next = kind;
      const since = s.now() - lastPaintAt;
      if (since >= spacing) {
        frame = s.requestFrame(() => void run());
      } else {
        timer = s.setTimeout(() => {
          timer = null;
          if (stopped) return;
          frame = s.requestFrame(() => void run());
        }, spacing - since);
      }
    };
    const unsubscribe = playback.onSeek(() => request("seek"));
    const unsubscribeFrames = onRenderUpdate && paintCurrent ? onRenderUpdate(() => request("current")) : null;
    return () => {
      stopped = true;
      unsubscribe();
      unsubscribeFrames?.();
      if (frame !== null) s.cancelFrame(frame);
      if (timer !== null) s.clearTimeout(timer);
      frame = null;
      timer = null;
    };
  }
}
