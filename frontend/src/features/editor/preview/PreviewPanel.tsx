// The editor's video view: the player's frames of the main-track video on a canvas
// sized to the project, the visible cues drawn over it, a message when playback
// is blocked, the drag layer for selected elements, and the playback toolbar.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { appServices } from "@/app/composition";
import type { CanvasSize } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { cn } from "@/lib/cn";
import { isFullscreen as isWindowFullscreen, onWindowResized, setFullscreen } from "@/native/shell";
import { getMpvController, type MpvController } from "@/services/playback/MpvController";
import { findPrimaryVideo } from "@/services/playback/primaryVideo";
import { useSubtitleDisplayModeStore } from "@/stores/subtitleDisplayMode";
import { PlaybackToolbar } from "./PlaybackToolbar";
import { PreviewFramePainter, type FrameScheduler } from "./PreviewFramePainter";
import { PreviewTransformDrag } from "./PreviewTransformDrag";
import { displayBoxFor, fitAspect, fitPreviewBitmap, previewFpsOf, type Size } from "./previewSizes";
import { SubtitleOverlay } from "./SubtitleOverlay";
import { useNotifierValue } from "../useNotifierValue";
import { usePrimaryPlaybackBinding } from "./usePrimaryPlaybackBinding";

const DEFAULT_CANVAS: CanvasSize = { width: 1920, height: 1080 };
const EMPTY_IDS: ReadonlySet<string> = new Set();

