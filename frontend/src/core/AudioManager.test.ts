import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeContext, fakeSinks, makeMixer as makeFakeMixer, useFakeAudioClock, videoElement } from "@/test/fakeAudioEngine";
import type { AudioSinkFactory, DecodeRange } from "./audioSinks";
import { NativeAudioSink, parseDecodedAudioRange, RANGE_SECONDS } from "./audioSinks";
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
  path: id,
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

/**
 * A stand-in for decode_audio_range over a file whose sample at media time t is t
 * itself (a ramp), `length` seconds long, answered in the native layout.
 */
function rampFile(length: number, calls: { start: number; end: number }[] = []): DecodeRange {
  return async (_path, startTime, endTime, sampleRate) => {
    calls.push({ start: startTime, end: endTime });
    const first = Math.round(Math.max(0, startTime) * sampleRate);
    const last = Math.min(Math.round(endTime * sampleRate), Math.round(length * sampleRate));
    const frames = Math.max(0, last - first);
    const bytes = new Uint8Array(24 + 2 * frames * 4);
    const view = new DataView(bytes.buffer);
    view.setUint32(0, sampleRate, true);
    view.setUint32(4, 2, true);
    view.setUint32(8, frames, true);
    view.setUint32(12, last >= Math.round(length * sampleRate) ? 1 : 0, true);
    view.setFloat64(16, frames > 0 ? first / sampleRate : endTime, true);
    const samples = new Float32Array(bytes.buffer, 24, 2 * frames);
    for (let i = 0; i < frames; i++) {
      samples[i] = (first + i) / sampleRate;
      samples[frames + i] = -(first + i) / sampleRate;
    }
    return bytes;
  };
}

describe("natively decoded audio", () => {
  it("reads the answer's header and planar channels, and refuses a cut-off answer", async () => {
    const answer = await rampFile(10)("/a", 2, 2.001, 8000);
    const range = parseDecodedAudioRange(answer);
    expect([range.sampleRate, range.channels, range.frames, range.ended, range.startTime]).toEqual([8000, 2, 8, false, 2]);
    expect(range.channel(0)[1]).toBeCloseTo(2 + 1 / 8000, 6);
    expect(range.channel(1)[1]).toBeCloseTo(-(2 + 1 / 8000), 6);
    // An unaligned view of the same bytes reads the same.
    const shifted = new Uint8Array(answer.byteLength + 1);
    shifted.set(answer, 1);
    expect(parseDecodedAudioRange(shifted.subarray(1)).channel(0)).toEqual(range.channel(0));
    expect(() => parseDecodedAudioRange(answer.subarray(0, answer.byteLength - 4))).toThrow(/does not hold/);
    expect(() => parseDecodedAudioRange(new Uint8Array(10))).toThrow(/too short/);
  });

  it("asks for consecutive ranges from the start until the stream ends", async () => {
    const calls: { start: number; end: number }[] = [];
    const context = new FakeContext() as unknown as BaseAudioContext;
    const sink = new NativeAudioSink("/a", context, rampFile(1.2, calls));
    const got: [number, number][] = [];
    for await (const { buffer, timestamp } of sink.buffers(0.1)) got.push([timestamp, buffer.length]);
    expect(got.map(([t]) => t)).toEqual([0.1, 0.1 + RANGE_SECONDS, 0.1 + 2 * RANGE_SECONDS]);
    expect(got.map(([, n]) => n)).toEqual([24000, 24000, 4800]);
    // Each range starts where the one before ended; nothing after the end.
    expect(calls.map((c) => c.start)).toEqual([0.1, 0.6, 1.1]);
  });
});

describe("the mixer over natively decoded audio", () => {
  it("starts a mid-clip seek's sound at the matching media time, in step with the clock", async () => {
    const calls: { start: number; end: number }[] = [];
    const ramp = rampFile(60, calls);
    const { mixer, playback, context } = makeMixer(async (path, ctx) => ({ sink: new NativeAudioSink(path, ctx, ramp), input: { dispose() {} } }));
    // The clip shows media 3 s on at timeline 10 s.
    mixer.setClipCollector(() => [clip("song", { startTime: 10, duration: 20, trimStart: 3 })]);
    playback.seek({ time: 15 });
    playback.play();
    await vi.advanceTimersByTimeAsync(10);
    // Timeline 15 s is 8 s into the file.
    expect(calls[0]!.start).toBeCloseTo(8, 9);
    const first = context.started[0]!;
    expect(first.buffer.channels[0]![0]).toBeCloseTo(8, 4);
    expect(first.when - context.currentTime).toBeLessThan(0.02);
    // Play on for a while: every buffer starts on the audio clock where its first
    // sample's media time belongs on the timeline.
    await vi.advanceTimersByTimeAsync(3000);
    expect(context.started.length).toBeGreaterThan(6);
    for (const s of context.started) {
      const media = s.buffer.channels[0]![Math.round(s.offset * s.buffer.sampleRate)]!;
      const timeline = 10 + (media - 3);
      // The timeline time at which this sample sounds, by the mixer's own clock.
      expect(mixer.getPlaybackTime() - (context.currentTime - s.when) - timeline).toBeCloseTo(0, 3);
    }
    // Buffers follow one another without a gap or an overlap.
    const starts = context.started.map((s) => s.buffer.channels[0]![0]!);
    starts.slice(1).forEach((t, i) => expect(t - starts[i]!).toBeCloseTo(RANGE_SECONDS, 4));
    // Reading stays about 1 s ahead of the clock.
    const lastMedia = starts.at(-1)!;
    expect(10 + (lastMedia - 3) - mixer.getPlaybackTime()).toBeLessThan(1 + RANGE_SECONDS);
  });
});
