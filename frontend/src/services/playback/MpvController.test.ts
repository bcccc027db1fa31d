import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EditorCore } from "@/core/EditorCore";
import { PlaybackManager } from "@/core/PlaybackManager";
import type { TrackRecord, VideoElement, VideoTrack } from "@/core/projectRecord";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { CanonicalAudioMetaCache } from "./CanonicalAudioMetaCache";
import { MpvBridge } from "./MpvBridge";
import { MpvController, normalizeError, subtitleOffsetMsFor } from "./MpvController";
import { floorFrameTime, formatTimeCode } from "@/core/timeCode";
import { blockReasonFor, PlaybackSyncController } from "./PlaybackSyncController";
import { findPrimaryVideo, mediaTimeForPrimaryVideo } from "./primaryVideo";
import type { MediaAsset } from "@/core/mediaRecord";

let fake: FakeNative;
let total = 60;
const makeClock = () => new PlaybackManager({ timeline: { getTotalDuration: () => total } } as unknown as EditorCore);
const flush = () => vi.advanceTimersByTimeAsync(0);

/** A player whose loads report file-loaded and a duration, like the native one. */
function scriptPlayer(durationS = 60) {
  fake.answer("mpv_load_file", () => {
    setTimeout(() => {
      fake.emit("mpv:file-loaded", null);
      fake.emit("mpv:duration", durationS);
    }, 5);
    return null;
  });
}

const videoInfo = { duration: 60, width: 1280, height: 720, fps: 25, audioStreamCount: 1 };
const mainTrack = (muted = false): VideoTrack => ({ id: "main", name: "Main", type: "video", elements: [], muted, isMain: true });

beforeEach(() => {
  total = 60;
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "setTimeout", "clearTimeout", "Date"] });
  fake = installFakeNative();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the call queue", () => {
  it("runs calls one at a time in order, logs a failure and goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.fail("mpv_seek", { code: "backend_error", message: "seek: seek: error running command" }, 30);
    fake.answer("mpv_play", null, 10);
    const controller = new MpvController(new MpvBridge());
    const outcomes: string[] = [];
    const p1 = controller.play().then(() => outcomes.push("play"));
    const p2 = controller.seek(3).catch((e) => outcomes.push(`seek:${e.code}:${e.message}`));
    const p3 = controller.pause().then(() => outcomes.push("pause"));
    await vi.advanceTimersByTimeAsync(100);
    await Promise.all([p1, p2, p3]);
    expect(outcomes).toEqual(["play", "seek:backend_error:seek: seek: error running command", "pause"]);
    expect(fake.commands()).toEqual(["mpv_play", "mpv_seek", "mpv_pause"]);
    const [play, seek, pause] = fake.calls;
    expect(seek!.startMs).toBeGreaterThanOrEqual(play!.endMs!);
    expect(pause!.startMs).toBeGreaterThanOrEqual(seek!.endMs!);
    expect(warn).toHaveBeenCalledWith("[mpv]", "seek failed", { code: "backend_error", message: "seek: seek: error running command" });
  });

  it("coalesces a burst of scrub seeks into one seek per completed seek, to the newest time", async () => {
    fake.answer("mpv_seek", null, 40);
    const controller = new MpvController(new MpvBridge());
    for (const t of [1, 2, 3, 4]) void controller.scheduleSeek(t);
    await vi.advanceTimersByTimeAsync(10);
    void controller.scheduleSeek(5);
    void controller.scheduleSeek(6);
    await vi.advanceTimersByTimeAsync(200);
    expect(fake.callsOf("mpv_seek").map((c) => c.args.time)).toEqual([4, 6]);
  });

  it.each<[unknown, { code: string; message: string }]>([
    ["media file does not exist", { code: "backend_error", message: "media file does not exist" }],
    [{ code: "file_not_found", message: "media file does not exist" }, { code: "file_not_found", message: "media file does not exist" }],
    [{ code: 7, message: 8 }, { code: "7", message: "8" }],
    [new Error("mpv file load timeout"), { code: "frontend_error", message: "mpv file load timeout" }],
    [42, { code: "unknown_error", message: "42" }],
  ])("normalises %j", (error, expected) => {
    expect(normalizeError(error)).toEqual(expected);
  });
});

