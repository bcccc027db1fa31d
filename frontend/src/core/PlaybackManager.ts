// The editor's one clock. It runs on the page's monotonic clock, one tick per
// animation frame, and is pulled into line by the video player's position reports
// and the audio mixer (`anchorClock`). Every view of time reads it; every control
// writes it.
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";

export type PlaybackMode = "paused" | "playing" | "scrubbing";

export interface PlaybackModeChange {
  previous: PlaybackMode;
  current: PlaybackMode;
  time: number;
}

export type SeekListener = (time: number) => void;
export type ModeChangeListener = (change: PlaybackModeChange) => void;

/** A correction larger than this snaps the clock instead of being absorbed. */
export const SNAP_THRESHOLD_SECONDS = 0.5;
/** How long a user seek while playing waits for the player to confirm the position. */
export const EXTERNAL_REANCHOR_TIMEOUT_MS = 5000;
/** The share of the remaining drift absorbed per tick. */
export const DRIFT_CORRECTION_RATE = 0.05;
/** Drift at or below this is left alone. */
export const DRIFT_EPSILON_SECONDS = 0.001;
export const MIN_SUBTITLE_SCALE = 0.98;
export const MAX_SUBTITLE_SCALE = 1.02;

/**
 * How the clock's time line lies on the canonical audio's, against which cues are
 * timed: `offsetMs` is where the canonical audio's 0 (its first sample) falls on the
 * clock, whose 0 is the video's first frame (the audio's start time in the file less
 * the video's, negative when the audio starts first), and `scale` stretches the
 * clock's time from there onto the audio's.
 */
export interface SubtitleTimeline {
  offsetMs: number;
  scale: number;
}

/** The time in the canonical audio of the moment that the clock shows at `clockTime`. */
export function subtitleTimeAt(clockTime: number, { offsetMs, scale }: SubtitleTimeline): number {
  return (clockTime - offsetMs / 1000) * scale;
}

/**
 * The earliest clock time whose subtitle time has reached `subtitleTime`: the
 * inverse of `subtitleTimeAt`, taken up past the rounding of the way back, so that a
 * cue sought to by its start is visible at the time sought.
 */
export function clockTimeReaching(subtitleTime: number, timeline: SubtitleTimeline): number {
  const offset = timeline.offsetMs / 1000;
  let t = subtitleTime / timeline.scale + offset;
  // A step of the size of the terms' last digits, doubled until it is enough.
  let step = Math.max(Math.abs(t), Math.abs(offset), Math.abs(subtitleTime), 1e-300) * Number.EPSILON;
  for (let i = 0; i < 64 && subtitleTimeAt(t, timeline) < subtitleTime; i++, step *= 2) t += step;
  return t;
}

/**
 * Where the clock goes to show a cue from its start: the moment its start is
 * reached, which lies in the first frame at which it is visible (a time inside a
 * frame shows that frame), or the clock's start when the cue begins before it.
 */
export function cueSeekTarget(cue: { startTime: number }, timeline: SubtitleTimeline): number {
  return Math.max(0, clockTimeReaching(cue.startTime, timeline));
}

// Looked up at call time, so tests can put fake frames and a fake clock in place.
const now = () => performance.now();
const requestFrame = (cb: FrameRequestCallback) => requestAnimationFrame(cb);
const cancelFrame = (id: number) => cancelAnimationFrame(id);

export class PlaybackManager extends ChangeNotifier {
  private mode: PlaybackMode = "paused";
  private isScrubbing = false;
  private isEnded = false;
  private currentTime = 0;
  private volume = 1;
  private muted = false;
  private previousVolume = 1;
  private seekListeners = new Set<SeekListener>();
  private modeChangeListeners = new Set<ModeChangeListener>();
  private playbackTimer: number | null = null;
  private playStartWallTime = 0;
  private playStartOffset = 0;
  private driftCorrection = 0;
  private subtitleOffsetMs = 0;
  private subtitleScale = 1;
  private primaryPlaybackBlockReason: string | null = null;
  private awaitingExternalReanchor = false;
  private externalReanchorDeadline = 0;

  constructor(readonly editor: EditorCore) {
    super();
  }

  private totalDuration(): number {
    const total = this.editor.timeline?.getTotalDuration() ?? 0;
    return Number.isFinite(total) && total > 0 ? total : 0;
  }

  // ---- mode ----

