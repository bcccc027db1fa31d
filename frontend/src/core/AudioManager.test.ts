import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeSinks, makeMixer as makeFakeMixer, useFakeAudioClock, videoElement } from "@/test/fakeAudioEngine";
import type { AudioSinkFactory } from "./audioSinks";
import { DecodedAudioSink } from "./audioSinks";
import type { AudioClip } from "./AudioManager";
import type { MediaAsset } from "./mediaRecord";
import type { TrackRecord } from "./projectRecord";

let total = 60;
let tracks: TrackRecord[] = [];
let assets: MediaAsset[] = [];

function makeMixer(createSink: AudioSinkFactory) {
  return makeFakeMixer(createSink, { tracks: () => tracks, assets: () => assets, total: () => total });
}

const clip = (id: string, extra: Partial<AudioClip> = {}): AudioClip => ({
  id,
  sourceKey: id,
  file: new File([], id),
  startTime: 10,
  duration: 20,
  trimStart: 3,
  trimEnd: 0,
  muted: false,
  ...extra,
});

beforeEach(() => {
  total = 60;
  tracks = [];
  assets = [];
  useFakeAudioClock();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the mixer", () => {
  it("starts a mid-clip seek at the matching media time, the partly due buffer with an offset", async () => {
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback, context } = makeMixer(fakeSinks(opened));
    mixer.setClipCollector(() => [clip("music")]);
    playback.seek({ time: 15 });
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    // 15 s on the timeline is 3 + 5 = 8 s into the file.
    expect(opened.map((o) => o.starts)).toEqual([[8]]);
    const first = context.started[0]!;
    // The first buffer (media 8.0 s = timeline 15.0 s) starts at once.
    expect(first.timestamp).toBeCloseTo(8, 6);
    expect(first.offset).toBeGreaterThanOrEqual(0);
    expect(first.offset).toBeLessThan(0.02);
    // Read ahead until a buffer lies 1 s ahead: nothing starts later than 1 s plus one buffer.
    const last = context.started.at(-1)!;
    expect(last.when - context.currentTime).toBeGreaterThanOrEqual(1);
    expect(last.when - context.currentTime).toBeLessThan(1.4);
  });

  it("gives a buffer that is partly due an offset into it", async () => {
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback, context } = makeMixer(fakeSinks(opened));
    mixer.setClipCollector(() => [clip("music", { trimStart: 3.1 })]);
    playback.seek({ time: 15 });
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    // Media 8.1 s lies in the buffer from 8.0 s (timeline 14.9 s): 0.1 s of it has passed.
    const first = context.started[0]!;
    expect(first.timestamp).toBeCloseTo(8, 6);
    expect(first.offset).toBeGreaterThan(0.09);
    expect(first.offset).toBeLessThan(0.12);
  });

  it("collects muted clips but never schedules them, and starts clips within 2 s", async () => {
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback } = makeMixer(fakeSinks(opened));
    mixer.setClipCollector(() => [clip("muted", { muted: true, startTime: 0 }), clip("later", { startTime: 3, sourceKey: "later" })]);
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    expect(opened).toEqual([]);
    await vi.advanceTimersByTimeAsync(1100);
    expect(opened.map((o) => o.key)).toEqual(["later"]);
  });

  it("stops every queued source on pause and starts a new run on a seek while playing", async () => {
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback, context } = makeMixer(fakeSinks(opened));
    mixer.setClipCollector(() => [clip("music", { startTime: 0, trimStart: 0 })]);
    playback.play();
    await vi.advanceTimersByTimeAsync(100);
    expect(context.started.length).toBeGreaterThan(0);
    playback.seek({ time: 12 });
    await vi.advanceTimersByTimeAsync(10);
    // One sink per source, a new buffer sequence per run.
    expect(opened.map((o) => o.starts)).toEqual([[0, 12]]);
    playback.pause();
    expect(context.started.every((s) => s.source.disconnected)).toBe(true);
  });

  it("anchors the editor clock to the audio clock every 500 ms", async () => {
    const { mixer, playback } = makeMixer(fakeSinks([]));
    mixer.setClipCollector(() => [clip("music", { startTime: 0 })]);
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    const anchor = vi.spyOn(playback, "anchorClock");
    await vi.advanceTimersByTimeAsync(1000);
    expect(anchor).toHaveBeenCalledTimes(2);
    expect(anchor.mock.calls[1]![0]).toBeCloseTo(mixer.getPlaybackTime(), 1);
  });

  it("hands the collector the main track's video media as excluded, and plays what it returns", async () => {
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback } = makeMixer(fakeSinks(opened));
    tracks = [
      { id: "v", name: "Main", type: "video", isMain: true, muted: false, elements: [videoElement("m1", "main-media")] },
      { id: "v2", name: "Other", type: "video", isMain: false, muted: false, elements: [videoElement("o1", "other-media")] },
    ];
    const collector = vi.fn(() => [clip("other-media", { startTime: 0 })]);
    mixer.setClipCollector(collector);
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    expect([...(collector.mock.calls[0] as unknown as [{ excludeMediaIds: Set<string> }])[0].excludeMediaIds]).toEqual(["main-media"]);
    expect(opened.map((o) => o.key)).toEqual(["other-media"]);
  });

  it("does nothing for an empty timeline", async () => {
    total = 0;
    const opened: { key: string; starts: number[] }[] = [];
    const { mixer, playback } = makeMixer(fakeSinks(opened));
    const collector = vi.fn(() => [clip("music")]);
    mixer.setClipCollector(collector);
    playback.play();
    await vi.advanceTimersByTimeAsync(600);
    expect(collector).not.toHaveBeenCalled();
  });
});

describe("decoded audio", () => {
  it("slices a decoded file from the buffer holding the start", async () => {
    const decoded = {
      sampleRate: 10,
      length: 35,
      numberOfChannels: 1,
      getChannelData: () => Float32Array.from({ length: 35 }, (_, i) => i),
    } as unknown as AudioBuffer;
    const made: number[][] = [];
    const ctx = {
      createBuffer: (_c: number, frames: number) => {
        const data: number[] = [];
        made.push(data);
        return { length: frames, copyToChannel: (src: Float32Array) => data.push(...src) } as unknown as AudioBuffer;
      },
    };
    const out: number[] = [];
    for await (const b of new DecodedAudioSink(decoded, ctx).buffers(1.5)) out.push(b.timestamp);
    expect(out).toEqual([1, 2, 3]);
    expect(made.map((m) => [m[0], m.length])).toEqual([
      [10, 10],
      [20, 10],
      [30, 5],
    ]);
  });
});
