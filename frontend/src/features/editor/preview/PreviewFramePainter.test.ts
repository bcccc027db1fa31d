import { describe, expect, it } from "vitest";
import type { VideoElement } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import type { SeekAndRenderArgs } from "@/services/playback/MpvController";
import type { PrimaryVideo } from "@/services/playback/primaryVideo";
import { PreviewFramePainter, type FrameScheduler, type PreviewMpvController } from "./PreviewFramePainter";
import { displayBoxFor, fitAspect, fitPreviewBitmap, fitWithin, previewFpsOf } from "./previewSizes";

/** Frames every 16 ms of fake time, timers, and a clock moved by the test. */
class FakeScheduler implements FrameScheduler {
  time = 0;
  private nextId = 1;
  private frames = new Map<number, () => void>();
  private timers = new Map<number, { at: number; cb: () => void; every?: number }>();
  requestFrame(cb: () => void) {
    const id = this.nextId++;
    this.frames.set(id, cb);
    return id;
  }
  cancelFrame(id: number) {
    this.frames.delete(id);
  }
  setTimeout(cb: () => void, ms: number) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, cb });
    return id;
  }
  clearTimeout(id: number) {
    this.timers.delete(id);
  }
  setInterval(cb: () => void, ms: number) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, cb, every: ms });
    return id;
  }
  clearInterval(id: number) {
    this.timers.delete(id);
  }
  now() {
    return this.time;
  }
  /** Moves time on in 1 ms steps, firing timers and, every 16 ms, the frames. */
  async advance(ms: number) {
    const end = this.time + ms;
    while (this.time < end) {
      this.time += 1;
      for (const [id, t] of [...this.timers]) {
        if (t.at <= this.time) {
          if (t.every) t.at += t.every;
          else this.timers.delete(id);
          t.cb();
        }
      }
      if (this.time % 16 === 0) {
        const due = [...this.frames.values()];
        this.frames.clear();
        for (const cb of due) cb();
      }
      await Promise.resolve();
      await Promise.resolve();
    }
  }
}

class FakePlayer implements PreviewMpvController {
  seeks: SeekAndRenderArgs[] = [];
  renders: { width: number; height: number; painted: boolean }[] = [];
  renderMs = 0;
  /** When each render was asked for, in fake time. */
  renderStarts: number[] = [];
  private renderListeners = new Set<() => void>();
  constructor(private readonly scheduler: FakeScheduler) {}
  async seekAndRenderFrame(args: SeekAndRenderArgs) {
    this.seeks.push(args);
    await Promise.resolve();
    const painted = args.shouldPaint ? args.shouldPaint() : true;
    this.renders.push({ width: args.width, height: args.height, painted });
    return painted;
  }
  renderToCanvas(width: number, height: number, _canvas: unknown, shouldPaint?: () => boolean) {
    this.renderStarts.push(this.scheduler.now());
    return new Promise<boolean>((resolve) => {
      const done = () => {
        const painted = shouldPaint ? shouldPaint() : true;
        this.renders.push({ width, height, painted });
        resolve(painted);
      };
      if (this.renderMs > 0) this.scheduler.setTimeout(done, this.renderMs);
      else queueMicrotask(done);
    });
  }
  onRenderUpdate(cb: () => void) {
    this.renderListeners.add(cb);
    return () => this.renderListeners.delete(cb);
  }
  renderUpdate() {
    for (const cb of this.renderListeners) cb();
  }
  get listenerCount() {
    return this.renderListeners.size;
  }
}

const canvas = {} as HTMLCanvasElement;
const primary = (startTime: number, duration: number, trimStart?: number): PrimaryVideo => ({
  url: "asset:/v.mp4",
  sourcePath: "/v.mp4",
  element: { id: "v", type: "video", startTime, duration, trimStart, mediaId: "m" } as VideoElement,
  mediaAsset: { id: "m" } as MediaAsset,
});