  private setMode(next: PlaybackMode): void {
    const previous = this.mode;
    this.mode = next;
    this.notify();
    if (previous !== next) {
      const change = { previous, current: next, time: this.currentTime };
      for (const listener of [...this.modeChangeListeners]) listener(change);
    }
  }

  private stillMode(): PlaybackMode {
    return this.isScrubbing ? "scrubbing" : "paused";
  }

  // ---- the tick ----

  private stopTimer(): void {
    if (this.playbackTimer !== null) {
      cancelFrame(this.playbackTimer);
      this.playbackTimer = null;
    }
  }

  private startTimer(): void {
    this.stopTimer();
    this.driftCorrection = 0;
    this.playStartWallTime = now();
    this.playStartOffset = this.currentTime;
    this.tick();
  }

  private readonly tick = (): void => {
    this.playbackTimer = null;
    if (this.mode !== "playing") return;
    if (this.awaitingExternalReanchor) {
      if (now() >= this.externalReanchorDeadline) {
        // Resume from the seek point; the time spent waiting is not added.
        this.awaitingExternalReanchor = false;
        this.playStartWallTime = now();
      } else {
        this.playbackTimer = requestFrame(this.tick);
        return;
      }
    }
    if (Math.abs(this.driftCorrection) > DRIFT_EPSILON_SECONDS) {
      const step = this.driftCorrection * DRIFT_CORRECTION_RATE;
      this.playStartOffset += step;
      this.driftCorrection -= step;
    }
    const t = this.playStartOffset + (now() - this.playStartWallTime) / 1000;
    const total = this.totalDuration();
    if (total > 0 && t >= total) {
      this.currentTime = total;
      this.isEnded = true;
      this.pause();
      for (const listener of [...this.seekListeners]) listener(total);
      return;
    }
    this.currentTime = t;
    this.notify();
    this.playbackTimer = requestFrame(this.tick);
  };

  // ---- play, pause, seek ----

  play(): void {
    if (this.primaryPlaybackBlockReason) {
      this.notify();
      return;
    }
    const total = this.totalDuration();
    if (this.isEnded || (total > 0 && this.currentTime >= total)) this.seek({ time: 0 });
    this.setMode("playing");
    this.startTimer();
    this.notify();
  }

  pause(): void {
    if (this.mode !== "playing") {
      const target = this.stillMode();
      if (this.mode !== target) this.setMode(target);
      else this.notify();
      return;
    }
    this.stopTimer();
    this.awaitingExternalReanchor = false;
    this.setMode(this.stillMode());
  }

  toggle(): void {
    if (this.mode === "playing") this.pause();
    else this.play();
  }

  seek({ time, fromInternal = false }: { time: number; fromInternal?: boolean }): void {
    if (fromInternal && this.isEnded) return;
    const total = this.totalDuration();
    const t = Number.isFinite(time) ? time : 0;
    this.currentTime = total > 0 ? Math.max(0, Math.min(total, t)) : 0;
    if (!fromInternal) this.isEnded = false;
    if (this.mode === "playing") {
      this.driftCorrection = 0;
      this.playStartWallTime = now();
      this.playStartOffset = this.currentTime;
      if (fromInternal) {
        this.awaitingExternalReanchor = false;
      } else {
        this.awaitingExternalReanchor = true;
        this.externalReanchorDeadline = now() + EXTERNAL_REANCHOR_TIMEOUT_MS;
      }
    }
    this.notify();
    const at = this.currentTime;
    for (const listener of [...this.seekListeners]) listener(at);
  }

  // ---- volume ----

  setVolume({ volume }: { volume: number }): void {
    const v = Number.isFinite(volume) ? Math.max(0, Math.min(1, volume)) : 0;
    this.volume = v;
    this.muted = v === 0;
    if (v > 0) this.previousVolume = v;
    this.notify();
  }

  mute(): void {
    if (this.volume > 0) this.previousVolume = this.volume;
    this.muted = true;
    this.volume = 0;
    this.notify();
  }

  unmute(): void {
    this.muted = false;
    this.volume = this.previousVolume;
    this.notify();
  }

  toggleMute(): void {
    if (this.muted) this.unmute();
    else this.mute();
  }

  // ---- scrubbing ----

  setScrubbing({ isScrubbing }: { isScrubbing: boolean }): void {
    this.isScrubbing = isScrubbing;
    if (this.mode === "playing") {
      this.notify();
      return;
    }
    const target = this.stillMode();
    if (this.mode !== target) this.setMode(target);
    else this.notify();
  }

  // ---- outside time sources ----

