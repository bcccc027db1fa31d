// The application's one player controller: every player call goes through one
// queue (one command at a time, in the order made), scrub seeks are coalesced,
// and the player is kept in step with the editor clock.
import { getMainTrack, type TrackRecord } from "@/core/projectRecord";
import type { PlaybackManager } from "@/core/PlaybackManager";
import { mpvLog, syncLog } from "@/lib/logger";
import { getVideoInfo } from "@/native/commands";
import type { CanonicalAudioMeta } from "@/native/types";
import { canonicalAudioMetaCache } from "./CanonicalAudioMetaCache";
import { MpvBridge, type FrameCanvas, type MpvEventHandlers } from "./MpvBridge";

export interface PlayerError {
  code: string;
  message: string;
}

export interface MpvFileLoadWaiter {
  promise: Promise<void>;
  resolve: () => void;
  cancel: () => void;
}

export const FILE_LOAD_TIMEOUT_MS = 10_000;
export const FILE_LOAD_TIMEOUT_MESSAGE = "mpv file load timeout";
/** Reports of the player this close to a still clock leave it alone. */
const STILL_REPORT_TOLERANCE_S = 1 / 24;
const SEEK_WHILE_PLAYING_RESTART_MS = 2000;
/**
 * How long a seek sent to the player is remembered: the player reports where each
 * seek landed, and a report that arrives after a newer seek (a burst of frame steps)
 * lands on an older target. Such an echo must not pull a still clock back.
 */
const SEEK_ECHO_WINDOW_MS = 5000;
const SCALE_DIFF_THRESHOLD_MS = 20;

export type CanonicalAudioMetaProvider = (key: { projectId: string; mediaId: string }) => Promise<CanonicalAudioMeta>;
/** The start time of a file's first video frame in the file's own time line, seconds. */
export type VideoStartTimeProvider = (filePath: string) => Promise<number>;

const probeVideoStartTime: VideoStartTimeProvider = (filePath) => getVideoInfo(filePath).then((info) => info.startTime ?? 0);

/**
 * Where the canonical audio's 0 falls on the clock, in ms: the clock counts from the
 * video's first frame and the canonical audio from the audio's first sample, both
 * start times in the file's own time line (the audio's from its sidecar, in ms).
 * Start times before the file's 0 count as 0, as the sidecar's does.
 */
export function subtitleOffsetMsFor({ audioStartMs, videoStartS }: { audioStartMs: number; videoStartS: number }): number {
  const audio = Number.isFinite(audioStartMs) ? Math.max(0, audioStartMs) : 0;
  const video = Number.isFinite(videoStartS) ? Math.max(0, videoStartS) * 1000 : 0;
  return audio - video;
}

/**
 * The scale from the clock's time onto the canonical audio's: the canonical duration
 * against the stretch of the player's time line that the audio can cover, from where
 * the canonical audio starts on the clock (`offsetMs`) to the end of the player's
 * duration (counted from the video's first frame, as its positions are). 1 while the
 * canonical audio is at most 20 ms longer; a shorter one is an audio stream that ends
 * before the picture, which the clock meets moment for moment.
 */
export function subtitleScaleFor({ canonicalMs, playerMs, offsetMs }: { canonicalMs: number; playerMs: number; offsetMs: number }): number {
  const covered = playerMs - offsetMs;
  return canonicalMs - covered > SCALE_DIFF_THRESHOLD_MS && covered > 0 ? canonicalMs / covered : 1;
}

export interface LoadPrimaryVideoArgs {
  filePath: string;
  projectId?: string;
  mediaId?: string;
  tracks?: readonly TrackRecord[];
  playback: PlaybackManager;
  isCancelled?: () => boolean;
}

export interface LoadedSession {
  ready: boolean;
  dispose: () => void;
}

export interface SeekAndRenderArgs {
  time: number;
  width: number;
  height: number;
  canvas: FrameCanvas;
  shouldPaint?: () => boolean;
  timeoutMs?: number;
  skipRestartWait?: boolean;
}

