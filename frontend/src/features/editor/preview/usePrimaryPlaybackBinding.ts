// The preview's link to the player: loads the main video, publishes why playback
// is blocked, and forwards play, pause, seeks and volume.
import { useEffect, useMemo, useRef, useState } from "react";
import type { EditorCore } from "@/core/EditorCore";
import type { MpvController } from "@/services/playback/MpvController";
import {
  blockReasonFor,
  IDLE_PRIMARY_PLAYBACK,
  PlaybackSyncController,
  type PrimaryPlaybackState,
} from "@/services/playback/PlaybackSyncController";

const ignore = () => {};

export interface PrimaryPlaybackBinding {
  state: PrimaryPlaybackState;
  canPlay: boolean;
  blockReason: string | null;
  previewController: PlaybackSyncController;
}

export function usePrimaryPlaybackBinding({
  editor,
  controller,
  filePath,
  projectId,
  mediaId,
  isPlaying,
}: {
  editor: EditorCore;
  controller: MpvController;
  filePath: string | null;
  projectId: string | null;
  mediaId: string | null;
  isPlaying: boolean;
}): PrimaryPlaybackBinding {
  const playback = editor.playback;
  const previewController = useMemo(() => new PlaybackSyncController(controller), [controller]);
  const [state, setState] = useState<PrimaryPlaybackState>(IDLE_PRIMARY_PLAYBACK);
  const ready = state.status === "ready";

  // Load (and on a change of file, project or media, dispose and load again).
  useEffect(() => {
    if (!filePath) {
      setState(IDLE_PRIMARY_PLAYBACK);
      return;
    }
    let cancelled = false;
    setState({ status: "loading", requiresMpv: true, errorMessage: null });
    void previewController
      .load({
        filePath,
        projectId: projectId ?? undefined,
        mediaId: mediaId ?? undefined,
        tracks: editor.timeline.getTracks(),
        playback,
        isCancelled: () => cancelled,
      })
      .then((next) => {
        if (!cancelled) setState(next);
      });
    return () => {
      cancelled = true;
      previewController.dispose();
      setState(IDLE_PRIMARY_PLAYBACK);
    };
  }, [filePath, projectId, mediaId, previewController, editor, playback]);

  const blockReason = blockReasonFor(state);
  useEffect(() => {
    playback.setPrimaryPlaybackBlockReason(blockReason);
  }, [playback, blockReason]);
  useEffect(() => () => playback.setPrimaryPlaybackBlockReason(null), [playback]);

  // Leaving "playing": late time reports must not move the clock.
  useEffect(() => {
    if (!ready) return;
    return playback.onModeChange(({ previous }) => {
      if (previous === "playing") previewController.handleLeavingPlayback();
    });
  }, [ready, playback, previewController]);

  const lastPlaying = useRef<boolean | null>(null);
  useEffect(() => {
    if (!ready) {
      lastPlaying.current = null;
      return;
    }
    if (lastPlaying.current === null) {
      lastPlaying.current = isPlaying;
      if (!isPlaying) return;
    } else if (lastPlaying.current === isPlaying) return;
    lastPlaying.current = isPlaying;
    previewController.syncPlayState({ isPlaying, playback }).catch(ignore);
  }, [ready, isPlaying, playback, previewController]);

  useEffect(() => {
    if (!ready) return;
    return playback.onSeek(() => {
      if (playback.getIsScrubbing()) previewController.scheduleSeek(playback.getCurrentTime()).catch(ignore);
      else previewController.syncSeek({ playback }).catch(ignore);
    });
  }, [ready, playback, previewController]);

  useEffect(() => {
    if (!ready) return;
    const sync = () => previewController.syncVolume({ playback, tracks: editor.timeline.getTracks() }).catch(ignore);
    sync();
    const offClock = playback.subscribe(sync);
    const offTimeline = editor.timeline.subscribe(sync);
    return () => {
      offClock();
      offTimeline();
    };
  }, [ready, playback, editor, previewController]);

  return { state, canPlay: blockReason === null, blockReason, previewController };
}