describe("still frames", () => {
  // The player may hold a seek's restart until its frame has been taken; either event
  // lets the render go.
  it.each([
    ["the seek's frame is announced", "mpv:render-update"],
    ["the seek is reported done", "mpv:playback-restart"],
  ])("a sought frame is rendered as soon as %s", async (_what, event) => {
    const controller = new MpvController(new MpvBridge());
    await controller.init();
    fake.answer("mpv_seek", () => {
      setTimeout(() => fake.emit(event, null), 5);
      return null;
    });
    fake.answer("mpv_render_frame", new Uint8Array(0).buffer);
    const done = controller.seekAndRenderFrame({ time: 3, width: 4, height: 4, canvas: {} as HTMLCanvasElement, timeoutMs: 60_000 });
    await vi.advanceTimersByTimeAsync(50);
    expect(fake.commands()).toEqual(["mpv_init", "mpv_seek", "mpv_render_frame"]);
    await expect(done).resolves.toBe(false);
  });
});

describe("the subtitle time and the seek to a cue", () => {
  // Start times in the file's own time line, in seconds: the clock counts from the
  // video's first frame, the canonical audio (and the cues) from the audio's first sample.
  const STARTS = [
    { streams: "both at 0", audio: 0, video: 0 },
    { streams: "audio first (MPEG-TS)", audio: 1.433556, video: 1.48 },
    { streams: "audio after the picture", audio: 0.5, video: 0 },
    { streams: "both at 601.4 s", audio: 601.4, video: 601.4 },
    { streams: "audio after, both late", audio: 601.45, video: 601.4 },
  ];
  const SCALES = [1, 0.995, 1.02];
  const RATES = [24, 25, 30000 / 1001, 60];
  const cases = STARTS.flatMap((s) => SCALES.flatMap((scale) => RATES.map((fps) => ({ ...s, scale, fps }))));

  it.each(cases)("$streams, scale $scale, $fps fps", ({ audio, video, scale, fps }) => {
    total = 3600;
    const offsetMs = subtitleOffsetMsFor({ audioStartMs: audio * 1000, videoStartS: video });
    const clock = makeClock();
    clock.setSubtitleOffsetMs(offsetMs);
    clock.setSubtitleScale(scale);
    // The canonical audio's time of a moment: how far it lies after the audio's first sample, stretched.
    const canonicalTimeOf = (clockTime: number) => (clockTime + video - audio) * scale;
    for (const t of [0, 1 / 3, 3.84, 125.125]) {
      clock.seek({ time: t });
      expect(clock.getSubtitleTime()).toBeCloseTo(canonicalTimeOf(t), 9);
    }
    // Cues whose start falls on a frame's start, inside it and at its very end: the
    // seek shows that frame, its time code, and the cue.
    for (const frame of [3, 96, 1500]) {
      for (const within of [0, 0.25, 0.999]) {
        const startTime = canonicalTimeOf((frame + within) / fps);
        const cue = { startTime, duration: 0.5 };
        clock.seekToCue(cue);
        const t = clock.getCurrentTime();
        const shown = clock.getSubtitleTime();
        const where = { frame, within, t, startTime, shown };
        expect(shown >= startTime && shown < startTime + cue.duration, JSON.stringify(where)).toBe(true);
        expect(Math.round(floorFrameTime(t, fps) * fps), JSON.stringify(where)).toBe(frame);
        if (Number.isInteger(fps)) {
          expect(formatTimeCode({ timeInSeconds: t, format: "HH:MM:SS:FF", fps })).toBe(formatTimeCode({ timeInSeconds: frame / fps, format: "HH:MM:SS:FF", fps }));
        }
      }
    }
  });

  it("goes to the clock's start for a cue that begins before the first frame", () => {
    const clock = makeClock();
    clock.setSubtitleOffsetMs(subtitleOffsetMsFor({ audioStartMs: 1433.556, videoStartS: 1.48 }));
    clock.seekToCue({ startTime: 0.01 });
    expect(clock.getCurrentTime()).toBe(0);
    expect(clock.getSubtitleTime()).toBeCloseTo(0.046444, 9);
  });
});