/** Any failure as {code, message}: the player's own errors pass through. */
export function normalizeError(error: unknown): PlayerError {
  if (typeof error === "string") return { code: "backend_error", message: error };
  if (error && typeof error === "object" && "code" in error && "message" in error) {
    const e = error as { code: unknown; message: unknown };
    return { code: String(e.code), message: String(e.message) };
  }
  if (error instanceof Error) return { code: "frontend_error", message: error.message };
  return { code: "unknown_error", message: String(error) };
}

const ignore = () => {};

export function createFileLoadWaiter(): MpvFileLoadWaiter {
  let settled = false;
  let fulfil!: () => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<void>((resolve, reject) => {
    fulfil = resolve;
    fail = reject;
  });
  // The loader awaits it; a time-out that fires before then is not an unhandled failure.
  promise.catch(ignore);
  const timer = setTimeout(() => {
    if (settled) return;
    settled = true;
    fail(new Error(FILE_LOAD_TIMEOUT_MESSAGE));
  }, FILE_LOAD_TIMEOUT_MS);
  const finish = () => {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    fulfil();
  };
  return { promise, resolve: finish, cancel: finish };
}

export class MpvController {
  private queue: Promise<unknown> = Promise.resolve();
  private syncing = false;
  private fromMpvSeek = false;
  private fileLoadWaiter: MpvFileLoadWaiter | null = null;
  private lastMpvVolume = -1;
  private activeSessionId = 0;
  private pendingSeekTime: number | null = null;
  private seekDrainPromise: Promise<void> | null = null;
  private needsPauseReanchor = false;
  /** Seeks of the clock made by the editor (not moves to the player's position), counted. */
  private clockSeeks = 0;
  /** `clockSeeks` when the clock last stopped playing. */
  private clockSeeksAtLeaving = 0;
  /** Where the last seek sent put the player, while it has not played since. */
  private standingAt: number | null = null;
  /** Ends the wait of a still frame's seek for its landing, once a newer request makes it moot. */
  private cutFrameWait: (() => void) | null = null;
  /** Targets of the seeks sent lately, with when they were sent (monotonic ms). */
  private recentSeeks: { time: number; at: number }[] = [];

  constructor(
    readonly player: MpvBridge = new MpvBridge(),
    private readonly canonicalAudioMetaProvider: CanonicalAudioMetaProvider = (key) => canonicalAudioMetaCache.get(key),
    private readonly videoStartTimeProvider: VideoStartTimeProvider = probeVideoStartTime,
  ) {}

  // ---- the queue ----

  private enqueue<T>(name: string, operation: () => Promise<T>): Promise<T> {
    const run = this.queue.then(operation, operation).catch((error: unknown) => {
      const normalized = normalizeError(error);
      mpvLog.warn(`${name} failed`, normalized);
      throw normalized;
    });
    this.queue = run.then(ignore, ignore);
    return run;
  }

  init(): Promise<void> {
    return this.enqueue("init", () => this.player.init());
  }
  destroy(): Promise<void> {
    return this.enqueue("destroy", () => this.player.destroy());
  }
  loadFile(path: string): Promise<void> {
    return this.enqueue("loadFile", () => {
      this.standingAt = null;
      return this.player.loadFile(path);
    });
  }
  play(): Promise<void> {
    return this.enqueue("play", () => {
      this.standingAt = null;
      return this.player.play();
    });
  }
  pause(): Promise<void> {
    return this.enqueue("pause", () => this.player.pause());
  }
  seek(time: number): Promise<void> {
    return this.enqueue("seek", () => this.sendSeek(time));
  }
  stop(): Promise<void> {
    return this.enqueue("stop", () => this.player.stop());
  }
  setVolume(volume: number): Promise<void> {
    return this.enqueue("setVolume", () => this.player.setVolume(volume));
  }
  getTimePos(): Promise<number> {
    return this.enqueue("getTimePos", () => this.player.getTimePos());
  }
  renderToCanvas(width: number, height: number, canvas: FrameCanvas, shouldPaint?: () => boolean): Promise<boolean> {
    return this.enqueue("renderToCanvas", () => this.player.renderToCanvas(width, height, canvas, shouldPaint));
  }

