// The mixer: plays every sound of the timeline that the video player does not
// (audio clips, the sound of other videos) through the page's audio engine, decoded
// by the native side. Clips start up to 2 s ahead; each reader decodes at most about
// 1 s ahead of the audio clock; every 500 ms the audio clock anchors the editor clock.
import type { AudioSinkFactory, AudioSourceSink, DisposableInput, TimedAudioBuffer } from "./audioSinks";
import type { EditorCore } from "./EditorCore";
import type { MediaAsset } from "./mediaRecord";
import type { PlaybackMode } from "./PlaybackManager";
import { getMainTrack, type TrackRecord } from "./projectRecord";

export interface AudioClip {
  id: string;
  /** Clips with one key share one decoder: the media id, or the element id of library audio. */
  sourceKey: string;
  /** The local file the sound is decoded from. */
  path: string;
  startTime: number;
  duration: number;
  trimStart: number;
  trimEnd: number;
  muted: boolean;
}

export type AudioClipCollector = ((args: {
  tracks: readonly TrackRecord[];
  mediaAssets: readonly MediaAsset[];
  excludeMediaIds: ReadonlySet<string>;
}) => Promise<AudioClip[]> | AudioClip[]) & {
  /** Forgets what is cached for a media item (it was relinked). */
  invalidateMedia?: (mediaId: string) => void;
};

/** What the mixer needs of the page's audio engine. */
export interface AudioEnvironment {
  createContext(): AudioContext | null;
  createSink: AudioSinkFactory;
  setInterval(callback: () => void, ms: number): number;
  clearInterval(id: number): void;
  setTimeout(callback: () => void, ms: number): number;
}

const LOOKAHEAD_SECONDS = 2;
const SCHEDULE_INTERVAL_MS = 500;
const READ_AHEAD_SECONDS = 1;
const READ_AHEAD_CHECK_MS = 100;

function pageAudioContext(): AudioContext | null {
  const w = globalThis as unknown as { AudioContext?: typeof AudioContext; webkitAudioContext?: typeof AudioContext };
  const Ctor = w.AudioContext ?? w.webkitAudioContext;
  if (!Ctor) return null;
  try {
    return new Ctor();
  } catch {
    return null;
  }
}

const defaultEnvironment: AudioEnvironment = {
  createContext: pageAudioContext,
  createSink: async (path, context) => (await import("./audioSinks")).createAudioSink(path, context),
  setInterval: (cb, ms) => setInterval(cb, ms) as unknown as number,
  clearInterval: (id) => clearInterval(id),
  setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number,
};

export class AudioManager {
  private audioContext: AudioContext | null = null;
  private masterGain: GainNode | null = null;
  private playbackStartTime = 0;
  private playbackStartContextTime = 0;
  private scheduleTimer: number | null = null;
  readonly lookaheadSeconds = LOOKAHEAD_SECONDS;
  readonly scheduleIntervalMs = SCHEDULE_INTERVAL_MS;
  private clips: AudioClip[] = [];
  private sinks = new Map<string, Promise<AudioSourceSink | null>>();
  private inputs = new Map<string, DisposableInput>();
  /** Which making of a key's sink is current: one disposed meanwhile is dropped when it arrives. */
  private sinkTokens = new Map<string, object>();
  private activeClipIds = new Set<string>();
  private clipIterators = new Map<string, AsyncGenerator<TimedAudioBuffer, void, unknown>>();
  private queuedSources = new Set<AudioBufferSourceNode>();
  private playbackSessionId = 0;
  private lastMode: PlaybackMode;
  private lastVolume: number;
  private unsubscribers: (() => void)[] = [];
  private clipCollector: AudioClipCollector | null = null;

  constructor(
    readonly editor: EditorCore,
    private readonly env: AudioEnvironment = defaultEnvironment,
  ) {
    const playback = editor.playback;
    this.lastMode = playback.getMode();
    this.lastVolume = playback.getVolume();
    this.unsubscribers.push(
      playback.subscribe(() => this.onClockNotify()),
      playback.onSeek((time) => {
        if (playback.getIsPlaying()) void this.startPlayback({ time });
        else this.stopPlayback();
      }),
      editor.timeline.subscribe(() => this.onContentChanged()),
      editor.media.subscribe(() => this.onContentChanged()),
      editor.media.onAssetRelinked(({ mediaId }) => this.clipCollector?.invalidateMedia?.(mediaId)),
    );
  }