  anchorClock(time: number): void {
    if (this.mode !== "playing" || !Number.isFinite(time)) return;
    if (this.awaitingExternalReanchor) {
      this.awaitingExternalReanchor = false;
      this.snapClockTo(time);
      return;
    }
    const expected = this.playStartOffset + (now() - this.playStartWallTime) / 1000;
    const d = time - expected;
    if (Math.abs(d) > SNAP_THRESHOLD_SECONDS) this.snapClockTo(time);
    else this.driftCorrection = d;
  }

  /**
   * While playing, holds the clock where it stands until the outside time source
   * reports its position (the first report snaps the clock), at most 5 s: what plays
   * then starts where the clock stood, however long the source takes to get there.
   */
  awaitExternalTime(): void {
    if (this.mode !== "playing") return;
    this.driftCorrection = 0;
    this.playStartWallTime = now();
    this.playStartOffset = this.currentTime;
    this.awaitingExternalReanchor = true;
    this.externalReanchorDeadline = now() + EXTERNAL_REANCHOR_TIMEOUT_MS;
  }

  snapClockTo(time: number): void {
    this.driftCorrection = 0;
    this.playStartWallTime = now();
    this.playStartOffset = time;
    this.currentTime = time;
    this.notify();
  }

  // ---- subtitle time ----

  /** Where the canonical audio's 0 falls on the clock, in ms (see `SubtitleTimeline`). */
  // A change notifies, so that the cues drawn and the active cue follow it while the clock stands.
  setSubtitleOffsetMs(ms: number): void {
    const next = Number.isFinite(ms) ? ms : 0;
    if (next === this.subtitleOffsetMs) return;
    this.subtitleOffsetMs = next;
    this.notify();
  }

  setSubtitleScale(scale: number): void {
    const next = !Number.isFinite(scale) || scale <= 0 ? 1 : Math.max(MIN_SUBTITLE_SCALE, Math.min(MAX_SUBTITLE_SCALE, scale));
    if (next === this.subtitleScale) return;
    this.subtitleScale = next;
    this.notify();
  }

  /** The clock's time on the canonical audio's time line, against which cues are timed. */
  getSubtitleTime(): number {
    return subtitleTimeAt(this.currentTime, this.getSubtitleTimeline());
  }

  getSubtitleTimeline(): SubtitleTimeline {
    return { offsetMs: this.subtitleOffsetMs, scale: this.subtitleScale };
  }

  /** Seeks to where a cue starts to show (`cueSeekTarget`). */
  seekToCue(cue: { startTime: number }): void {
    this.seek({ time: cueSeekTarget(cue, this.getSubtitleTimeline()) });
  }

  // ---- blocking ----

  setPrimaryPlaybackBlockReason(reason: string | null): void {
    if (reason === this.primaryPlaybackBlockReason) return;
    this.primaryPlaybackBlockReason = reason;
    if (reason && this.mode === "playing") this.pause();
    else this.notify();
  }

  // ---- listeners ----

  onSeek(listener: SeekListener): () => void {
    this.seekListeners.add(listener);
    return () => {
      this.seekListeners.delete(listener);
    };
  }

  onModeChange(listener: ModeChangeListener): () => void {
    this.modeChangeListeners.add(listener);
    return () => {
      this.modeChangeListeners.delete(listener);
    };
  }

  // ---- getters ----

  getIsPlaying(): boolean {
    return this.mode === "playing";
  }
  getMode(): PlaybackMode {
    return this.mode;
  }
  getCurrentTime(): number {
    return this.currentTime;
  }
  getVolume(): number {
    return this.volume;
  }
  isMuted(): boolean {
    return this.muted;
  }
  getIsScrubbing(): boolean {
    return this.isScrubbing;
  }
  getIsEnded(): boolean {
    return this.isEnded;
  }
  getSubtitleOffsetMs(): number {
    return this.subtitleOffsetMs;
  }
  getSubtitleScale(): number {
    return this.subtitleScale;
  }
  getPrimaryPlaybackBlockReason(): string | null {
    return this.primaryPlaybackBlockReason;
  }

  dispose(): void {
    this.stopTimer();
    this.mode = "paused";
    this.isScrubbing = false;
    this.isEnded = false;
    this.awaitingExternalReanchor = false;
    this.driftCorrection = 0;
    this.subtitleOffsetMs = 0;
    this.subtitleScale = 1;
    this.primaryPlaybackBlockReason = null;
    this.clearSubscriptions();
    this.seekListeners.clear();
    this.modeChangeListeners.clear();
  }
}
