// The timeline at the bottom of the editor: ruler, bookmarks, tracks with their
// element boxes, the playhead; moving, trimming, selecting, scrubbing and zooming.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Bookmark, Eye, EyeOff, Magnet, Minus, Plus, Volume2, VolumeX } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import {
  PIXELS_PER_SECOND,
  isMainTrack,
  type ElementRecord,
  type TrackRecord,
} from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { clampSnapTime } from "@/core/timeCode";
import { useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { editorActionBus } from "@/lib/editorActionBus";
import { useSubtitleDisplayModeStore, type SubtitleDisplayMode } from "@/stores/subtitleDisplayMode";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useBoundKey } from "@/services/shortcuts/keybindingsStore";
import { ElementBox, PPS_VARIABLE, elementHasSound, type LiveCueText, type WaveformSlot } from "./ElementBox";
import { ElementWaveform } from "./ElementWaveform";
import {
  assignBoxSlots,
  BOOKMARKS_HEIGHT,
  HEADER_HEIGHT,
  RULER_HEIGHT,
  rulerMarginPx,
  formatRulerLabel,
  indexTrackElements,
  type TrackElementIndex,
  isResetZoomDisabled,
  resetZoomValue,
  rulerMarks,
  sliderToZoom,
  trackHeight,
  trackTop,
  tracksAreaHeight,
  tracksContentHeight,
  visibleElements,
  visibleTimeRange,
  zoomIn,
  zoomOut,
  zoomToSlider,
} from "./geometry";
import { useSnappingStore } from "@/stores/snappingStore";
import { useNotifierValue as useNotifier } from "../useNotifierValue";
import { fpsOf, useTrimGesture, type ResizeState } from "./useTrimGesture";
import { useTimelineViewport } from "./useTimelineViewport";
import { useAutoScroll, useScrubGesture } from "./useScrubGesture";
import { useMoveGesture, useSelectionBoxGesture, type DragView } from "./useMoveGesture";
import { useTimelineFileDrop, type TimelineDropDeps } from "./timelineDrop";

const LABEL_COLUMN_WIDTH = 132;

export interface TimelinePanelProps {
  editor: EditorCore;
  /** Draws the waveform strip inside boxes with sound (the waveform service's strip by default). */
  renderWaveform?: WaveformSlot;
  /** Media import used by dropped audio files. */
  dropDeps?: Partial<TimelineDropDeps>;
}

interface MenuState {
  x: number;
  y: number;
  items: { label: string; onSelect: () => void }[];
}


/** The tracks area's visible height (header included), 0 until it is measured. */
function useVisibleHeight(scrollRef: React.RefObject<HTMLDivElement | null>): number {
  const [height, setHeight] = useState(0);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrollRef]);
  return height;
}

function hiddenByDisplayMode(mode: SubtitleDisplayMode, isTranslation: boolean): boolean {
  if (mode === "hidden") return true;
  if (mode === "original") return isTranslation;
  if (mode === "translation") return !isTranslation;
  return false;
}

const defaultWaveform: WaveformSlot = (p) => (
  <ElementWaveform projectId={p.projectId} element={p.element} mediaAsset={p.mediaAsset} viewport={p.viewport} height={trackHeight(p.track)} />
);

