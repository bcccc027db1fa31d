// The timeline at the bottom of the editor: ruler, bookmarks, tracks with their
// element boxes, the playhead; moving, trimming, selecting, scrubbing and zooming.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EditorCore } from "@/core/EditorCore";
import type { ElementRecord, TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { clampSnapTime } from "@/core/timeCode";
import { useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { useSnappingStore } from "@/stores/snappingStore";
import type { LiveCueText, WaveformSlot } from "./ElementBox";
import { ElementWaveform } from "./ElementWaveform";
import {
  HEADER_HEIGHT,
  indexTrackElements,
  rulerMarginPx,
  rulerMarks,
  trackHeight,
  trackTop,
  tracksAreaHeight,
  tracksContentHeight,
  visibleElements,
  visibleTimeRange,
  type TrackElementIndex,
} from "./geometry";
import { Playhead } from "./Playhead";
import { TimelineMenu, useTimelineMenus } from "./TimelineMenu";
import { BookmarksRow, Ruler } from "./TimelineRuler";
import { TimelineToolbar } from "./TimelineToolbar";
import { TrackLabels } from "./TrackLabels";
import { TrackRow } from "./TrackRow";
import { useNotifierValue as useNotifier } from "../useNotifierValue";
import { fpsOf, useTrimGesture } from "./useTrimGesture";
import { useTimelineViewport, type TimelineLayout } from "./useTimelineViewport";
import { useAutoScroll, useScrubGesture } from "./useScrubGesture";
import { useMoveGesture, useSelectionBoxGesture } from "./useMoveGesture";
import { useTimelineFileDrop, type TimelineDropDeps } from "./timelineDrop";

export interface TimelinePanelProps {
  editor: EditorCore;
  /** Draws the waveform strip inside boxes with sound (the waveform service's strip by default). */
  renderWaveform?: WaveformSlot;
  /** Media import used by dropped audio files. */
  dropDeps?: Partial<TimelineDropDeps>;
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

/** What is drawn of the tracks and the ruler: the elements in view and the ruler's marks. */
function useDrawnContent({ tracks, layout, rulerSpan, fps }: { tracks: TrackRecord[]; layout: TimelineLayout; rulerSpan: number; fps: number }) {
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
  const { zoom, scrollLeft, visibleWidth, afterZoom } = layout;
  const range = visibleTimeRange({ scrollLeft, visibleWidth, zoom });
  const marks = useMemo(() => {
    const margin = rulerMarginPx({ scrollLeft, visibleWidth, afterZoomChange: afterZoom });
    return rulerMarks({ span: rulerSpan, zoom, fps, startPx: scrollLeft - margin, endPx: scrollLeft + visibleWidth + margin });
  }, [rulerSpan, zoom, fps, scrollLeft, visibleWidth, afterZoom]);
  return { elementsOf: (trackId: string) => visibleElements(indexes.get(trackId)!, range), marks };
}

const defaultWaveform: WaveformSlot = (p) => (
  <ElementWaveform projectId={p.projectId} element={p.element} mediaAsset={p.mediaAsset} viewport={p.viewport} height={trackHeight(p.track)} />
);

export function TimelinePanel({ editor, renderWaveform = defaultWaveform, dropDeps }: TimelinePanelProps) {
  // The tracks follow the timeline's notices and the cue store's changes of cues:
  // an undo of a text edit puts the cue store back without a timeline notice.
  const trackSource = useMemo(
    () => ({
      subscribe: (onChange: () => void) => {
        const offTimeline = editor.timeline.subscribe(onChange);
        const offCues = editor.subtitle.subscribe({ kinds: ["structural", "timing-edit", "style-edit"] }, onChange);
        return () => {
          offTimeline();
          offCues();
        };
      },
    }),
    [editor],
  );
  const tracks = useNotifier(trackSource, () => editor.timeline.getTracks());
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
  const snappingEnabled = useSnappingStore((s) => s.snappingEnabled);
  const toggleSnapping = useSnappingStore((s) => s.toggleSnapping);
  const stripPunctuation = useSubtitleDisplayStore((s) => s.stripTrailingClausePunctuation);
  const projectId = editor.project.getActiveOrNull()?.metadata.id ?? "";

  const totalDuration = useMemo(() => editor.timeline.getTotalDuration(), [editor, tracks]);
  const fps = fpsOf(editor);

  const { scroller, layout, zoom, pointer, writeViewState } = useTimelineViewport({ editor, totalDuration });
  const scrollRef = scroller.ref;
  const { pps, contentWidth: contentW } = layout;
  const contentH = tracksContentHeight(tracks);
  const rulerSpan = Math.max(totalDuration, contentW / pps);

  const [snapLine, setSnapLine] = useState<number | null>(null);
  const { resize, beginResize } = useTrimGesture({ editor, zoomRef: zoom.ref, onSnapLine: setSnapLine });
  const ignoreClickRef = useRef(false);

  const { autoScrollPointer, startAutoScroll, stopAutoScroll } = useAutoScroll({ scrollRef, contentW });
  const startScrub = useScrubGesture({ editor, scrollRef, zoomRef: zoom.ref, autoScrollPointer, startAutoScroll, stopAutoScroll, writeViewState });

  // ---- pressing on the tracks ----

  const isSelected = useCallback(
    (elementId: string) => editor.selection.getSelectedElements().some((r) => r.elementId === elementId),
    [editor],
  );

  const assetsById = useMemo(() => new Map(assets.map((a) => [a.id, a])), [assets]);
  const assetOf = (element: ElementRecord): MediaAsset | undefined =>
    "mediaId" in element && element.mediaId ? assetsById.get(element.mediaId) : undefined;

  const gesture = { editor, zoomRef: zoom.ref, pointerTime: pointer.time, pointerContent: pointer.content, onSnapLine: setSnapLine };
  const { drag, beginElementPress } = useMoveGesture({ ...gesture, isSelected, assetOf, autoScrollPointer, startAutoScroll, stopAutoScroll });
  const { box, beginEmptyPress } = useSelectionBoxGesture({ ...gesture, ignoreClickRef, writeViewState });
  const menus = useTimelineMenus({ editor, tracks, assetOf });

  const onTracksPointerDown = (event: React.PointerEvent) => {
    menus.close();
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

  // ---- audio files dropped on the window ----

  const { dropLineY: fileDropLineY } = useTimelineFileDrop({
    editor,
    deps: dropDeps,
    tracksOrigin: () => {
      const el = scrollRef.current;
      if (!el) return null;
      const rect = el.getBoundingClientRect();
      return { left: rect.left - el.scrollLeft, top: rect.top - el.scrollTop + HEADER_HEIGHT, zoom: zoom.ref.current };
    },
  });

  // ---- what is drawn ----

  const { elementsOf, marks } = useDrawnContent({ tracks, layout, rulerSpan, fps });
  const selectedIds = useMemo(() => new Set(selection.map((r) => r.elementId)), [selection]);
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
        zoom={layout.zoom}
        minZoom={layout.minZoom}
        setZoom={zoom.set}
        stepZoom={zoom.step}
        shownZoom={zoom.shown}
        snappingEnabled={snappingEnabled}
        toggleSnapping={toggleSnapping}
      />
      <div className="flex min-h-0 flex-1">
        <TrackLabels editor={editor} tracks={tracks} labelsRef={scroller.labelsRef} scrollRef={scrollRef} onContextMenu={menus.onTrackLabelMenu} />
        <div
          ref={scrollRef}
          data-testid="timeline-scroll"
          className="relative min-w-0 flex-1 overflow-auto"
          style={{ maxHeight: HEADER_HEIGHT + 800, touchAction: "none" }}
          onScroll={scroller.onScroll}
        >
          <div className="relative" style={{ width: contentW, height: contentHeight }}>
            <div
              data-zoom-layer
              className={`${headerSticks ? "sticky" : "absolute left-0"} top-0 z-20 bg-[var(--card)]`}
              style={{ height: HEADER_HEIGHT, width: contentW }}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                if ((e.target as HTMLElement).closest("[data-bookmark], [data-playhead]")) return;
                menus.close();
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
              onContextMenu={menus.onTracksContextMenu}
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
                  zoom={layout.zoom}
                  elements={elementsOf(track.id)}
                  liveText={liveText}
                  selectedIds={selectedIds}
                  assetsById={assetsById}
                  drag={drag}
                  resize={resize}
                  stripPunctuation={stripPunctuation}
                  renderWaveform={renderWaveform}
                  projectId={projectId}
                  viewport={scroller.element}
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
            <Playhead editor={editor} zoom={layout.zoom} height={playheadHeight} scrollRef={scrollRef} onPress={startScrub} />
          </div>
        </div>
      </div>
      {menus.menu && <TimelineMenu menu={menus.menu} onClose={menus.close} />}
    </section>
  );
}