describe("loading the primary video", () => {
  // The player's duration counts from the video's first frame; the canonical audio's
  // from the audio's first sample, which lies `audio` ms into the file, the video's
  // first frame `video` s.
  it.each([
    { canonical: 60_010, player: 60, audio: 12.5, video: 0.0125, offset: 0, scale: 1, line: "wav=60.010s mpv=60.000s diff=10.0ms offset=0.0ms scale=1.000000" },
    { canonical: 60_500, player: 60, audio: 12.5, video: 0.0125, offset: 0, scale: 1.008333, line: "wav=60.500s mpv=60.000s diff=500.0ms offset=0.0ms scale=1.008333" },
    { canonical: 70_000, player: 60, audio: 12.5, video: 0.0125, offset: 0, scale: 1.02, line: "wav=70.000s mpv=60.000s diff=10000.0ms offset=0.0ms scale=1.166667" },
    // An MPEG-TS: the audio starts 21.3 ms before the first frame and both end together.
    { canonical: 8021.3, player: 8, audio: 1458.667, video: 1.48, offset: -21.333, scale: 1, line: "wav=8.021s mpv=8.000s diff=-0.0ms offset=-21.3ms scale=1.000000" },
    // The audio starts half a second after the picture and ends with it.
    { canonical: 7500, player: 8, audio: 500, video: 0, offset: 500, scale: 1, line: "wav=7.500s mpv=8.000s diff=0.0ms offset=500.0ms scale=1.000000" },
    // The audio ends 100 ms before the picture: it is not stretched over the rest.
    { canonical: 59_900, player: 60, audio: 0, video: 0, offset: 0, scale: 1, line: "wav=59.900s mpv=60.000s diff=-100.0ms offset=0.0ms scale=1.000000" },
    // Both streams start at 601.4 s.
    { canonical: 30_000, player: 30, audio: 601_400, video: 601.4, offset: 0, scale: 1, line: "wav=30.000s mpv=30.000s diff=0.0ms offset=0.0ms scale=1.000000" },
  ])("canonical $canonical ms from $audio ms against the player's $player s from $video s: offset $offset ms, scale $scale", async ({ canonical, player, audio, video, offset, scale, line }) => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    scriptPlayer(player);
    fake.answer("get_canonical_audio_meta", { durationMs: canonical, syncOffsetMs: audio, sampleRate: 16000, channels: 1 });
    fake.answer("get_video_info", ({ filePath }: { filePath: string }) => ({ ...videoInfo, startTime: filePath === "/v.mp4" ? video : -1 }));
    const clock = makeClock();
    const notified = vi.fn();
    clock.subscribe(notified);
    const controller = new MpvController(new MpvBridge(), (k) => new CanonicalAudioMetaCache().get(k));
    const loaded = controller.loadPrimaryVideo({ filePath: "/v.mp4", projectId: "p", mediaId: "m", playback: clock });
    await vi.advanceTimersByTimeAsync(50);
    expect((await loaded).ready).toBe(true);
    expect(clock.getSubtitleScale()).toBeCloseTo(scale, 6);
    expect(clock.getSubtitleOffsetMs()).toBeCloseTo(offset, 6);
    expect(info.mock.calls.filter((c) => c[0] === "[sync]")).toEqual([["[sync]", line]]);
    expect(fake.commands().slice(0, 4)).toEqual(["mpv_init", "mpv_load_file", "mpv_pause", "mpv_set_volume"]);
    // The cues drawn and the active row follow the new subtitle time at once.
    if (offset !== 0) expect(notified).toHaveBeenCalled();
  });

  it("counts the video from the file's 0 when its start cannot be probed", async () => {
    scriptPlayer(60);
    fake.answer("get_canonical_audio_meta", { durationMs: 59_960, syncOffsetMs: 40, sampleRate: 16000, channels: 1 });
    fake.fail("get_video_info", "No video stream found");
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge(), (k) => new CanonicalAudioMetaCache().get(k));
    const loaded = controller.loadPrimaryVideo({ filePath: "/v.mp4", projectId: "p", mediaId: "m", playback: clock });
    await vi.advanceTimersByTimeAsync(50);
    expect((await loaded).ready).toBe(true);
    expect([clock.getSubtitleOffsetMs(), clock.getSubtitleScale()]).toEqual([40, 1]);
  });

  it("keeps offset 0 and scale 1 when the canonical audio cannot be read", async () => {
    scriptPlayer(60);
    fake.fail("get_canonical_audio_meta", "Canonical audio sidecar not found");
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge(), (k) => new CanonicalAudioMetaCache().get(k));
    const loaded = controller.loadPrimaryVideo({ filePath: "/v.mp4", projectId: "p", mediaId: "m", playback: clock });
    await vi.advanceTimersByTimeAsync(50);
    expect((await loaded).ready).toBe(true);
    expect([clock.getSubtitleOffsetMs(), clock.getSubtitleScale()]).toEqual([0, 1]);
  });

  it("fails with the load time-out after 10 s without file-loaded, and the reason says so", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const clock = makeClock();
    const sync = new PlaybackSyncController(new MpvController(new MpvBridge()));
    const state = sync.load({ filePath: "/v.mp4", playback: clock });
    await vi.advanceTimersByTimeAsync(9_990);
    expect(fake.callsOf("mpv_destroy")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(20);
    const s = await state;
    expect(s).toEqual({ status: "error", requiresMpv: true, errorMessage: "mpv file load timeout" });
    expect(blockReasonFor(s)).toBe("Video playback is unavailable: mpv file load timeout");
    expect(fake.callsOf("mpv_destroy")).toHaveLength(1);
  });

  it("names the player's refusal of a missing file", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.fail("mpv_load_file", { code: "file_not_found", message: "media file does not exist" });
    const sync = new PlaybackSyncController(new MpvController(new MpvBridge()));
    const state = sync.load({ filePath: "/gone.mp4", playback: makeClock() });
    await flush();
    expect(blockReasonFor(await state)).toBe("Video playback is unavailable: media file does not exist");
  });

  it("drops the first of two quick loads, whose late dispose leaves the second player alone", async () => {
    scriptPlayer(60);
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge());
    const first = controller.loadPrimaryVideo({ filePath: "/a.mp4", playback: clock });
    const second = controller.loadPrimaryVideo({ filePath: "/b.mp4", playback: clock });
    await vi.advanceTimersByTimeAsync(100);
    const [a, b] = await Promise.all([first, second]);
    expect(a.ready).toBe(false);
    expect(b.ready).toBe(true);
    const destroys = fake.callsOf("mpv_destroy").length;
    a.dispose();
    await flush();
    expect(fake.callsOf("mpv_destroy").length).toBe(destroys);
    expect(fake.callsOf("mpv_load_file").map((c) => c.args.filePath)).toContain("/b.mp4");
    b.dispose();
    await flush();
    expect(fake.callsOf("mpv_destroy").length).toBe(destroys + 1);
  });

  it("seeks the player to the clock's time once loaded", async () => {
    scriptPlayer(60);
    const clock = makeClock();
    clock.seek({ time: 12 });
    const controller = new MpvController(new MpvBridge());
    const loaded = controller.loadPrimaryVideo({ filePath: "/a.mp4", playback: clock });
    await vi.advanceTimersByTimeAsync(50);
    await loaded;
    expect(fake.callsOf("mpv_seek").map((c) => c.args.time)).toEqual([12]);
  });

  it("keeps a seek made while the file loads: the fresh file's reports of 0 do not move the clock back", async () => {
    fake.answer("mpv_load_file", () => {
      setTimeout(() => {
        fake.emit("mpv:time-pos", 0);
        fake.emit("mpv:file-loaded", null);
        fake.emit("mpv:time-pos", 0);
      }, 5);
      return null;
    });
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge());
    const loaded = controller.loadPrimaryVideo({ filePath: "/a.mp4", playback: clock });
    clock.seek({ time: 3 });
    await vi.advanceTimersByTimeAsync(50);
    await loaded;
    expect(clock.getCurrentTime()).toBe(3);
    expect(fake.callsOf("mpv_seek").map((c) => c.args.time)).toEqual([3]);
    // Once loaded, the player's reports count again.
    fake.emit("mpv:time-pos", 7);
    expect(clock.getCurrentTime()).toBe(7);
  });
});