export function TimelinePanel({ editor, renderWaveform = defaultWaveform, dropDeps }: TimelinePanelProps) {
  const tracks = useNotifier(editor.timeline, () => editor.timeline.getTracks());
  // A text edit in the cue list changes the cue store without a timeline notice (the
  // list stays cheap to type in); each text box follows its own cue's text instead.
  const liveText = useMemo<LiveCueText>(
    () => ({
      subscribe: (cb) => editor.subtitle.subscribe({ kinds: ["content-edit"] }, cb),
      get: (id) => editor.subtitle.getCue(id)?.content,
    }),
    [editor],
  );
  const bookmarks = useNotifier(editor.timeline, () => editor.timeline.getBookmarks());
  const selection = useNotifier(editor.selection, () => editor.selection.getSelectedElements());
  const assets = useNotifier(editor.media, () => editor.media.getAssets());
  const trackMuteClock = useNotifier(editor.playback, () => editor.playback.isMuted());
  const snappingEnabled = useSnappingStore((s) => s.snappingEnabled);
  const toggleSnapping = useSnappingStore((s) => s.toggleSnapping);
  const displayMode = useSubtitleDisplayModeStore((s) => s.mode);
  const stripPunctuation = useSubtitleDisplayStore((s) => s.stripTrailingClausePunctuation);
  const projectId = editor.project.getActiveOrNull()?.metadata.id ?? "";
  const trackMap = useSubtitleJobStore((s) => s.subtitleTrackMap);
  const translationIds = useMemo(
    () => useSubtitleJobStore.getState().getTranslationTrackIdsForProject(projectId),
    // The map is what the ids are read from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [trackMap, projectId],
  );
  const muteKey = useBoundKey("toggle-elements-muted-selected");

  const totalDuration = useMemo(() => editor.timeline.getTotalDuration(), [editor, tracks]);
  const fps = fpsOf(editor);

  const {
    scrollRef,
    labelsRef,
    viewportEl,
    viewport,
    minZoom,
    zoom,
    zoomRef,
    setZoom,
    stepZoom,
    shownZoom,
    pps,
    width,
    contentW,
    writeViewState,
    onScroll,
    pointerTime,
    pointerContent,
  } = useTimelineViewport({ editor, totalDuration });
  const contentH = tracksContentHeight(tracks);
  const rulerSpan = Math.max(totalDuration, contentW / pps);

  const [snapLine, setSnapLine] = useState<number | null>(null);
  const { resize, beginResize } = useTrimGesture({ editor, zoomRef, onSnapLine: setSnapLine });
  const [menu, setMenu] = useState<MenuState | null>(null);
  const ignoreClickRef = useRef(false);

  const { autoScrollPointer, startAutoScroll, stopAutoScroll } = useAutoScroll({ scrollRef, contentW });
  const startScrub = useScrubGesture({ editor, scrollRef, zoomRef, autoScrollPointer, startAutoScroll, stopAutoScroll, writeViewState });

  // ---- pressing on the tracks ----

  const isSelected = useCallback(
    (elementId: string) => editor.selection.getSelectedElements().some((r) => r.elementId === elementId),
    [editor],
  );

  const assetsById = useMemo(() => new Map(assets.map((a) => [a.id, a])), [assets]);
  const assetOf = (element: ElementRecord): MediaAsset | undefined =>
    "mediaId" in element && element.mediaId ? assetsById.get(element.mediaId) : undefined;

  const gesture = { editor, zoomRef, pointerTime, pointerContent, onSnapLine: setSnapLine };
  const { drag, beginElementPress } = useMoveGesture({ ...gesture, isSelected, assetOf, autoScrollPointer, startAutoScroll, stopAutoScroll });
  const { box, beginEmptyPress } = useSelectionBoxGesture({ ...gesture, ignoreClickRef, writeViewState });

  const onTracksPointerDown = (event: React.PointerEvent) => {
    setMenu(null);
    const target = event.target as HTMLElement;
    const boxEl = target.closest<HTMLElement>("[data-element-id]");
    if (!boxEl) {
      beginEmptyPress(event);
      return;
    }
    const track = tracks.find((t) => t.id === boxEl.dataset.trackId);
    const element = track?.elements.find((e) => e.id === boxEl.dataset.elementId);
    if (!track || !element) return;
    event.stopPropagation();
    const handle = target.closest<HTMLElement>("[data-handle]");
    if (handle && event.button === 0) {
      beginResize(event, element, track, handle.dataset.handle as "left" | "right");
      return;
    }
    beginElementPress(event, element, track, boxEl);
  };

  const onTracksContextMenu = (event: React.MouseEvent) => {
    event.preventDefault();
    const boxEl = (event.target as HTMLElement).closest<HTMLElement>("[data-element-id]");
    if (!boxEl) return;
    const track = tracks.find((t) => t.id === boxEl.dataset.trackId);
    const element = track?.elements.find((e) => e.id === boxEl.dataset.elementId);
    if (!track || !element || !elementHasSound(element, assetOf(element))) return;
    const muted = "muted" in element && element.muted;
    const label = `${muted ? "Unmute" : "Mute"}${muteKey ? `  ${muteKey.toUpperCase()}` : ""}`;
    setMenu({
      x: event.clientX,
      y: event.clientY,
      items: [{ label, onSelect: () => editorActionBus.dispatch("toggle-elements-muted-selected", undefined, "menu") }],
    });
  };

  const onTrackLabelMenu = (event: React.MouseEvent, track: TrackRecord) => {
    event.preventDefault();
    const items: MenuState["items"] = [];
    if (track.type === "text") {
      items.push({ label: track.hidden ? "Show track" : "Hide track", onSelect: () => editor.timeline.toggleTrackVisibility({ trackId: track.id }) });
    } else {
      items.push({ label: track.muted ? "Unmute track" : "Mute track", onSelect: () => editor.timeline.toggleTrackMute({ trackId: track.id }) });
    }
    items.push({ label: "Delete track", onSelect: () => editor.timeline.removeTrack({ trackId: track.id }) });
    setMenu({ x: event.clientX, y: event.clientY, items });
  };

  useEffect(() => {
    if (!menu) return;
    const close = (e: PointerEvent) => {
      if (!(e.target as HTMLElement).closest?.("[data-timeline-menu]")) setMenu(null);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setMenu(null);
    window.addEventListener("pointerdown", close, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  // ---- audio files dropped on the window ----

  const { dropLineY: fileDropLineY } = useTimelineFileDrop({
    editor,
    deps: dropDeps,
    tracksOrigin: () => {
      const el = scrollRef.current;
      if (!el) return null;
      const rect = el.getBoundingClientRect();
      return { left: rect.left - el.scrollLeft, top: rect.top - el.scrollTop + HEADER_HEIGHT, zoom: zoomRef.current };
    },
  });

  // ---- what is drawn ----

  // A track whose element list is the same object keeps its index (a text edit
  // changes one track's list; the others are not sorted again).
  const indexCache = useRef(new WeakMap<readonly ElementRecord[], TrackElementIndex<ElementRecord>>());
  const indexes = useMemo(() => {
    const cache = indexCache.current;
    return new Map(
      tracks.map((t) => {
        let index = cache.get(t.elements);
        if (!index) {
          index = indexTrackElements<ElementRecord>(t.elements);
          cache.set(t.elements, index);
        }
        return [t.id, index];
      }),
    );
  }, [tracks]);
  const range = visibleTimeRange({ scrollLeft: viewport.scrollLeft, visibleWidth: viewport.width || width, zoom });
  const selectedIds = useMemo(() => new Set(selection.map((r) => r.elementId)), [selection]);

  const marks = useMemo(() => {
    const visibleWidth = viewport.width || width;
    const margin = rulerMarginPx({ scrollLeft: viewport.scrollLeft, visibleWidth, afterZoomChange: viewport.afterZoom });
    return rulerMarks({
      span: rulerSpan,
      zoom,
      fps,
      startPx: viewport.scrollLeft - margin,
      endPx: viewport.scrollLeft + visibleWidth + margin,
    });
  }, [rulerSpan, zoom, fps, viewport, width]);

  const lineY = drag?.dropLineY ?? fileDropLineY;
  const areaHeight = tracksAreaHeight(tracks);
  // The content's height: the header and the tracks (or their area, when taller).
  const contentHeight = HEADER_HEIGHT + Math.max(contentH, areaHeight);
  const visibleHeight = useVisibleHeight(scrollRef);
  // The ruler and bookmarks stick to the top only while the tracks scroll vertically:
  // in WebKitGTK a sticky header whose marks change as the view scrolls sideways
  // nearly doubles the cost of a scrolling frame on a software compositor.
  const headerSticks = visibleHeight === 0 || contentHeight > visibleHeight;
  // The playhead spans the visible height (all of the content when it is taller): a
  // taller one would make the tracks scroll vertically through empty space.
  const playheadHeight = (visibleHeight === 0 ? Math.max(areaHeight, 400) + HEADER_HEIGHT : Math.max(contentHeight, visibleHeight)) - 4;

  return (
    <section aria-label="Timeline" className="relative flex h-full min-h-0 flex-col border-t border-[var(--border)] bg-[var(--card)] text-xs">
      <TimelineToolbar
        editor={editor}
        zoom={zoom}
        minZoom={minZoom}
        setZoom={setZoom}
        stepZoom={stepZoom}
        shownZoom={shownZoom}
        snappingEnabled={snappingEnabled}
        toggleSnapping={toggleSnapping}
      />
      <div className="flex min-h-0 flex-1">
        <div
          ref={labelsRef}
          className="shrink-0 overflow-hidden border-r border-[var(--border)]"
          style={{ width: LABEL_COLUMN_WIDTH, maxHeight: HEADER_HEIGHT + 800 }}
          onWheel={(e) => {
            if (scrollRef.current) scrollRef.current.scrollTop += e.deltaY;
          }}
        >
          <div style={{ height: HEADER_HEIGHT }} />
          {tracks.map((track) => (
            <TrackLabel
              key={track.id}
              track={track}
              clockMuted={trackMuteClock}
              hiddenByMode={track.type === "text" && hiddenByDisplayMode(displayMode, translationIds.has(track.id))}
              onToggle={() =>
                track.type === "text"
                  ? editor.timeline.toggleTrackVisibility({ trackId: track.id })
                  : editor.timeline.toggleTrackMute({ trackId: track.id })
              }
              onContextMenu={(e) => onTrackLabelMenu(e, track)}
            />
          ))}
        </div>
        <div
          ref={scrollRef}
          data-testid="timeline-scroll"
          className="relative min-w-0 flex-1 overflow-auto"
          style={{ maxHeight: HEADER_HEIGHT + 800, touchAction: "none" }}
          onScroll={onScroll}
        >
          <div className="relative" style={{ width: contentW, height: contentHeight }}>
            <div
              data-zoom-layer
              className={`${headerSticks ? "sticky" : "absolute left-0"} top-0 z-20 bg-[var(--card)]`}
              style={{ height: HEADER_HEIGHT, width: contentW }}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                if ((e.target as HTMLElement).closest("[data-bookmark], [data-playhead]")) return;
                setMenu(null);
                startScrub(e.clientX);
              }}
            >
              <Ruler marks={marks} pps={pps} fps={fps} />
              <BookmarksRow bookmarks={bookmarks} pps={pps} onSeek={(t) => editor.playback.seek({ time: clampSnapTime({ rawTime: t, duration: Number.MAX_VALUE, fps }) })} />
            </div>
            <div
              data-testid="timeline-tracks"
              data-zoom-layer
              className="absolute left-0"
              style={{ top: HEADER_HEIGHT, width: contentW, height: Math.max(contentH, 1) }}
              onPointerDown={onTracksPointerDown}
              onContextMenu={onTracksContextMenu}
              onClick={(e) => {
                if (ignoreClickRef.current) {
                  e.stopPropagation();
                  ignoreClickRef.current = false;
                }
              }}
            >
              {tracks.map((track, i) => (
                <TrackRow
                  key={track.id}
                  track={track}
                  top={trackTop(tracks, i)}
                  zoom={zoom}
                  elements={visibleElements(indexes.get(track.id)!, range)}
                  liveText={liveText}
                  selectedIds={selectedIds}
                  assetsById={assetsById}
                  drag={drag}
                  resize={resize}
                  stripPunctuation={stripPunctuation}
                  renderWaveform={renderWaveform}
                  projectId={projectId}
                  viewport={viewportEl}
                />
              ))}
              {box && (
                <div
                  data-testid="selection-box"
                  className="pointer-events-none absolute z-40 border border-[var(--ring)] bg-[var(--ring)]/10"
                  style={{ left: box.left, top: box.top, width: box.right - box.left, height: box.bottom - box.top }}
                />
              )}
            </div>
            {lineY !== null && lineY !== undefined && (
              <div data-testid="insertion-line" className="pointer-events-none absolute left-0 z-40 h-0.5 bg-[var(--primary)]" style={{ top: lineY - 1, width: contentW }} />
            )}
            {snapLine !== null && (
              <div data-testid="snap-line" className="pointer-events-none absolute top-0 z-40 w-px bg-amber-400" style={{ left: snapLine * pps, height: HEADER_HEIGHT + contentH }} />
            )}
            <Playhead editor={editor} zoom={zoom} height={playheadHeight} scrollRef={scrollRef} onPress={startScrub} />
          </div>
        </div>
      </div>
      {menu && (
        <div
          data-timeline-menu
          role="menu"
          className="fixed z-50 min-w-36 rounded-md border border-[var(--border)] bg-[var(--popover)] p-1 shadow-md"
          style={{ left: menu.x, top: menu.y }}
        >
          {menu.items.map((item) => (
            <button
              key={item.label}
              role="menuitem"
              className="block w-full rounded px-2 py-1 text-left whitespace-pre hover:bg-[var(--popover-hover)]"
              onClick={() => {
                setMenu(null);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

// ---- pieces ----

const TimelineToolbar = memo(function TimelineToolbar(props: {
  editor: EditorCore;
  zoom: number;
  minZoom: number;
  setZoom: (z: number) => void;
  stepZoom: (z: number) => void;
  shownZoom: { get: () => number; subscribe: (listener: () => void) => () => void };
  snappingEnabled: boolean;
  toggleSnapping: () => void;
}) {
  const { editor, minZoom, setZoom, stepZoom } = props;
  // The zoom a gesture in progress shows (the laid-out one otherwise).
  const zoom = useSyncExternalStore(props.shownZoom.subscribe, props.shownZoom.get);
  // Redrawn when the bookmarks change or the clock crosses one, not on every tick.
  useNotifier(editor.timeline, () => editor.timeline.getBookmarks());
  const bookmarked = useNotifier(editor.playback, () => editor.timeline.isBookmarked({ time: editor.playback.getCurrentTime() }));
  const iconButton = "inline-flex size-7 items-center justify-center rounded hover:bg-[var(--accent)] disabled:opacity-40";
  return (
    <div className="flex h-9 shrink-0 items-center gap-1 border-b border-[var(--border)] px-2">
      <span className="mr-2 font-medium">Timeline</span>
      <button
        type="button"
        className={iconButton}
        aria-label={bookmarked ? "Remove bookmark" : "Add bookmark"}
        title={bookmarked ? "Remove bookmark" : "Add bookmark"}
        onClick={() => editorActionBus.dispatch("toggle-bookmark", undefined, "button")}
      >
        <Bookmark className={`size-4 ${bookmarked ? "fill-current" : ""}`} />
      </button>
      <button
        type="button"
        className={`${iconButton} ${props.snappingEnabled ? "text-[var(--primary)]" : ""}`}
        aria-label="Snapping"
        aria-pressed={props.snappingEnabled}
        onClick={props.toggleSnapping}
      >
        <Magnet className="size-4" />
      </button>
      <div className="ml-auto flex items-center gap-1">
        <button type="button" className={iconButton} aria-label="Zoom out" onClick={() => stepZoom(zoomOut(zoom, minZoom))}>
          <Minus className="size-4" />
        </button>
        <input
          type="range"
          aria-label="Zoom"
          min={0}
          max={1}
          step={0.005}
          value={zoomToSlider({ zoom, minZoom })}
          onChange={(e) => stepZoom(sliderToZoom({ position: Number(e.target.value), minZoom }))}
          className="w-32"
        />
        <button type="button" className={iconButton} aria-label="Zoom in" onClick={() => stepZoom(zoomIn(zoom))}>
          <Plus className="size-4" />
        </button>
        <button
          type="button"
          className="rounded px-2 py-1 hover:bg-[var(--accent)] disabled:opacity-40"
          disabled={isResetZoomDisabled(zoom, minZoom)}
          onClick={() => setZoom(resetZoomValue(minZoom))}
        >
          Reset zoom
        </button>
      </div>
    </div>
  );
});

const Ruler = memo(function Ruler({ marks, pps, fps }: { marks: { time: number; isLabel: boolean }[]; pps: number; fps: number }) {
  // Marks and labels are keyed by their place in the list, not by their time: a scroll
  // moves the nodes already there instead of making new ones.
  const labels = marks.filter((m) => m.isLabel);
  return (
    <div className="relative border-b border-[var(--border)]" style={{ height: RULER_HEIGHT }} data-testid="timeline-ruler">
      {marks.map((m, i) => (
        <div key={i} className="absolute bottom-0 w-px bg-[var(--muted-foreground)]" style={{ left: m.time * pps, height: m.isLabel ? 10 : 5 }} />
      ))}
      {labels.map((m, i) => (
        <span
          key={`label-${i}`}
          className="absolute bottom-2.5 text-[10px] whitespace-nowrap text-[var(--muted-foreground)]"
          style={{ left: m.time * pps + 4 }}
        >
          {formatRulerLabel({ time: m.time, fps })}
        </span>
      ))}
    </div>
  );
});

const BookmarksRow = memo(function BookmarksRow({ bookmarks, pps, onSeek }: { bookmarks: number[]; pps: number; onSeek: (t: number) => void }) {
  return (
    <div className="relative border-b border-[var(--border)]" style={{ height: BOOKMARKS_HEIGHT }}>
      {bookmarks.map((b) => (
        <button
          key={b}
          type="button"
          data-bookmark
          aria-label={`Seek to bookmark at ${b}s`}
          className="absolute top-0.5 size-3 -translate-x-1/2 rotate-45 rounded-[2px] bg-amber-400"
          style={{ left: b * pps }}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => onSeek(b)}
        />
      ))}
    </div>
  );
});

function TrackLabel(props: {
  track: TrackRecord;
  clockMuted: boolean;
  hiddenByMode: boolean;
  onToggle: () => void;
  onContextMenu: (e: React.MouseEvent) => void;
}) {
  const { track } = props;
  const off = track.type === "text" ? track.hidden || props.hiddenByMode : track.muted || props.clockMuted;
  const Icon: (p: { className?: string }) => ReactNode =
    track.type === "text" ? (off ? EyeOff : Eye) : off ? VolumeX : Volume2;
  return (
    <div
      className="flex items-center gap-1 px-2"
      style={{ height: trackHeight(track), marginBottom: 4 }}
      onContextMenu={props.onContextMenu}
      data-track-label={track.id}
    >
      <button
        type="button"
        className="inline-flex size-5 items-center justify-center rounded hover:bg-[var(--accent)]"
        aria-label={track.type === "text" ? (off ? "Show track" : "Hide track") : off ? "Unmute track" : "Mute track"}
        aria-pressed={!off}
        onClick={props.onToggle}
      >
        <Icon className="size-3.5" />
      </button>
      <span className="truncate">{track.name}</span>
    </div>
  );
}

const TrackRow = memo(function TrackRow(props: {
  track: TrackRecord;
  top: number;
  zoom: number;
  elements: ElementRecord[];
  selectedIds: Set<string>;
  assetsById: Map<string, MediaAsset>;
  drag: DragView | null;
  resize: ResizeState | null;
  stripPunctuation: boolean;
  renderWaveform?: WaveformSlot;
  projectId: string;
  viewport: HTMLElement | null;
  liveText: LiveCueText;
}) {
  const { track, zoom, drag, resize } = props;
  const h = trackHeight(track);
  const pps = PIXELS_PER_SECOND * zoom;
  const locked = (e: ElementRecord) => isMainTrack(track) && (e.type === "video" || e.type === "image");
  // Boxes are keyed by slot: a box that stays in view keeps its node (a dragged or
  // resized one too), and one coming into view reuses a node that left it.
  const slotsRef = useRef<ReadonlyMap<string, number>>(new Map());
  const placed = useMemo(() => {
    const { slots, placed } = assignBoxSlots(slotsRef.current, props.elements);
    slotsRef.current = slots;
    return placed;
  }, [props.elements]);
  return (
    <div
      className="absolute left-0 w-full"
      style={{ top: props.top, height: h, [PPS_VARIABLE]: pps } as React.CSSProperties}
      data-track-id={track.id}
      data-track-row
    >
      {track.elements.length === 0 && (
        <div className="pointer-events-none absolute inset-0 rounded-md border border-dashed border-[var(--border)]" />
      )}
      {placed.map(({ element, slot }) => {
        const dragged = drag?.elementId === element.id;
        const resized = resize?.element.id === element.id && resize.result;
        return (
          <ElementBox
            key={slot}
            element={element}
            track={track}
            asset={"mediaId" in element && element.mediaId ? props.assetsById.get(element.mediaId) : undefined}
            selected={props.selectedIds.has(element.id)}
            locked={locked(element)}
            dragTime={dragged ? drag!.time : undefined}
            dragOffsetY={dragged ? drag!.offsetY : undefined}
            resizeStart={resized ? resize!.result!.startTime : undefined}
            resizeDuration={resized ? resize!.result!.duration : undefined}
            stripTrailingPunctuation={props.stripPunctuation}
            renderWaveform={props.renderWaveform}
            projectId={props.projectId}
            viewport={props.viewport}
            liveText={props.liveText}
          />
        );
      })}
    </div>
  );
});

/** The playhead follows the clock on its own, without redrawing the panel. */
function Playhead({
  editor,
  zoom,
  height,
  scrollRef,
  onPress,
}: {
  editor: EditorCore;
  zoom: number;
  height: number;
  scrollRef: React.RefObject<HTMLDivElement | null>;
  onPress: (clientX: number) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const place = () => {
      const el = ref.current;
      if (!el) return;
      const x = editor.playback.getCurrentTime() * PIXELS_PER_SECOND * zoom;
      el.style.transform = `translateX(${x}px)`;
      const scroller = scrollRef.current;
      if (scroller && editor.playback.getMode() === "playing") {
        if (x < scroller.scrollLeft || x > scroller.scrollLeft + scroller.clientWidth) {
          const max = scroller.scrollWidth - scroller.clientWidth;
          scroller.scrollLeft = Math.max(0, Math.min(max, x - scroller.clientWidth / 2));
        }
      }
    };
    place();
    return editor.playback.subscribe(place);
  }, [editor, zoom, scrollRef]);
  const step = (sign: number) => {
    const fps = Math.max(1, fpsOf(editor));
    const total = editor.timeline.getTotalDuration();
    editor.playback.seek({ time: Math.max(0, Math.min(total, editor.playback.getCurrentTime() + sign / fps)) });
  };
  return (
    <div
      ref={ref}
      data-playhead
      role="slider"
      tabIndex={0}
      aria-label="Timeline playhead"
      aria-valuemin={0}
      aria-valuenow={editor.playback.getCurrentTime()}
      className="absolute top-0 left-0 z-30 -ml-px w-0.5 cursor-ew-resize bg-[var(--primary)] outline-none"
      style={{ height }}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        onPress(e.clientX);
      }}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
          e.preventDefault();
          step(e.key === "ArrowLeft" ? -1 : 1);
        }
      }}
    >
      <div className="absolute -top-0 -left-[5px] size-0 border-x-[6px] border-t-[8px] border-x-transparent border-t-[var(--primary)]" />
    </div>
  );
}
