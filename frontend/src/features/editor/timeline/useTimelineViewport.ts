// The timeline's viewport: its measured width, the zoom (with its minimum; see
// useTimelineZoom), the scroll position and the view state written to the project,
// and the mapping from pointer to time and content.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, ZOOM_MAX } from "@/core/projectRecord";
import { HEADER_HEIGHT, contentWidth as computeContentWidth, fitZoom } from "./geometry";
import { useTimelineZoom, type TimelineZoom, type ViewportState } from "./useTimelineZoom";
import { useViewportScroll } from "./useViewportScroll";

/** What the current layout draws. */
export interface TimelineLayout {
  zoom: number;
  minZoom: number;
  /** Pixels per second at the zoom. */
  pps: number;
  /** The scrolled content's width. */
  contentWidth: number;
  /** The visible part of the content. */
  scrollLeft: number;
  visibleWidth: number;
  /** The first layout after a zoom change. */
  afterZoom: boolean;
}

export interface TimelineScroller {
  /** The scrolling tracks area. */
  ref: RefObject<HTMLDivElement | null>;
  /** The same element once it is mounted (what lazy drawing inside it watches). */
  element: HTMLElement | null;
  /** The track label column, which follows the vertical scroll. */
  labelsRef: RefObject<HTMLDivElement | null>;
  onScroll: () => void;
}

export interface TimelineViewport {
  scroller: TimelineScroller;
  layout: TimelineLayout;
  zoom: TimelineZoom;
  /** Where a pointer is: the time under it, and its place in the tracks' content. */
  pointer: { time: (clientX: number) => number; content: (clientX: number, clientY: number) => { x: number; y: number } };
  /** Stores the zoom, the scroll and the playhead in the project's view state. */
  writeViewState: (patch?: { playheadTime?: number }) => void;
}

export function useTimelineViewport({ editor, totalDuration }: { editor: EditorCore; totalDuration: number }): TimelineViewport {
  const scrollRef = useRef<HTMLDivElement>(null);
  const [viewportEl, setViewportEl] = useState<HTMLElement | null>(null);
  useLayoutEffect(() => setViewportEl(scrollRef.current), []);
  const labelsRef = useRef<HTMLDivElement>(null);
  const [panelWidth, setPanelWidth] = useState<number | null>(null);
  const [viewport, setViewport] = useState<ViewportState>({ scrollLeft: 0, width: 0, afterZoom: false });
  const minZoom = fitZoom({ panelWidth, totalDuration });
  // A project without a stored view opens at the minimum zoom.
  const stored = useMemo(() => editor.project.getActiveOrNull()?.timelineViewState ?? null, [editor]);
  const [zoom, setZoomState] = useState(() => Math.min(ZOOM_MAX, Math.max(minZoom, stored?.zoomLevel ?? minZoom)));
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const width = panelWidth ?? 1000;
  const contentW = computeContentWidth({ panelWidth: width, zoom, minZoom, totalDuration });

  // ---- measuring and the view state ----

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => {
      setPanelWidth(el.clientWidth || null);
      setViewport({ scrollLeft: el.scrollLeft, width: el.clientWidth, afterZoom: false });
    };
    measure();
    const observer = new ResizeObserver(() => requestAnimationFrame(measure));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A later rise of the minimum raises a smaller zoom to it.
  useEffect(() => {
    if (zoom < minZoom) setZoomState(minZoom);
  }, [minZoom, zoom]);

  const writeViewState = useCallback(
    (patch: { playheadTime?: number } = {}) => {
      const el = scrollRef.current;
      if (!editor.project.getActiveOrNull()) return;
      editor.project.setTimelineViewState({
        viewState: {
          zoomLevel: zoomRef.current,
          scrollLeft: el?.scrollLeft ?? 0,
          playheadTime: patch.playheadTime ?? editor.playback.getCurrentTime(),
        },
      });
    },
    [editor],
  );

  // The initial view: the stored scroll once the content has a width, the stored playhead once.
  const restoredRef = useRef(false);
  useLayoutEffect(() => {
    if (restoredRef.current || !panelWidth) return;
    restoredRef.current = true;
    const el = scrollRef.current;
    if (el && stored?.scrollLeft) el.scrollLeft = stored.scrollLeft;
    if (stored && stored.playheadTime > 0) editor.playback.seek({ time: stored.playheadTime });
  }, [panelWidth, editor, stored]);

  const zoomControl = useTimelineZoom({
    editor,
    scrollRef,
    zoom,
    zoomRef,
    setZoomState,
    setViewport,
    layout: { minZoom, totalDuration, width },
    writeViewState,
  });
  const onScroll = useViewportScroll({ editor, scrollRef, labelsRef, setViewport, writeViewState, zoom: zoomControl });

  // ---- coordinates ----

  const pointerTime = useCallback((clientX: number) => {
    const el = scrollRef.current!;
    const rect = el.getBoundingClientRect();
    return Math.max(0, (clientX - rect.left + el.scrollLeft) / (PIXELS_PER_SECOND * zoomRef.current));
  }, []);
  const pointerContent = useCallback((clientX: number, clientY: number) => {
    const el = scrollRef.current!;
    const rect = el.getBoundingClientRect();
    return { x: clientX - rect.left + el.scrollLeft, y: clientY - rect.top + el.scrollTop - HEADER_HEIGHT };
  }, []);

  return {
    scroller: { ref: scrollRef, element: viewportEl, labelsRef, onScroll },
    layout: {
      zoom,
      minZoom,
      pps: PIXELS_PER_SECOND * zoom,
      contentWidth: contentW,
      scrollLeft: viewport.scrollLeft,
      visibleWidth: viewport.width || width,
      afterZoom: viewport.afterZoom,
    },
    zoom: zoomControl,
    pointer: { time: pointerTime, content: pointerContent },
    writeViewState,
  };
}
