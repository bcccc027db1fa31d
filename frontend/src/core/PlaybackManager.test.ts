import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EditorCore } from "./EditorCore";
import { PlaybackManager, type PlaybackModeChange } from "./PlaybackManager";
import {
  clampSnapTime,
  floorFrameTime,
  formatTimeCode,
  isBookmarkedAt,
  parseTimeCode,
  snapTimeToFrame,
  type TimeCodeFormat,
} from "./timeCode";

let total = 60;
const makeClock = () => new PlaybackManager({ timeline: { getTotalDuration: () => total } } as unknown as EditorCore);

beforeEach(() => {
  total = 60;
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "setTimeout", "clearTimeout", "Date"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the clock", () => {
  it("runs on the monotonic clock, one tick per frame", () => {
    const clock = makeClock();
    clock.play();
    vi.advanceTimersByTime(1000);
    expect(clock.getCurrentTime()).toBeGreaterThan(0.95);
    expect(clock.getCurrentTime()).toBeLessThanOrEqual(1.0001);
    clock.pause();
    const at = clock.getCurrentTime();
    vi.advanceTimersByTime(500);
    expect(clock.getCurrentTime()).toBe(at);
    expect(clock.getMode()).toBe("paused");
  });

  it("absorbs a report 0.4 s ahead 5 % per frame and snaps at 0.6 s", () => {
    const clock = makeClock();
    clock.play();
    vi.advanceTimersByTime(1000);
    const expected = clock.getCurrentTime();
    clock.anchorClock(expected + 0.4);
    expect(clock.getCurrentTime()).toBe(expected); // nothing jumps
    vi.advanceTimersByTime(16);
    const afterOne = clock.getCurrentTime() - expected;
    // One tick of wall time plus 5 % of the 0.4 s.
    expect(afterOne).toBeGreaterThan(0.02 - 0.001);
    expect(afterOne).toBeLessThan(0.016 + 0.02 + 0.002);
    vi.advanceTimersByTime(3000);
    // After many frames the drift is absorbed: the clock is ahead by the 0.4 s.
    expect(clock.getCurrentTime() - (expected + 3.016)).toBeCloseTo(0.4, 2);

    const before = clock.getCurrentTime();
    clock.anchorClock(before + 0.6);
    expect(clock.getCurrentTime()).toBeCloseTo(before + 0.6, 6);
  });

  it("leaves a drift of 1 ms alone", () => {
    const clock = makeClock();
    const twin = makeClock();
    clock.play();
    twin.play();
    vi.advanceTimersByTime(500);
    clock.anchorClock(clock.getCurrentTime() + 0.001);
    twin.anchorClock(twin.getCurrentTime() + 0.0015);
    vi.advanceTimersByTime(1000);
    // The twin absorbs down to the 1 ms that is left alone; 1 ms itself is never absorbed.
    expect(clock.getCurrentTime() - twin.getCurrentTime()).toBeCloseTo(-0.0005, 4);
  });

  it("waits for the player after a user seek, and after 5 s resumes from the seek point", () => {
    const clock = makeClock();
    clock.play();
    vi.advanceTimersByTime(200);
    clock.seek({ time: 10 });
    vi.advanceTimersByTime(4000);
    expect(clock.getCurrentTime()).toBe(10);
    vi.advanceTimersByTime(1100);
    // Not 5 s ahead: the time spent waiting is not added.
    expect(clock.getCurrentTime()).toBeGreaterThan(10);
    expect(clock.getCurrentTime()).toBeLessThan(10.2);
  });

  it("snaps to the player's first report after a user seek", () => {
    const clock = makeClock();
    clock.play();
    clock.seek({ time: 10 });
    vi.advanceTimersByTime(300);
    expect(clock.getCurrentTime()).toBe(10);
    clock.anchorClock(10.04);
    expect(clock.getCurrentTime()).toBe(10.04);
    vi.advanceTimersByTime(500);
    expect(clock.getCurrentTime()).toBeCloseTo(10.54, 1);
  });

  it("stops at the end, ignores the player's reports there, and plays again from 0", () => {
    total = 2;
    const clock = makeClock();
    const seeks: number[] = [];
    clock.onSeek((t) => seeks.push(t));
    clock.play();
    vi.advanceTimersByTime(2500);
    expect(clock.getCurrentTime()).toBe(2);
    expect(clock.getIsEnded()).toBe(true);
    expect(clock.getMode()).toBe("paused");
    expect(seeks).toEqual([2]);
    clock.seek({ time: 1.5, fromInternal: true });
    expect(clock.getCurrentTime()).toBe(2);
    clock.play();
    expect(seeks).toEqual([2, 0]);
    expect(clock.getCurrentTime()).toBeLessThan(0.1);
  });

  it("runs without an end when the timeline is empty", () => {
    total = 0;
    const clock = makeClock();
    clock.play();
    vi.advanceTimersByTime(3000);
    expect(clock.getIsPlaying()).toBe(true);
    expect(clock.getCurrentTime()).toBeGreaterThan(2.9);
  });

  it("tells every mode change once, through one step", () => {
    const clock = makeClock();
    const changes: PlaybackModeChange[] = [];
    clock.onModeChange((c) => changes.push(c));
    clock.setScrubbing({ isScrubbing: true });
    clock.setScrubbing({ isScrubbing: false });
    clock.play();
    clock.setScrubbing({ isScrubbing: true });
    clock.pause();
    clock.pause();
    expect(changes.map((c) => `${c.previous}>${c.current}`)).toEqual([
      "paused>scrubbing",
      "scrubbing>paused",
      "paused>playing",
      "playing>scrubbing",
    ]);
  });

  it("refuses to play while blocked, and a block while playing pauses", () => {
    const clock = makeClock();
    clock.setPrimaryPlaybackBlockReason("Video playback is preparing. Wait for the video to finish loading.");
    clock.play();
    expect(clock.getIsPlaying()).toBe(false);
    clock.setPrimaryPlaybackBlockReason(null);
    clock.play();
    expect(clock.getIsPlaying()).toBe(true);
    clock.setPrimaryPlaybackBlockReason("Video playback is unavailable.");
    expect(clock.getIsPlaying()).toBe(false);
  });

  it("clamps seeks to the timeline", () => {
    const clock = makeClock();
    clock.seek({ time: 99 });
    expect(clock.getCurrentTime()).toBe(60);
    clock.seek({ time: -3 });
    expect(clock.getCurrentTime()).toBe(0);
    clock.seek({ time: Number.NaN });
    expect(clock.getCurrentTime()).toBe(0);
  });

  it("keeps the volume to restore on unmute", () => {
    const clock = makeClock();
    clock.setVolume({ volume: 0.4 });
    clock.mute();
    expect([clock.getVolume(), clock.isMuted()]).toEqual([0, true]);
    clock.toggleMute();
    expect([clock.getVolume(), clock.isMuted()]).toEqual([0.4, false]);
    clock.setVolume({ volume: 0 });
    expect(clock.isMuted()).toBe(true);
    clock.setVolume({ volume: 3 });
    expect(clock.getVolume()).toBe(1);
  });

  it("gives subtitles their own time: 10 s, 250 ms and 1.01 give 9.8475 s", () => {
    const clock = makeClock();
    clock.seek({ time: 10 });
    clock.setSubtitleOffsetMs(250);
    clock.setSubtitleScale(1.01);
    expect(clock.getSubtitleTime()).toBeCloseTo(9.8475, 10);
    clock.setSubtitleScale(1.5);
    expect(clock.getSubtitleScale()).toBe(1.02);
    clock.setSubtitleScale(0.5);
    expect(clock.getSubtitleScale()).toBe(0.98);
    clock.setSubtitleScale(-1);
    expect(clock.getSubtitleScale()).toBe(1);
    clock.setSubtitleOffsetMs(Number.NaN);
    expect(clock.getSubtitleOffsetMs()).toBe(0);
  });

  it("dispose stops the tick and drops every listener", () => {
    const clock = makeClock();
    const heard: string[] = [];
    clock.subscribe(() => heard.push("n"));
    clock.onSeek(() => heard.push("s"));
    clock.onModeChange(() => heard.push("m"));
    clock.play();
    clock.dispose();
    heard.length = 0;
    vi.advanceTimersByTime(100);
    clock.seek({ time: 3 });
    clock.play();
    expect(heard).toEqual([]);
  });
});