  // ---- seeking ----

  /** Seeks to the newest of a burst of times: one player seek per completed seek. */
  scheduleSeek(time: number): Promise<void> {
    this.clockSeeks += 1;
    this.supersedeFrameWait();
    this.pendingSeekTime = time;
    if (this.seekDrainPromise) return this.seekDrainPromise;
    const drain = this.enqueue("scheduleSeek", async () => {
      while (this.pendingSeekTime !== null) {
        const next = this.pendingSeekTime;
        this.pendingSeekTime = null;
        await this.sendSeek(next);
      }
    });
    this.seekDrainPromise = drain;
    const forget = () => {
      if (this.seekDrainPromise === drain) this.seekDrainPromise = null;
    };
    drain.then(forget, forget);
    return drain;
  }

  async seekAndRenderFrame({
    time,
    width,
    height,
    canvas,
    shouldPaint,
    timeoutMs = 800,
    skipRestartWait = false,
  }: SeekAndRenderArgs): Promise<boolean> {
    if (skipRestartWait) {
      await this.scheduleSeek(time).catch(ignore);
      if (shouldPaint && !shouldPaint()) return false;
      return this.player.renderToCanvas(width, height, canvas, shouldPaint);
    }
    return this.enqueue("seekAndRenderFrame", async () => {
      // The player hands its frame of the target over before it reports the seek done,
      // and on a busy machine it may wait for that frame to be taken first: the render
      // follows whichever comes first. A frame that comes later still is painted
      // by the "mpv:render-update" that announces it.
      // A frame that is no longer wanted by the time its turn comes is not sought.
      if (shouldPaint && !shouldPaint()) return false;
      const restarted = this.player.waitForPlaybackRestart(timeoutMs, { orFrame: true });
      await this.sendSeek(time);
      await Promise.race([restarted, new Promise<void>((cut) => (this.cutFrameWait = cut))]);
      this.cutFrameWait = null;
      if (shouldPaint && !shouldPaint()) return false;
      return this.player.renderToCanvas(width, height, canvas, shouldPaint);
    });
  }

  /** A newer seek or play is waiting behind a still frame: its wait for the landing ends now. */
  private supersedeFrameWait(): void {
    const cut = this.cutFrameWait;
    this.cutFrameWait = null;
    cut?.();
  }

  /** Every seek of the player goes out here, so that its landing report is known for what it is. */
  private sendSeek(time: number): Promise<void> {
    this.standingAt = time;
    const now = performance.now();
    this.recentSeeks = this.recentSeeks.filter((s) => now - s.at < SEEK_ECHO_WINDOW_MS);
    this.recentSeeks.push({ time, at: now });
    return this.player.seek(time);
  }

  /** Whether a position the player reports is where one of the seeks sent lately landed. */
  private isEchoOfRecentSeek(seconds: number): boolean {
    const now = performance.now();
    return this.recentSeeks.some((s) => now - s.at < SEEK_ECHO_WINDOW_MS && Math.abs(s.time - seconds) <= STILL_REPORT_TOLERANCE_S);
  }

  // ---- loading ----