describe("keeping the player in step", () => {
  async function loaded(tracks: TrackRecord[] = [mainTrack()]) {
    scriptPlayer(60);
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge());
    const p = controller.loadPrimaryVideo({ filePath: "/a.mp4", playback: clock, tracks });
    await vi.advanceTimersByTimeAsync(50);
    await p;
    return { clock, controller };
  }
  const volumes = () => fake.callsOf("mpv_set_volume").map((c) => c.args.volume);

  it("sends 0 when the clock or the main track is muted, the level × 100 otherwise, and only changes", async () => {
    const { clock, controller } = await loaded();
    expect(volumes()).toEqual([100]);
    clock.setVolume({ volume: 0.5 });
    await controller.syncVolume({ playback: clock, tracks: [mainTrack()] });
    await controller.syncVolume({ playback: clock, tracks: [mainTrack()] });
    clock.mute();
    await controller.syncVolume({ playback: clock, tracks: [mainTrack()] });
    clock.unmute();
    await controller.syncVolume({ playback: clock, tracks: [mainTrack()] });
    await controller.syncVolume({ playback: clock, tracks: [mainTrack(true)] });
    expect(volumes()).toEqual([100, 50, 0, 50, 0]);
  });

  it("ignores still reports within 1/24 s and moves the clock for larger ones without echoing them", async () => {
    const { clock, controller } = await loaded();
    const seeks: number[] = [];
    clock.onSeek(() => void controller.syncSeek({ playback: clock }));
    clock.onSeek((t) => seeks.push(t));
    fake.emit("mpv:time-pos", 0.03);
    expect(seeks).toEqual([]);
    fake.emit("mpv:time-pos", 2.5);
    expect(seeks).toEqual([2.5]);
    await flush();
    expect(fake.callsOf("mpv_seek")).toHaveLength(0);
  });

  it("keeps a still clock at the newest of a burst of steps while the player reports where the older ones landed", async () => {
    const { clock, controller } = await loaded();
    fake.answer("mpv_seek", null, 20);
    clock.onSeek(() => void controller.syncSeek({ playback: clock }));
    for (const t of [20.04, 20.08, 20.12]) clock.seek({ time: t });
    await vi.advanceTimersByTimeAsync(30);
    fake.emit("mpv:time-pos", 20.04);
    fake.emit("mpv:time-pos", 20.08);
    await vi.advanceTimersByTimeAsync(100);
    expect(clock.getCurrentTime()).toBe(20.12);
    expect(fake.callsOf("mpv_seek").map((c) => c.args.time)).toEqual([20.04, 20.08, 20.12]);
    // A position that none of those seeks asked for still moves the clock.
    fake.emit("mpv:time-pos", 19.5);
    expect(clock.getCurrentTime()).toBe(19.5);
  });

  it("anchors the running clock with the player's reports", async () => {
    const { clock } = await loaded();
    clock.play();
    await vi.advanceTimersByTimeAsync(1000);
    const t = clock.getCurrentTime();
    fake.emit("mpv:time-pos", t + 0.7);
    expect(clock.getCurrentTime() - t).toBeCloseTo(0.7, 6);
  });

  it("pauses the clock at the end of the file", async () => {
    const { clock } = await loaded();
    clock.play();
    fake.emit("mpv:end-file", "stop");
    expect(clock.getIsPlaying()).toBe(true);
    fake.emit("mpv:end-file", "eof");
    expect(clock.getIsPlaying()).toBe(false);
  });

  it("after playing, moves the clock to where the player stopped", async () => {
    const { clock, controller } = await loaded();
    fake.answer("mpv_get_time_pos", 7.25);
    clock.play();
    controller.handleLeavingPlayback();
    fake.emit("mpv:time-pos", 30); // late report: ignored while leaving
    clock.pause();
    await controller.syncPlayState({ isPlaying: false, playback: clock });
    expect(clock.getCurrentTime()).toBe(7.25);
  });
});