function useMeasuredBox(ref: React.RefObject<HTMLElement | null>): Size {
  const [size, setSize] = useState<Size>({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const style = getComputedStyle(el);
      const w = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const h = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      setSize((s) => (s.width === w && s.height === h ? s : { width: w, height: h }));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

export function PreviewPanel({
  editor = appServices().editor,
  controller = getMpvController(),
  scheduler,
}: {
  editor?: EditorCore;
  controller?: MpvController;
  scheduler?: FrameScheduler;
}) {
  const playback = editor.playback;
  const mode = useNotifierValue(playback, () => playback.getMode());
  const isPlaying = mode === "playing";
  const blockReason = useNotifierValue(playback, () => playback.getPrimaryPlaybackBlockReason());
  const tracks = useNotifierValue(editor.timeline, () => editor.timeline.getTracks());
  const assets = useNotifierValue(editor.media, () => editor.media.getAssets());
  const project = useNotifierValue(editor.project, () => editor.project.getActiveOrNull());
  const total = useNotifierValue(editor.timeline, () => editor.timeline.getTotalDuration());

  const projectId = project?.metadata.id ?? null;
  const canvasSize = project?.settings.canvasSize ?? DEFAULT_CANVAS;
  const fps = project?.settings.fps ?? 30;
  const previewFps = previewFpsOf(fps);
  const background = project?.settings.background;

  const primaryVideo = useMemo(() => findPrimaryVideo({ tracks, mediaAssets: assets }), [tracks, assets]);
  const binding = usePrimaryPlaybackBinding({
    editor,
    controller,
    filePath: primaryVideo?.sourcePath ?? null,
    projectId,
    mediaId: primaryVideo?.mediaAsset.id ?? null,
    isPlaying,
  });
  const ready = binding.state.status === "ready";
  const sync = binding.previewController;

  // ---- sizes ----
  const stage = useRef<HTMLDivElement>(null);
  const measured = useMeasuredBox(stage);
  const displayBox = displayBoxFor({ canvas: canvasSize, measured });
  const bitmap = fitPreviewBitmap({
    displayWidth: displayBox.width,
    displayHeight: displayBox.height,
    devicePixelRatio: typeof window !== "undefined" ? window.devicePixelRatio : 1,
    playing: isPlaying,
  });
  const videoArea =
    primaryVideo?.mediaAsset.width && primaryVideo.mediaAsset.height
      ? fitAspect({
          sourceWidth: primaryVideo.mediaAsset.width,
          sourceHeight: primaryVideo.mediaAsset.height,
          containerWidth: displayBox.width,
          containerHeight: displayBox.height,
        })
      : displayBox;

  // ---- painting ----
  const canvas = useRef<HTMLCanvasElement>(null);
  const painter = useMemo(() => new PreviewFramePainter(scheduler), [scheduler]);
  useEffect(() => () => painter.dispose(), [painter]);
  const inputs = useRef({ primaryVideo, mode, ready, canvasSize, previewFps });
  inputs.current = { primaryVideo, mode, ready, canvasSize, previewFps };

  // With `current`, the player's frame as it stands; otherwise the frame of the clock's
  // time (or the override), which the player is sought to first.
  const paint = useCallback(
    (override?: number, current = false) => {
      const el = canvas.current;
      if (!el) return Promise.resolve(false);
      const i = inputs.current;
      if (current) {
        return painter.paintCurrentMpvFrame({
          mpvController: sync,
          useMpvForPlayback: i.ready,
          canvas: el,
          nativeWidth: i.canvasSize.width,
          nativeHeight: i.canvasSize.height,
        });
      }
      return painter.paintStillFrame({
        mpvController: sync,
        primaryVideo: i.primaryVideo,
        time: override ?? playback.getCurrentTime(),
        playbackMode: playback.getMode(),
        useMpvForPlayback: i.ready,
        canvas: el,
        nativeWidth: i.canvasSize.width,
        nativeHeight: i.canvasSize.height,
        previewFps: i.previewFps,
      });
    },
    [painter, sync, playback],
  );

  useEffect(
    () =>
      playback.onModeChange(({ previous }) => {
        if (previous === "scrubbing") void paint();
      }),
    [playback, paint],
  );

  // When playback stops, the frame of the clock's time is painted like any still frame,
  // seeking the player to it first: the player's current frame can be the one before
  // the position it reports, as it reports a frame once it has queued it for display.
  useEffect(() => {
    if (isPlaying || bitmap.width === 0 || bitmap.height === 0) return;
    void paint();
    // The painting inputs: play state, readiness, bitmap, primary video, mode, canvas size, frame rate.
  }, [isPlaying, ready, bitmap.width, bitmap.height, primaryVideo?.sourcePath, primaryVideo?.element, mode, canvasSize.width, canvasSize.height, previewFps, paint]);

  useEffect(() => {
    if (isPlaying) return;
    return painter.startEventDrivenStillPainting({
      playback,
      paint: () => paint(),
      previewFps,
      ...(ready ? { onRenderUpdate: (cb: () => void) => sync.onRenderUpdate(cb), paintCurrent: () => paint(undefined, true) } : {}),
    });
  }, [isPlaying, ready, painter, playback, paint, previewFps, sync]);

  useEffect(() => {
    const el = canvas.current;
    if (!isPlaying || !ready || !el) return;
    return painter.startPrimaryMpvFramePump({
      mpvController: sync,
      canvas: el,
      renderWidth: bitmap.width,
      renderHeight: bitmap.height,
      previewFps,
    });
  }, [isPlaying, ready, painter, sync, bitmap.width, bitmap.height, previewFps]);

  // ---- fullscreen ----
  const [inAppFullscreen, setInAppFullscreen] = useState(false);
  const [windowFullscreen, setWindowFullscreen] = useState(false);
  const exiting = useRef(false);
  const inAppRef = useRef(inAppFullscreen);
  inAppRef.current = inAppFullscreen;

  const toggleFullscreen = useCallback(async () => {
    const windowIs = await isWindowFullscreen().catch(() => false);
    if (windowIs || inAppRef.current) {
      exiting.current = true;
      setInAppFullscreen(false);
      await setFullscreen(false).catch(() => {});
      setWindowFullscreen(false);
      exiting.current = false;
      return;
    }
    setInAppFullscreen(true);
    await setFullscreen(true).catch(() => {});
    setWindowFullscreen(await isWindowFullscreen().catch(() => false));
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    onWindowResized(() => {
      void isWindowFullscreen()
        .then((fs) => {
          setWindowFullscreen(fs);
          if (!fs && inAppRef.current && !exiting.current) setInAppFullscreen(false);
        })
        .catch(() => {});
    }).then(
      (fn) => {
        if (gone) fn();
        else unlisten = fn;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  useEffect(() => {
    if (!inAppFullscreen) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        void toggleFullscreen();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      document.body.style.overflow = previous;
      window.removeEventListener("keydown", onKey);
    };
  }, [inAppFullscreen, toggleFullscreen]);

  // ---- the rest ----
  const jobs = useSubtitleJobStore();
  const translationTrackIds = useMemo(
    () => (projectId ? jobs.getTranslationTrackIdsForProject(projectId) : EMPTY_IDS),
    [jobs, projectId],
  );
  const hasTranslationTrack = tracks.some((t) => translationTrackIds.has(t.id));
  const displayMode = useSubtitleDisplayModeStore((s) => s.mode);
  const stripTrailingClausePunctuation = useSubtitleDisplayStore((s) => s.stripTrailingClausePunctuation);

  const canvasBackground = background?.type === "blur" ? "transparent" : (background?.color ?? "#000000");
  const showBlockMessage = !!blockReason && binding.state.status !== "loading";

  return (
    <div
      data-testid="preview-panel"
      className={cn(
        "flex min-h-0 flex-col bg-card",
        inAppFullscreen ? "fixed inset-0 z-50 bg-black" : "h-full w-full",
      )}
    >
      <div ref={stage} className="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden">
        <div className="relative" style={{ width: displayBox.width, height: displayBox.height }} data-testid="preview-display-box">
          <canvas
            ref={canvas}
            data-testid="preview-canvas"
            width={bitmap.width}
            height={bitmap.height}
            className={cn("absolute inset-0 block size-full", !inAppFullscreen && "border border-border")}
            style={{ background: canvasBackground }}
          />
          <SubtitleOverlayLayer
            editor={editor}
            canvasSize={canvasSize}
            videoArea={videoArea}
            translationTrackIds={translationTrackIds}
            displayMode={displayMode}
            stripTrailingClausePunctuation={stripTrailingClausePunctuation}
          />
          {showBlockMessage && (
            <div
              role="status"
              data-testid="preview-block-message"
              className="pointer-events-none absolute left-1/2 top-3 z-[2] max-w-[90%] -translate-x-1/2 rounded-md bg-black/75 px-3 py-1.5 text-center text-xs text-white"
            >
              {blockReason}
            </div>
          )}
          <PreviewTransformDrag editor={editor} canvasSize={canvasSize} />
        </div>
      </div>
      <PlaybackToolbar
        editor={editor}
        fps={fps}
        total={total}
        hasTranslationTrack={hasTranslationTrack}
        isFullscreen={inAppFullscreen || windowFullscreen}
        onToggleFullscreen={() => void toggleFullscreen()}
      />
    </div>
  );
}

function SubtitleOverlayLayer({
  editor,
  canvasSize,
  videoArea,
  translationTrackIds,
  displayMode,
  stripTrailingClausePunctuation,
}: {
  editor: EditorCore;
  canvasSize: Size;
  videoArea: Size;
  translationTrackIds: ReadonlySet<string>;
  displayMode: ReturnType<typeof useSubtitleDisplayModeStore.getState>["mode"];
  stripTrailingClausePunctuation: boolean;
}) {
  const container = useRef<HTMLDivElement>(null);
  const overlay = useRef<SubtitleOverlay | null>(null);
  const inputs = useRef({ canvasSize, videoArea, translationTrackIds, displayMode, stripTrailingClausePunctuation });
  inputs.current = { canvasSize, videoArea, translationTrackIds, displayMode, stripTrailingClausePunctuation };

  const update = useCallback(() => {
    const o = overlay.current;
    if (!o) return;
    const i = inputs.current;
    o.update({
      tracks: editor.timeline.getTracks(),
      time: editor.playback.getSubtitleTime(),
      getVisibleAt: (a) => editor.subtitle.getVisibleAt(a),
      canvasSize: i.canvasSize,
      videoArea: i.videoArea,
      textOptions: { stripTrailingClausePunctuation: i.stripTrailingClausePunctuation },
      translationTrackIds: i.translationTrackIds,
      displayMode: i.displayMode,
    });
  }, [editor]);

  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    const o = new SubtitleOverlay(el);
    overlay.current = o;
    const offClock = editor.playback.subscribe(update);
    const offCues = editor.subtitle.subscribe({}, update);
    const offTimeline = editor.timeline.subscribe(update);
    update();
    return () => {
      offClock();
      offCues();
      offTimeline();
      o.dispose();
      overlay.current = null;
    };
  }, [editor, update]);

  useLayoutEffect(() => {
    update();
  }, [update, canvasSize.width, canvasSize.height, videoArea.width, videoArea.height, translationTrackIds, displayMode, stripTrailingClausePunctuation]);

  return (
    <div
      ref={container}
      data-testid="subtitle-overlay"
      className="pointer-events-none absolute inset-0 overflow-hidden"
      style={{ zIndex: 1 }}
    />
  );
}