  async loadPrimaryVideo({
    filePath,
    projectId,
    mediaId,
    tracks = [],
    playback,
    isCancelled,
  }: LoadPrimaryVideoArgs): Promise<LoadedSession> {
    const session = ++this.activeSessionId;
    let unsubscribe: (() => void) | null = null;
    let canonicalDurationMs: number | null = null;
    let playerDurationMs: number | null = null;
    let logged = false;

    const isCurrent = () => session === this.activeSessionId;
    const dispose = () => {
      if (!isCurrent()) return;
      unsubscribe?.();
      unsubscribe = null;
      this.fileLoadWaiter?.cancel();
      this.fileLoadWaiter = null;
      this.syncing = false;
      this.fromMpvSeek = false;
      this.needsPauseReanchor = false;
      this.lastMpvVolume = -1;
      playback.setSubtitleOffsetMs(0);
      playback.setSubtitleScale(1);
      this.destroy().catch(ignore);
    };
    const abandoned = () => !isCurrent() || isCancelled?.() === true;
    const dropped = (): LoadedSession => {
      dispose();
      return { ready: false, dispose };
    };

    const recomputeScale = () => {
      if (canonicalDurationMs === null || playerDurationMs === null) return;
      const offsetMs = playback.getSubtitleOffsetMs();
      const diff = canonicalDurationMs - (playerDurationMs - offsetMs);
      const scale = subtitleScaleFor({ canonicalMs: canonicalDurationMs, playerMs: playerDurationMs, offsetMs });
      playback.setSubtitleScale(scale);
      if (!logged) {
        logged = true;
        syncLog.info(
          `wav=${(canonicalDurationMs / 1000).toFixed(3)}s mpv=${(playerDurationMs / 1000).toFixed(3)}s ` +
            `diff=${diff.toFixed(1)}ms offset=${playback.getSubtitleOffsetMs().toFixed(1)}ms scale=${scale.toFixed(6)}`,
        );
      }
    };

    try {
      await this.init();
      if (abandoned()) return dropped();

      const waiter = createFileLoadWaiter();
      this.fileLoadWaiter = waiter;
      // Until the player has been sent to the clock's time, its reports are those of
      // the fresh file (0) and must not pull back a seek made meanwhile.
      let settling = true;
      const handlers: MpvEventHandlers = {
        onTimePos: (seconds) => {
          if (this.syncing || settling || !isCurrent()) return;
          if (playback.getIsPlaying()) {
            playback.anchorClock(seconds);
            return;
          }
          if (Math.abs(seconds - playback.getCurrentTime()) <= STILL_REPORT_TOLERANCE_S) return;
          // The landing of an older seek of a burst: the newest one is still on its way.
          if (this.isEchoOfRecentSeek(seconds)) return;
          this.fromMpvSeek = true;
          try {
            playback.seek({ time: seconds, fromInternal: true });
          } finally {
            this.fromMpvSeek = false;
          }
        },
        onPlaybackRestart: () => {
          this.syncing = false;
        },
        onFileLoaded: () => {
          if (this.fileLoadWaiter === waiter) {
            waiter.resolve();
            this.fileLoadWaiter = null;
          }
        },
        onEndFile: (reason) => {
          if (reason === "eof" && isCurrent()) playback.pause();
        },
        onDuration: (seconds) => {
          if (!isCurrent()) return;
          playerDurationMs = seconds * 1000;
          recomputeScale();
        },
      };
      unsubscribe = this.player.subscribe(handlers);
      if (abandoned()) return dropped();

      try {
        await this.loadFile(filePath);
        await waiter.promise;
      } catch (error) {
        waiter.cancel();
        if (this.fileLoadWaiter === waiter) this.fileLoadWaiter = null;
        throw error;
      }
      if (abandoned()) return dropped();

      await this.pause();
      await this.syncVolume({ playback, tracks });
      playback.setSubtitleOffsetMs(0);
      playback.setSubtitleScale(1);
      if (projectId && mediaId) {
        // The video's start is probed beside it; a probe that fails counts the video
        // from the file's 0.
        const videoStart = this.videoStartTimeProvider(filePath).catch(() => 0);
        this.canonicalAudioMetaProvider({ projectId, mediaId }).then(
          async (meta) => {
            const videoStartS = await videoStart;
            if (!isCurrent()) return;
            canonicalDurationMs = meta.durationMs;
            playback.setSubtitleOffsetMs(subtitleOffsetMsFor({ audioStartMs: meta.syncOffsetMs, videoStartS }));
            recomputeScale();
          },
          ignore,
        );
      }
      if (playback.getCurrentTime() > 0) await this.seek(playback.getCurrentTime());
      settling = false;
      if (abandoned()) return dropped();
      return { ready: true, dispose };
    } catch (error) {
      dispose();
      throw normalizeError(error);
    }
  }