describe("time codes", () => {
  it.each<[number, TimeCodeFormat, number | undefined, string]>([
    [3725.5, "HH:MM:SS:CS", undefined, "01:02:05:50"],
    [3725.5, "MM:SS", undefined, "02:05"],
    [3725.5, "HH:MM:SS", undefined, "01:02:05"],
    [1 + 2 / 24, "HH:MM:SS:FF", 24, "00:00:01:02"],
    [0.29, "HH:MM:SS:CS", undefined, "00:00:00:29"],
    [0.58, "HH:MM:SS:CS", undefined, "00:00:00:58"],
    [1.16, "HH:MM:SS:FF", 25, "00:00:01:04"],
    [(29 * 1) / 30, "HH:MM:SS:FF", 30, "00:00:00:29"],
    [360000, "HH:MM:SS", undefined, "100:00:00"],
  ])("%s as %s at %s fps is %s", (t, format, fps, text) => {
    expect(formatTimeCode({ timeInSeconds: t, format, fps })).toBe(text);
  });

  it("needs a frame rate for frames", () => {
    expect(() => formatTimeCode({ timeInSeconds: 1, format: "HH:MM:SS:FF" })).toThrow("FPS is required for HH:MM:SS:FF format");
  });

  it("shows every frame-snapped time as its own frame", () => {
    for (const fps of [24, 25, 30, 50, 60]) {
      for (let frame = 0; frame < 600; frame++) {
        const time = snapTimeToFrame({ time: frame / fps, fps });
        const ff = Number(formatTimeCode({ timeInSeconds: time, format: "HH:MM:SS:FF", fps }).split(":")[3]);
        expect(ff).toBe(frame % fps);
        expect(Math.round(floorFrameTime(time, fps) * fps)).toBe(frame);
        expect(floorFrameTime(time, fps) * fps).toBeCloseTo(frame, 6);
      }
    }
    expect(Math.round(floorFrameTime(1.16, 25) * 25)).toBe(29);
  });

  it("round-trips a committed time code unchanged", () => {
    for (let cs = 0; cs < 300; cs++) {
      const t = parseTimeCode({ timeCode: formatTimeCode({ timeInSeconds: cs / 100 }) })!;
      expect(formatTimeCode({ timeInSeconds: t })).toBe(formatTimeCode({ timeInSeconds: cs / 100 }));
    }
  });

  it.each<[unknown, TimeCodeFormat, number | undefined, number | null]>([
    ["00:01:30:15", "HH:MM:SS:FF", 30, 90.5],
    ["00:60:00:00", "HH:MM:SS:CS", undefined, null],
    ["01:02:05:50", "HH:MM:SS:CS", undefined, 3725.5],
    [" 02:05 ", "MM:SS", undefined, 125],
    ["2x:05", "MM:SS", undefined, 125],
    ["ab:05", "MM:SS", undefined, null],
    ["00:00:59", "HH:MM:SS", undefined, 59],
    ["00:00:60", "HH:MM:SS", undefined, null],
    ["00:00:01:100", "HH:MM:SS:CS", undefined, null],
    ["00:00:01:30", "HH:MM:SS:FF", 30, null],
    ["00:00:-1:00", "HH:MM:SS:CS", undefined, null],
    ["00:01", "HH:MM:SS:CS", undefined, null],
    ["99:00:00:00", "HH:MM:SS:FF", 25, 356400],
    ["", "HH:MM:SS:CS", undefined, null],
    [42, "HH:MM:SS:CS", undefined, null],
  ])("parses %j as %s at %s fps to %s", (text, format, fps, expected) => {
    expect(parseTimeCode({ timeCode: text, format, fps })).toBe(expected);
  });

  it("snaps, clamps and finds bookmarks", () => {
    expect(snapTimeToFrame({ time: 1.02, fps: 0 })).toBe(1.02);
    expect(snapTimeToFrame({ time: 1.02, fps: 25 })).toBe(1.04);
    expect(clampSnapTime({ rawTime: 70, duration: 60, fps: 30 })).toBe(60);
    expect(clampSnapTime({ rawTime: -1, duration: 60, fps: 30 })).toBe(0);
    expect(isBookmarkedAt({ bookmarks: [1, 2.0005], frameTime: 2 })).toBe(true);
    expect(isBookmarkedAt({ bookmarks: [1, 2.0011], frameTime: 2 })).toBe(false);
  });
});
