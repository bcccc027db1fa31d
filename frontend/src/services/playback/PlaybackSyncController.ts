// The player session of one open editor, as the preview panel holds it.
import type { PlaybackManager } from "@/core/PlaybackManager";
import type { TrackRecord } from "@/core/projectRecord";
import type { FrameCanvas } from "./MpvBridge";
import type { LoadPrimaryVideoArgs, MpvController, SeekAndRenderArgs } from "./MpvController";

export type PrimaryPlaybackStatus = "idle" | "loading" | "ready" | "error";

export interface PrimaryPlaybackState {
  status: PrimaryPlaybackStatus;
  requiresMpv: boolean;
  errorMessage: string | null;
}

export const IDLE_PRIMARY_PLAYBACK: PrimaryPlaybackState = Object.freeze({ status: "idle", requiresMpv: false, errorMessage: null });

export const BLOCK_REASON_PREPARING = "Video playback is preparing. Wait for the video to finish loading.";
export const BLOCK_REASON_UNAVAILABLE = "Video playback is unavailable.";
export const BLOCK_REASON_UNAVAILABLE_PREFIX = "Video playback is unavailable: ";
export const BLOCK_REASON_NO_PRIMARY = "Video playback is unavailable until a primary video is loaded.";

/** Why play is refused in a state, or null. */
export function blockReasonFor(state: PrimaryPlaybackState): string | null {
  if (!state.requiresMpv || state.status === "ready") return null;
  if (state.status === "loading") return BLOCK_REASON_PREPARING;
  if (state.status === "error") return state.errorMessage ? BLOCK_REASON_UNAVAILABLE_PREFIX + state.errorMessage : BLOCK_REASON_UNAVAILABLE;
  return BLOCK_REASON_NO_PRIMARY;
}

export class PlaybackSyncController {
  private sessionDispose: (() => void) | null = null;

  constructor(readonly controller: MpvController) {}

  async load(args: LoadPrimaryVideoArgs): Promise<PrimaryPlaybackState> {
    try {
      const session = await this.controller.loadPrimaryVideo(args);
      if (!session.ready) return { status: "loading", requiresMpv: true, errorMessage: null };
      this.sessionDispose = session.dispose;
      return { status: "ready", requiresMpv: true, errorMessage: null };
    } catch (error) {
      return { status: "error", requiresMpv: true, errorMessage: this.controller.errorMessage(error) };
    }
  }

  dispose(): void {
    const dispose = this.sessionDispose;
    this.sessionDispose = null;
    dispose?.();
  }

  handleLeavingPlayback(): void {
    this.controller.handleLeavingPlayback();
  }
  syncPlayState(a: { isPlaying: boolean; playback: PlaybackManager }): Promise<void> {
    return this.controller.syncPlayState(a);
  }
  syncSeek(a: { playback: PlaybackManager }): Promise<void> {
    return this.controller.syncSeek(a);
  }
  scheduleSeek(time: number): Promise<void> {
    return this.controller.scheduleSeek(time);
  }
  seekAndRenderFrame(a: SeekAndRenderArgs): Promise<boolean> {
    return this.controller.seekAndRenderFrame(a);
  }
  renderToCanvas(width: number, height: number, canvas: FrameCanvas, shouldPaint?: () => boolean): Promise<boolean> {
    return this.controller.renderToCanvas(width, height, canvas, shouldPaint);
  }
  onRenderUpdate(callback: () => void): () => void {
    return this.controller.onRenderUpdate(callback);
  }
  syncVolume(a: { playback: PlaybackManager; tracks: readonly TrackRecord[] }): Promise<void> {
    return this.controller.syncVolume(a);
  }
}