  // ---- keeping the player in step ----

  handleLeavingPlayback(): void {
    this.syncing = true;
    this.needsPauseReanchor = true;
    this.clockSeeksAtLeaving = this.clockSeeks;
  }

  async syncPlayState({ isPlaying, playback }: { isPlaying: boolean; playback: PlaybackManager }): Promise<void> {
    if (isPlaying) {
      this.syncing = true;
      // The clock waits for the player to report where it plays from, so that the
      // time shown does not run ahead of the picture while the player gets there.
      playback.awaitExternalTime();
      this.supersedeFrameWait();
      const time = playback.getCurrentTime();
      // Not sent again when the player was last sought there (within a frame) and has
      // not played since: its reports from then on are of that place (the landing, when
      // it has not landed yet), and no restart would come to end `syncing`.
      await this.enqueue("seek", async () => {
        if (this.standingAt === null || Math.abs(this.standingAt - time) > STILL_REPORT_TOLERANCE_S) await this.sendSeek(time);
        else this.syncing = false;
      });
      await this.play();
      return;
    }
    try {
      await this.pause();
    } catch (error) {
      if (!this.needsPauseReanchor) this.syncing = false;
      throw error;
    }
    if (!this.needsPauseReanchor) {
      this.syncing = false;
      return;
    }
    this.needsPauseReanchor = false;
    const sought = () => this.clockSeeks !== this.clockSeeksAtLeaving || playback.getIsPlaying();
    try {
      if (sought()) return;
      const time = await this.getTimePos();
      // A seek made since playing stopped is where the clock stays (and where playing
      // starts next), whatever the player still reports of the place it stopped at.
      if (sought()) return;
      this.fromMpvSeek = true;
      playback.seek({ time, fromInternal: true });
    } finally {
      this.fromMpvSeek = false;
      this.syncing = false;
    }
  }

  async syncSeek({ playback }: { playback: PlaybackManager }): Promise<void> {
    if (this.fromMpvSeek) return;
    this.clockSeeks += 1;
    this.supersedeFrameWait();
    this.syncing = true;
    if (playback.getIsPlaying()) {
      await this.pause();
      const restarted = this.player.waitForPlaybackRestart(SEEK_WHILE_PLAYING_RESTART_MS);
      await this.seek(playback.getCurrentTime());
      await restarted;
      // `syncing` is cleared by the next "mpv:playback-restart".
      await this.play();
      return;
    }
    try {
      await this.seek(playback.getCurrentTime());
    } finally {
      this.syncing = false;
    }
  }

  async syncVolume({ playback, tracks }: { playback: PlaybackManager; tracks: readonly TrackRecord[] }): Promise<void> {
    const mainMuted = getMainTrack({ tracks })?.muted === true;
    const value = playback.isMuted() || mainMuted ? 0 : playback.getVolume() * 100;
    if (value === this.lastMpvVolume) return;
    this.lastMpvVolume = value;
    try {
      await this.setVolume(value);
    } catch (error) {
      // Not sent: the next sync tries again.
      if (this.lastMpvVolume === value) this.lastMpvVolume = -1;
      throw error;
    }
  }

  normalizeError(error: unknown): PlayerError {
    return normalizeError(error);
  }

  errorMessage(error: unknown): string {
    return normalizeError(error).message;
  }

  createFileLoadWaiter(): MpvFileLoadWaiter {
    return createFileLoadWaiter();
  }

  // ---- not queued ----

  subscribe(handlers: MpvEventHandlers): () => void {
    return this.player.subscribe(handlers);
  }
  onRenderUpdate(callback: () => void): () => void {
    return this.player.onRenderUpdate(callback);
  }
  waitForPlaybackRestart(timeoutMs: number): Promise<void> {
    return this.player.waitForPlaybackRestart(timeoutMs);
  }
}

let shared: MpvController | null = null;

/** The application's one player controller. */
export function getMpvController(): MpvController {
  shared ??= new MpvController();
  return shared;
}