describe("preview sizes", () => {
  it.each([
    [{ width: 3840, height: 2160 }, { width: 1920, height: 1080 }],
    [{ width: 1000, height: 500 }, { width: 1000, height: 500 }],
    [{ width: 1, height: 1 }, { width: 2, height: 2 }],
    [{ width: 0, height: 500 }, { width: 0, height: 500 }],
    [{ width: 10000, height: 10 }, { width: 1920, height: 2 }],
  ])("fitWithin %j is %j", (input, out) => {
    expect(fitWithin(input)).toEqual(out);
  });

  it("fits the video area and the bitmap", () => {
    expect(fitAspect({ sourceWidth: 4, sourceHeight: 3, containerWidth: 960, containerHeight: 540 })).toEqual({ width: 720, height: 540 });
    expect(fitAspect({ sourceWidth: 16, sourceHeight: 9, containerWidth: 400, containerHeight: 400 })).toEqual({ width: 400, height: 225 });
    expect(fitAspect({ sourceWidth: 0, sourceHeight: 3, containerWidth: -5, containerHeight: 40 })).toEqual({ width: 0, height: 40 });
    expect(fitPreviewBitmap({ displayWidth: 960, displayHeight: 540, devicePixelRatio: 2, playing: false })).toEqual({ width: 1920, height: 1080 });
    expect(fitPreviewBitmap({ displayWidth: 960, displayHeight: 540, devicePixelRatio: 2, playing: true })).toEqual({ width: 1280, height: 720 });
    expect(fitPreviewBitmap({ displayWidth: 0, displayHeight: 540, playing: true })).toEqual({ width: 2, height: 2 });
    expect(displayBoxFor({ canvas: { width: 1920, height: 1080 }, measured: { width: 964, height: 1000 } })).toEqual({ width: 960, height: 540 });
    expect(displayBoxFor({ canvas: { width: 1920, height: 1080 }, measured: { width: 0, height: 1000 } })).toEqual({ width: 1920, height: 1080 });
  });

  it("previews 120 fps at 60 and 0 fps at 1", () => {
    expect([previewFpsOf(120), previewFpsOf(0), previewFpsOf(25), previewFpsOf(Number.NaN)]).toEqual([60, 1, 25, 1]);
  });
});

describe("still frames", () => {
  const paint = (painter: PreviewFramePainter, player: FakePlayer, time: number, extra: Partial<Parameters<PreviewFramePainter["paintStillFrame"]>[0]> = {}) =>
    painter.paintStillFrame({
      mpvController: player,
      primaryVideo: primary(2, 10, 1.5),
      time,
      playbackMode: "paused",
      useMpvForPlayback: true,
      canvas,
      nativeWidth: 1920,
      nativeHeight: 1080,
      previewFps: 25,
      ...extra,
    });

  it("paints nothing outside the clip and its end frame plus trimStart at its end", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    expect(await paint(painter, player, 1.9)).toBe(false);
    expect(await paint(painter, player, 12.05)).toBe(false);
    expect(await paint(painter, player, 12)).toBe(true);
    expect(await paint(painter, player, 3.16)).toBe(true);
    expect(player.seeks.map((x) => x.time)).toEqual([11.5, 1.5 + 1.16]);
    expect(await paint(painter, player, 5, { useMpvForPlayback: false })).toBe(false);
  });

  it("floors to the frame a time shows, from a hair above it", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    await paint(painter, player, 2 + 1.16);
    // 1.16 s at 25 fps is frame 29, not 28.
    expect(Math.round((player.seeks[0]!.time - 1.5) * 25)).toBe(29);
  });

  it("renders at half size without the restart wait while scrubbing", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    await paint(painter, player, 4, { playbackMode: "scrubbing", nativeWidth: 3840, nativeHeight: 2160 });
    await paint(painter, player, 4, { nativeWidth: 3840, nativeHeight: 2160 });
    expect(player.seeks.map((x) => [x.width, x.height, x.skipRestartWait])).toEqual([
      [960, 540, true],
      [1920, 1080, false],
    ]);
  });

  it("lets only the newest request paint", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    const first = paint(painter, player, 4);
    const second = paint(painter, player, 5);
    await Promise.all([first, second]);
    expect(player.renders.map((r) => r.painted)).toEqual([false, true]);
    const third = paint(painter, player, 6);
    painter.reset();
    await third;
    expect(player.renders.at(-1)!.painted).toBe(false);
  });
});