describe("a seek between a pause and play", () => {
  // Pause, a seek, and play at once (or a moment later): the player still reports the
  // place where it stopped when asked, and that must not take the seek's place.
  it.each([
    { when: "play follows at once", playAfterMs: 0 },
    { when: "play follows 500 ms later", playAfterMs: 500 },
  ])("is where playing starts when $when", async ({ playAfterMs }) => {
    scriptPlayer(60);
    const clock = makeClock();
    const controller = new MpvController(new MpvBridge());
    const p = controller.loadPrimaryVideo({ filePath: "/a.mp4", playback: clock });
    await vi.advanceTimersByTimeAsync(50);
    await p;
    clock.onSeek(() => void controller.syncSeek({ playback: clock }).catch(() => {}));
    clock.onModeChange(({ previous }) => {
      if (previous === "playing") controller.handleLeavingPlayback();
    });
    fake.answer("mpv_get_time_pos", 4.93, 30);
    clock.seek({ time: 4 });
    clock.play();
    void controller.syncPlayState({ isPlaying: true, playback: clock });
    await vi.advanceTimersByTimeAsync(500);
    clock.pause();
    void controller.syncPlayState({ isPlaying: false, playback: clock });
    clock.seek({ time: 0 });
    await vi.advanceTimersByTimeAsync(playAfterMs);
    clock.play();
    const played = controller.syncPlayState({ isPlaying: true, playback: clock });
    await vi.advanceTimersByTimeAsync(100);
    await played;
    const sent = fake.commands().filter((c) => c === "mpv_seek" || c === "mpv_play");
    expect(sent.at(-1)).toBe("mpv_play");
    expect(fake.callsOf("mpv_seek").at(-1)!.args.time).toBe(0);
    // The clock stands at the seek until the player reports where it plays (no restart
    // comes when the player was not sought again).
    await vi.advanceTimersByTimeAsync(1000);
    expect(clock.getCurrentTime()).toBe(0);
    fake.emit("mpv:time-pos", 0.04);
    await vi.advanceTimersByTimeAsync(500);
    expect(clock.getCurrentTime()).toBeGreaterThan(0.04);
    expect(clock.getCurrentTime()).toBeLessThan(0.6);
  });
});

