// A fake of the page's audio engine on the fake clock, and a mixer over a stand-in
// editor, for the mixer's tests and the clip collection's.
import { vi } from "vitest";
import type { AudioEnvironment } from "@/core/AudioManager";
import { AudioManager } from "@/core/AudioManager";
import type { AudioSinkFactory, TimedAudioBuffer } from "@/core/audioSinks";
import { ChangeNotifier } from "@/core/ChangeNotifier";
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { PlaybackManager } from "@/core/PlaybackManager";
import type { AudioElement, TrackRecord, VideoElement } from "@/core/projectRecord";

/** Fake timers for the clocks the mixer reads: frames, performance.now, timers and Date. */
export function useFakeAudioClock(): void {
  vi.useFakeTimers({
    toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"],
  });
}

interface Started {
  when: number;
  offset: number;
  timestamp: number;
  buffer: FakeBuffer;
  source: { stopped: boolean; disconnected: boolean };
}

/** What createBuffer makes: the copied channels kept for a look. */
export interface FakeBuffer {
  duration: number;
  length: number;
  sampleRate: number;
  numberOfChannels: number;
  timestamp: number;
  channels: Float32Array[];
  copyToChannel(source: Float32Array, channel: number): void;
}

export class FakeContext {
  state = "running";
  readonly sampleRate = 48000;
  readonly destination = {};
  readonly started: Started[] = [];
  private readonly base = performance.now();
  get currentTime() {
    return (performance.now() - this.base) / 1000;
  }
  createBuffer(numberOfChannels: number, length: number, sampleRate: number): FakeBuffer {
    const channels: Float32Array[] = [];
    return {
      duration: length / sampleRate,
      length,
      sampleRate,
      numberOfChannels,
      timestamp: NaN,
      channels,
      copyToChannel(source, channel) {
        channels[channel] = Float32Array.from(source);
      },
    };
  }
  createGain() {
    return { gain: { value: 1 }, connect() {}, disconnect() {} };
  }
  createBufferSource() {
    const ctx = this;
    const node = {
      buffer: null as null | FakeBuffer,
      stopped: false,
      disconnected: false,
      onended: null as null | (() => void),
      connect() {},
      disconnect() {
        node.disconnected = true;
      },
      start(when: number, offset = 0) {
        ctx.started.push({ when, offset, timestamp: node.buffer!.timestamp, buffer: node.buffer!, source: node });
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
export function fakeSinks(opened: { key: string; starts: number[] }[]): AudioSinkFactory {
  return async (path) => {
    const entry = { key: path, starts: [] as number[] };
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

/** What the stand-in editor shows the mixer, read on each call. */
export interface MixerScene {
  tracks(): TrackRecord[];
  assets(): MediaAsset[];
  total(): number;
}

export function makeMixer(createSink: AudioSinkFactory, scene: MixerScene) {
  const timeline = Object.assign(new ChangeNotifier(), { getTracks: () => scene.tracks(), getTotalDuration: () => scene.total() });
  const media = Object.assign(new ChangeNotifier(), {
    getAssets: () => scene.assets(),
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

// ---- timeline items ----

export const asset = (id: string, type: MediaAsset["type"], extra: Partial<MediaAsset> = {}): MediaAsset =>
  ({ id, name: `${id}.file`, type, sourcePath: `/m/${id}`, sourceStatus: "resolved", url: `asset:/m/${id}`, file: new File([], id), ...extra }) as MediaAsset;
export const audioElement = (id: string, mediaId?: string, extra: Partial<AudioElement> = {}): AudioElement => ({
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
export const videoElement = (id: string, mediaId: string): VideoElement => ({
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