describe("the frame pump", () => {
  it("requests frames at most once per frame interval, one render in flight", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    player.renderMs = 40;
    const stop = painter.startPrimaryMpvFramePump({ mpvController: player, canvas, renderWidth: 1920, renderHeight: 1080, previewFps: previewFpsOf(120) });
    for (let i = 0; i < 100; i++) {
      player.renderUpdate();
      await s.advance(10);
    }
    stop();
    // 1 s of render updates every 10 ms, renders taking 40 ms and starting on frames: at most one in flight.
    expect(player.renders.length).toBeGreaterThanOrEqual(12);
    expect(player.renders.length).toBeLessThanOrEqual(25);
    expect(player.renders.every((r) => r.width === 1280 && r.height === 720)).toBe(true);
    expect(player.listenerCount).toBe(0);
  });

  it("paints at most the frame rate when renders are quick", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    const stop = painter.startPrimaryMpvFramePump({ mpvController: player, canvas, renderWidth: 1280, renderHeight: 720, previewFps: 25 });
    for (let i = 0; i < 200; i++) {
      player.renderUpdate();
      await s.advance(5);
    }
    stop();
    expect(player.renders.length).toBeGreaterThanOrEqual(20);
    expect(player.renders.length).toBeLessThanOrEqual(26);
  });

  it("keeps every frame of a 25 fps video on a 60 Hz display, without bursts after a stall", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    const stop = painter.startPrimaryMpvFramePump({ mpvController: player, canvas, renderWidth: 1280, renderHeight: 720, previewFps: 25 });
    const updates = async (ms: number) => {
      for (let t = 0; t < ms; t += 5) {
        player.renderUpdate();
        await s.advance(5);
      }
    };
    await updates(2000);
    // Frames come every 16 ms: renders alternate two and three frames apart, 25 a second.
    const steady = [...player.renderStarts];
    expect(steady.length).toBeGreaterThanOrEqual(49);
    expect(steady.length).toBeLessThanOrEqual(51);
    for (let i = 1; i < steady.length; i++) expect(steady[i]! - steady[i - 1]!).toBeGreaterThanOrEqual(32);
    // One render takes 300 ms: the pump waits for it, then goes on at the same pace.
    player.renderMs = 300;
    await updates(20);
    player.renderMs = 0;
    await updates(1000);
    stop();
    const after = player.renderStarts.slice(steady.length);
    for (let i = 1; i < after.length; i++) expect(after[i]! - after[i - 1]!).toBeGreaterThanOrEqual(32);
    expect(after.length).toBeGreaterThanOrEqual(20);
    expect(after.length).toBeLessThanOrEqual(27);
  });

  it("a render that settles after the pump stopped paints nothing", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const player = new FakePlayer(s);
    player.renderMs = 50;
    const stop = painter.startPrimaryMpvFramePump({ mpvController: player, canvas, renderWidth: 1280, renderHeight: 720, previewFps: 30 });
    await s.advance(60);
    stop();
    await s.advance(100);
    expect(player.renders).toEqual([{ width: 1280, height: 720, painted: false }]);
  });
});

describe("still painting on seeks", () => {
  it("spaces paints by the frame interval and keeps one pending request", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const seekListeners = new Set<(t: number) => void>();
    const playback = { onSeek: (l: (t: number) => void) => (seekListeners.add(l), () => seekListeners.delete(l)) };
    let running = 0;
    let maxRunning = 0;
    const starts: number[] = [];
    const stop = painter.startEventDrivenStillPainting({
      playback: playback as never,
      previewFps: 10,
      paint: () =>
        new Promise<void>((resolve) => {
          running += 1;
          maxRunning = Math.max(maxRunning, running);
          starts.push(s.now());
          s.setTimeout(() => {
            running -= 1;
            resolve();
          }, 30);
        }),
    });
    for (let i = 0; i < 50; i++) {
      for (const l of seekListeners) l(i);
      await s.advance(10);
    }
    stop();
    await s.advance(500);
    expect(maxRunning).toBe(1);
    for (let i = 1; i < starts.length; i++) expect(starts[i]! - starts[i - 1]!).toBeGreaterThanOrEqual(100);
    expect(starts.length).toBeGreaterThanOrEqual(4);
    expect(seekListeners.size).toBe(0);
  });

  it("paints the player's new frames while still: after a running paint, and covered by a seek paint waiting with it", async () => {
    const s = new FakeScheduler();
    const painter = new PreviewFramePainter(s);
    const seekListeners = new Set<(t: number) => void>();
    const frameListeners = new Set<() => void>();
    const playback = { onSeek: (l: (t: number) => void) => (seekListeners.add(l), () => seekListeners.delete(l)) };
    const painted: string[] = [];
    const slow = (kind: string) => () =>
      new Promise<void>((resolve) => {
        painted.push(kind);
        s.setTimeout(resolve, 30);
      });
    const stop = painter.startEventDrivenStillPainting({
      playback: playback as never,
      previewFps: 25,
      paint: slow("seek"),
      paintCurrent: slow("current"),
      onRenderUpdate: (cb) => (frameListeners.add(cb), () => frameListeners.delete(cb)),
    });
    const seek = () => seekListeners.forEach((l) => l(1));
    const newFrame = () => frameListeners.forEach((l) => l());

    newFrame();
    await s.advance(100);
    expect(painted).toEqual(["current"]);
    // The player's frame of a seek can come while the seek's paint is still running.
    seek();
    await s.advance(40);
    newFrame();
    await s.advance(200);
    expect(painted).toEqual(["current", "seek", "current"]);
    // A new frame and a seek before either is painted: the seek paint renders too.
    newFrame();
    seek();
    await s.advance(200);
    expect(painted).toEqual(["current", "seek", "current", "seek"]);
    stop();
    expect(frameListeners.size).toBe(0);
    newFrame();
    await s.advance(100);
    expect(painted).toHaveLength(4);
  });
});