describe("lookups", () => {
  it("shares one canonical audio lookup per key and keeps no failure", async () => {
    let calls = 0;
    let fail = true;
    const cache = new CanonicalAudioMetaCache(async () => {
      calls += 1;
      if (fail) throw "Canonical audio sidecar not found";
      return { durationMs: 1, syncOffsetMs: 0, sampleRate: 16000, channels: 1 };
    });
    const key = { projectId: "p", mediaId: "m" };
    const both = await Promise.allSettled([cache.get(key), cache.get(key)]);
    expect(both.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    expect(calls).toBe(1);
    fail = false;
    await cache.get(key);
    await cache.get(key);
    expect(calls).toBe(2);
    cache.invalidate(key);
    await cache.get(key);
    expect(calls).toBe(3);
  });

  it("finds the earliest playable video of the main track", () => {
    const video = (id: string, startTime: number, mediaId: string): VideoElement =>
      ({ id, name: id, type: "video", mediaId, startTime, duration: 10, trimStart: 2, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 });
    const asset = (id: string, extra: Partial<MediaAsset> = {}) =>
      ({ id, name: id, type: "video", sourcePath: `/${id}.mp4`, sourceStatus: "resolved", url: `asset:/${id}`, file: new File([], id), ...extra }) as MediaAsset;
    const tracks: TrackRecord[] = [{ ...mainTrack(), elements: [video("late", 10, "b"), video("early", 0, "a")] }];
    expect(findPrimaryVideo({ tracks, mediaAssets: [asset("a"), asset("b")] })?.element.id).toBe("early");
    expect(findPrimaryVideo({ tracks, mediaAssets: [asset("a"), asset("b")], time: 12 })?.element.id).toBe("late");
    expect(findPrimaryVideo({ tracks, mediaAssets: [asset("a", { sourceStatus: "unresolved" })] })).toBeNull();
    expect(findPrimaryVideo({ tracks, mediaAssets: [asset("a", { type: "audio" })] })).toBeNull();
    expect(findPrimaryVideo({ tracks: [], mediaAssets: [] })).toBeNull();
    const primary = findPrimaryVideo({ tracks, mediaAssets: [asset("a")] });
    expect([-0.1, 0, 4, 10, 10.1].map((t) => mediaTimeForPrimaryVideo(primary, t))).toEqual([null, 2, 6, 12, null]);
  });
});
