import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AudioClipCollection } from "@/services/audio/audioClips";
import type { AudioSinkFactory, TimedAudioBuffer } from "./audioSinks";
import { DecodedAudioSink } from "./audioSinks";
import { AudioManager, type AudioClip, type AudioEnvironment } from "./AudioManager";
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";
import type { MediaAsset } from "./mediaRecord";
import { PlaybackManager } from "./PlaybackManager";
import type { AudioElement, TrackRecord, VideoElement } from "./projectRecord";

// ---- a fake audio engine on the fake clock ----

interface Started {
  when: number;
  offset: number;
  timestamp: number;
  source: { stopped: boolean; disconnected: boolean };
}

class FakeContext {
  state = "running";
  readonly destination = {};
  readonly started: Started[] = [];
  private readonly base = performance.now();
  get currentTime() {
    return (performance.now() - this.base) / 1000;
  }
  createGain() {
    return { gain: { value: 1 }, connect() {}, disconnect() {} };
  }
  createBufferSource() {
    const ctx = this;
    const node = {
      buffer: null as null | { duration: number; timestamp: number },
      stopped: false,
      disconnected: false,
      onended: null as null | (() => void),
      connect() {},
      disconnect() {
        node.disconnected = true;
      },
      start(when: number, offset = 0) {
        ctx.started.push({ when, offset, timestamp: node.buffer!.timestamp, source: node });
      },
      stop() {
        node.stopped = true;
      },
    };
    return node;
  }
  resume() {
    return Promise.resolve();
  }
  close() {
    return Promise.resolve();
  }
}

/** Buffers of 0.4 s from the one holding the start, each marked with its media time. */
function fakeSinks(opened: { key: string; starts: number[] }[]): AudioSinkFactory {
  return async (file) => {
    const entry = { key: file.name, starts: [] as number[] };
    opened.push(entry);
    return {
      input: { dispose() {} },
      sink: {
        async *buffers(start: number): AsyncGenerator<TimedAudioBuffer> {
          entry.starts.push(start);
          for (let t = Math.floor(start / 0.4) * 0.4; t < 120; t += 0.4) {
            yield { buffer: { duration: 0.4, timestamp: t } as unknown as AudioBuffer, timestamp: t };
          }
        },
      },
    };
  };
}

let total = 60;
let tracks: TrackRecord[] = [];
let assets: MediaAsset[] = [];

function makeMixer(createSink: AudioSinkFactory) {
  const timeline = Object.assign(new ChangeNotifier(), { getTracks: () => tracks, getTotalDuration: () => total });
  const media = Object.assign(new ChangeNotifier(), {
    getAssets: () => assets,
    relinked: new Set<(a: { mediaId: string }) => void>(),
    onAssetRelinked(cb: (a: { mediaId: string }) => void) {
      media.relinked.add(cb);
      return () => media.relinked.delete(cb);
    },
  });
  const editor = { timeline, media } as unknown as EditorCore & { media: typeof media };
  (editor as unknown as { playback: PlaybackManager }).playback = new PlaybackManager(editor);
  const context = new FakeContext();
  const env: AudioEnvironment = {
    createContext: () => context as unknown as AudioContext,
    createSink,
    setInterval: (cb, ms) => setInterval(cb, ms) as unknown as number,
    clearInterval: (id) => clearInterval(id),
    setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
  };
  const mixer = new AudioManager(editor, env);
  return { mixer, editor, context, media, playback: editor.playback };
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
  vi.useFakeTimers({
    toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"],
  });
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

  it("re-reads a relinked media item in the next run", async () => {
    let fail = true;
    const reads: string[] = [];
    const collection = new AudioClipCollection({
      fetchUrlBytes: async (url) => {
        reads.push(url);
        if (fail) throw new Error("gone");
        return new Uint8Array([1, 2, 3]).buffer;
      },
      fetchRemoteBytes: async () => new Uint8Array(),
      assetUrl: (p) => `asset:${p}`,
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { mixer, media } = makeMixer(fakeSinks([]));
    mixer.setClipCollector(collection.collector());
    assets = [asset("song", "audio")];
    tracks = [{ id: "a", name: "A", type: "audio", muted: false, elements: [audioElement("e1", "song")] }];
    const args = { tracks, mediaAssets: assets, excludeMediaIds: new Set<string>() };
    expect(await collection.collectAudioClips(args)).toEqual([]);
    expect(await collection.collectAudioClips(args)).toEqual([]);
    expect(reads).toHaveLength(1);
    fail = false;
    for (const cb of media.relinked) cb({ mediaId: "song" });
    const clips = await collection.collectAudioClips(args);
    expect(clips.map((c) => [c.id, c.sourceKey, c.file.size])).toEqual([["e1", "song", 3]]);
    expect(reads).toHaveLength(2);
  });
});

// ---- clip collection ----

const asset = (id: string, type: MediaAsset["type"], extra: Partial<MediaAsset> = {}): MediaAsset =>
  ({ id, name: `${id}.file`, type, sourcePath: `/m/${id}`, sourceStatus: "resolved", url: `asset:/m/${id}`, file: new File([], id), ...extra }) as MediaAsset;
const audioElement = (id: string, mediaId?: string, extra: Partial<AudioElement> = {}): AudioElement => ({
  id,
  name: id,
  type: "audio",
  sourceType: mediaId ? "upload" : "library",
  mediaId,
  sourceUrl: mediaId ? undefined : `https://library.example/${id}.mp3`,
  startTime: 0,
  duration: 5,
  trimStart: 0,
  trimEnd: 0,
  volume: 1,
  muted: false,
  ...extra,
});
const videoElement = (id: string, mediaId: string): VideoElement => ({
  id,
  name: id,
  type: "video",
  mediaId,
  startTime: 0,
  duration: 5,
  trimStart: 0,
  trimEnd: 0,
  muted: false,
  transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 },
  opacity: 1,
});

describe("clip collection", () => {
  const collectionWith = (library: string[] = []) =>
    new AudioClipCollection({
      fetchUrlBytes: async () => new Uint8Array([1]).buffer,
      fetchRemoteBytes: async (url) => {
        library.push(url);
        if (url.includes("broken")) throw "404";
        return new Uint8Array([9, 9]);
      },
      assetUrl: (p) => `asset:${p}`,
    });

  it("lists library clips first, leaves out the main video's media and silent videos, and marks mutes", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const library: string[] = [];
    const collection = collectionWith(library);
    const mediaAssets = [
      asset("main", "video"),
      asset("other", "video"),
      asset("silent", "video", { audioStreamCount: 0 }),
      asset("song", "audio"),
    ];
    const t: TrackRecord[] = [
      { id: "v", name: "Main", type: "video", isMain: true, muted: false, elements: [videoElement("m1", "main")] },
      { id: "v2", name: "B-roll", type: "video", isMain: false, muted: true, elements: [videoElement("m2", "main"), videoElement("o1", "other"), videoElement("s1", "silent")] },
      {
        id: "a",
        name: "Music",
        type: "audio",
        muted: false,
        elements: [audioElement("up", "song", { muted: true }), audioElement("lib"), audioElement("missing", "nope"), audioElement("broken")],
      },
    ];
    const clips = await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(clips.map((c) => [c.id, c.sourceKey, c.muted, c.file.name])).toEqual([
      ["lib", "lib", false, "lib.mp3"],
      ["o1", "other", true, "other.file"],
      ["up", "song", true, "song.file"],
    ]);
    // Library audio is asked for once per URL, failures included.
    await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(library).toEqual(["https://library.example/lib.mp3", "https://library.example/broken.mp3"]);
  });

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