  private onClockNotify(): void {
    const playback = this.editor.playback;
    const volume = playback.getVolume();
    if (volume !== this.lastVolume) {
      this.lastVolume = volume;
      if (this.masterGain) this.masterGain.gain.value = volume;
    }
    const mode = playback.getMode();
    if (mode !== this.lastMode) {
      this.lastMode = mode;
      if (mode === "playing") void this.startPlayback({ time: playback.getCurrentTime() });
      else this.stopPlayback();
    }
  }

  private onContentChanged(): void {
    this.disposeSinks();
    if (this.editor.playback.getIsPlaying()) void this.startPlayback({ time: this.editor.playback.getCurrentTime() });
  }

  setClipCollector(collector: AudioClipCollector | null): void {
    this.clipCollector = collector;
  }

  private ensureContext(): AudioContext | null {
    if (this.audioContext) return this.audioContext;
    const context = this.env.createContext();
    if (!context) return null;
    this.audioContext = context;
    const gain = context.createGain();
    gain.gain.value = this.lastVolume;
    gain.connect(context.destination);
    this.masterGain = gain;
    return context;
  }

  async startPlayback({ time }: { time: number }): Promise<void> {
    const context = this.ensureContext();
    if (!context || !this.clipCollector) return;
    this.stopPlayback();
    const run = ++this.playbackSessionId;
    const editor = this.editor;
    if (!(editor.timeline.getTotalDuration() > 0)) return;
    if (context.state === "suspended") {
      try {
        await context.resume();
      } catch {
        // a context that cannot resume stays silent
      }
    }
    const tracks = editor.timeline.getTracks();
    const main = getMainTrack({ tracks });
    const excludeMediaIds = new Set(
      (main?.elements ?? []).filter((e) => e.type === "video").map((e) => (e as { mediaId: string }).mediaId),
    );
    let clips: AudioClip[];
    try {
      clips = await this.clipCollector({ tracks, mediaAssets: editor.media.getAssets(), excludeMediaIds });
    } catch (error) {
      console.warn("Failed to collect audio clips:", error);
      return;
    }
    if (!editor.playback.getIsPlaying() || run !== this.playbackSessionId) return;
    this.clips = clips;
    if (clips.length === 0) return;
    this.playbackStartTime = time;
    this.playbackStartContextTime = context.currentTime;
    this.scheduleUpcomingClips();
    this.scheduleTimer = this.env.setInterval(() => {
      if (!editor.playback.getIsPlaying()) {
        this.stopScheduleLoop();
        return;
      }
      this.scheduleUpcomingClips();
      editor.playback.anchorClock(this.getPlaybackTime());
    }, SCHEDULE_INTERVAL_MS);
  }

  private stopScheduleLoop(): void {
    if (this.scheduleTimer !== null) {
      this.env.clearInterval(this.scheduleTimer);
      this.scheduleTimer = null;
    }
  }

  stopPlayback(): void {
    this.stopScheduleLoop();
    for (const iterator of this.clipIterators.values()) iterator.return(undefined).catch(() => {});
    this.clipIterators.clear();
    for (const source of this.queuedSources) {
      try {
        source.stop();
      } catch {
        // already stopped: disconnected below anyway
      }
      source.disconnect();
    }
    this.queuedSources.clear();
    this.activeClipIds.clear();
  }

  scheduleUpcomingClips(): void {
    if (!this.editor.playback.getIsPlaying()) return;
    const now = this.getPlaybackTime();
    const horizon = now + LOOKAHEAD_SECONDS;
    const run = this.playbackSessionId;
    for (const clip of this.clips) {
      if (clip.muted || this.activeClipIds.has(clip.id)) continue;
      if (clip.startTime + clip.duration <= now || clip.startTime > horizon) continue;
      this.activeClipIds.add(clip.id);
      void this.readClip(clip, now, run);
    }
  }

  getPlaybackTime(): number {
    if (!this.audioContext) return this.playbackStartTime;
    return this.playbackStartTime + (this.audioContext.currentTime - this.playbackStartContextTime);
  }

  private sinkFor(clip: AudioClip): Promise<AudioSourceSink | null> {
    const existing = this.sinks.get(clip.sourceKey);
    if (existing) return existing;
    const context = this.audioContext;
    if (!context) return Promise.resolve(null);
    const key = clip.sourceKey;
    const token = {};
    this.sinkTokens.set(key, token);
    const made = (async () => {
      try {
        const created = await this.env.createSink(clip.path, context);
        if (!created) return null;
        if (this.sinkTokens.get(key) !== token) {
          // Disposed while it was being made.
          created.input.dispose();
          return null;
        }
        this.inputs.set(key, created.input);
        return created.sink;
      } catch (error) {
        console.warn("Failed to initialize audio sink:", error);
        if (this.sinkTokens.get(key) === token) {
          this.sinks.delete(key);
          this.sinkTokens.delete(key);
        }
        return null;
      }
    })();
    this.sinks.set(key, made);
    return made;
  }

  private stillRunning(run: number): boolean {
    return run === this.playbackSessionId && this.editor.playback.getIsPlaying();
  }

  private async readClip(clip: AudioClip, readerStart: number, run: number): Promise<void> {
    const sink = await this.sinkFor(clip);
    if (!sink || !this.stillRunning(run)) return;
    const from = Math.max(readerStart, clip.startTime);
    const mediaTimestamp = clip.trimStart + (from - clip.startTime);
    const iterator = sink.buffers(mediaTimestamp);
    this.clipIterators.set(clip.id, iterator);
    const clipEnd = clip.startTime + clip.duration;
    try {
      for await (const { buffer, timestamp } of iterator) {
        if (!this.stillRunning(run)) break;
        const timelineTime = clip.startTime + (timestamp - clip.trimStart);
        if (timelineTime >= clipEnd) break;
        this.queueBuffer(buffer, timelineTime);
        if (timelineTime - this.getPlaybackTime() >= READ_AHEAD_SECONDS) {
          await this.waitUntilNear(timelineTime, run);
          if (run !== this.playbackSessionId) break;
        }
      }
    } catch (error) {
      if (this.stillRunning(run)) console.warn("Failed to decode audio clip:", error);
    } finally {
      if (this.clipIterators.get(clip.id) === iterator) this.clipIterators.delete(clip.id);
    }
  }

  private waitUntilNear(timelineTime: number, run: number): Promise<void> {
    return new Promise((resolve) => {
      const check = () => {
        if (!this.stillRunning(run) || timelineTime - this.getPlaybackTime() < READ_AHEAD_SECONDS) resolve();
        else this.env.setTimeout(check, READ_AHEAD_CHECK_MS);
      };
      this.env.setTimeout(check, READ_AHEAD_CHECK_MS);
    });
  }

  private queueBuffer(buffer: AudioBuffer, timelineTime: number): void {
    const context = this.audioContext;
    if (!context) return;
    const when = this.playbackStartContextTime + (timelineTime - this.playbackStartTime);
    const now = context.currentTime;
    let offset = 0;
    if (when < now) {
      offset = now - when;
      if (offset >= buffer.duration) return;
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(this.masterGain ?? context.destination);
    if (offset > 0) source.start(now, offset);
    else source.start(when);
    this.queuedSources.add(source);
    source.onended = () => {
      this.queuedSources.delete(source);
      source.disconnect();
    };
  }

  disposeSinks(): void {
    for (const iterator of this.clipIterators.values()) iterator.return(undefined).catch(() => {});
    this.clipIterators.clear();
    for (const input of this.inputs.values()) {
      try {
        input.dispose();
      } catch {
        // already gone
      }
    }
    this.inputs.clear();
    this.sinks.clear();
    this.sinkTokens.clear();
    this.activeClipIds.clear();
  }

  dispose(): void {
    this.stopPlayback();
    for (const off of this.unsubscribers.splice(0)) off();
    this.disposeSinks();
    const context = this.audioContext;
    this.audioContext = null;
    this.masterGain = null;
    if (context) void context.close().catch(() => {});
  }
}
