// The timeline's viewport: its measured width, the zoom (with its minimum, buttons,
// wheel and the playhead kept in place on a zoom), the scroll position and the view
// state written to the project, and the mapping from pointer to time and content.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, ZOOM_ANCHOR_PLAYHEAD_THRESHOLD, ZOOM_MAX } from "@/core/projectRecord";
import {
  HEADER_HEIGHT,
  VIEW_STATE_SCROLL_DELAY_MS,
  contentWidth as computeContentWidth,
  fitZoom,
  playheadAnchoredScroll,
  wheelScrollPixels,
  wheelZoom,
  zoomToSlider,
} from "./geometry";

export function useTimelineViewport({ editor, totalDuration }: { editor: EditorCore; totalDuration: number }) {
    const scrollRef = useRef<HTMLDivElement>(null);
    const [viewportEl, setViewportEl] = useState<HTMLElement | null>(null);
    useLayoutEffect(() => setViewportEl(scrollRef.current), []);
    const labelsRef = useRef<HTMLDivElement>(null);
    const [panelWidth, setPanelWidth] = useState<number | null>(null);
    // The view's scroll and width; `afterZoom` marks the first layout after a zoom change.
    const [viewport, setViewport] = useState({ scrollLeft: 0, width: 0, afterZoom: false });
    const minZoom = fitZoom({ panelWidth, totalDuration });
    // A project without a stored view opens at the minimum zoom.
    const stored = useMemo(() => editor.project.getActiveOrNull()?.timelineViewState ?? null, [editor]);
    const [zoom, setZoomState] = useState(() => Math.min(ZOOM_MAX, Math.max(minZoom, stored?.zoomLevel ?? minZoom)));
    const zoomRef = useRef(zoom);
    zoomRef.current = zoom;
    const pps = PIXELS_PER_SECOND * zoom;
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

    // What a zoom change reads when it is asked for; the zoom's first layout already
    // carries the scroll the zoom will leave (one render a step, not two).
    const layoutRef = useRef({ minZoom, totalDuration, width });
    layoutRef.current = { minZoom, totalDuration, width };
    const pendingZoomRef = useRef<{ oldZoom: number; scroll: number } | null>(null);
    const setZoom = useCallback(
      (next: number) => {
        const el = scrollRef.current;
        const pending = { oldZoom: zoomRef.current, scroll: el?.scrollLeft ?? 0 };
        pendingZoomRef.current = pending;
        setZoomState(next);
        if (!el) return;
        const visibleWidth = el.clientWidth;
        const { minZoom: min, totalDuration: total, width: panel } = layoutRef.current;
        const scrollWidth = Math.max(computeContentWidth({ panelWidth: panel, zoom: next, minZoom: min, totalDuration: total }), visibleWidth);
        const scrollLeft =
          zoomToSlider({ zoom: next, minZoom: min }) >= ZOOM_ANCHOR_PLAYHEAD_THRESHOLD
            ? playheadAnchoredScroll({
                time: editor.playback.getCurrentTime(),
                oldZoom: pending.oldZoom,
                newZoom: next,
                rememberedScroll: pending.scroll,
                scrollWidth,
                visibleWidth,
              })
            : Math.min(pending.scroll, Math.max(0, scrollWidth - visibleWidth));
        setViewport({ scrollLeft, width: visibleWidth, afterZoom: true });
      },
      [editor],
    );

    useLayoutEffect(() => {
      const pending = pendingZoomRef.current;
      const el = scrollRef.current;
      if (!pending || !el) return;
      pendingZoomRef.current = null;
      if (zoomToSlider({ zoom, minZoom }) >= ZOOM_ANCHOR_PLAYHEAD_THRESHOLD) {
        el.scrollLeft = playheadAnchoredScroll({
          time: editor.playback.getCurrentTime(),
          oldZoom: pending.oldZoom,
          newZoom: zoom,
          rememberedScroll: pending.scroll,
          scrollWidth: el.scrollWidth,
          visibleWidth: el.clientWidth,
        });
      }
      // Drawn again only when the layout left another scroll than the one foreseen.
      const scrollLeft = el.scrollLeft;
      const visibleWidth = el.clientWidth;
      setViewport((v) => (v.afterZoom && v.scrollLeft === scrollLeft && v.width === visibleWidth ? v : { scrollLeft, width: visibleWidth, afterZoom: true }));
      writeViewState();
    }, [zoom, minZoom, editor, writeViewState]);

    const scrollFrame = useRef<number | null>(null);
    const scrollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
    const onScroll = useCallback(() => {
      const el = scrollRef.current;
      if (!el) return;
      if (labelsRef.current && labelsRef.current.scrollTop !== el.scrollTop) labelsRef.current.scrollTop = el.scrollTop;
      if (scrollFrame.current === null) {
        scrollFrame.current = requestAnimationFrame(() => {
          scrollFrame.current = null;
          const scrollLeft = el.scrollLeft;
          const width = el.clientWidth;
          // The echo of a scroll the panel made itself (a zoom keeping the playhead) changes nothing.
          setViewport((v) => (v.scrollLeft === scrollLeft && v.width === width ? v : { scrollLeft, width, afterZoom: false }));
        });
      }
      if (scrollTimer.current) clearTimeout(scrollTimer.current);
      scrollTimer.current = setTimeout(() => writeViewState(), VIEW_STATE_SCROLL_DELAY_MS);
    }, [writeViewState]);
    useEffect(
      () => () => {
        if (scrollTimer.current) clearTimeout(scrollTimer.current);
        if (scrollFrame.current !== null) cancelAnimationFrame(scrollFrame.current);
      },
      [],
    );

    // The wheel: Ctrl/Cmd zooms; a vertical wheel scrolls sideways; Shift or a mostly
    // horizontal delta stays the browser's own.
    useEffect(() => {
      const el = scrollRef.current;
      if (!el) return;
      const onWheel = (event: WheelEvent) => {
        if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) return;
        event.preventDefault();
        if (event.ctrlKey || event.metaKey) {
          setZoom(wheelZoom({ zoom: zoomRef.current, deltaY: event.deltaY, minZoom: fitZoom({ panelWidth: el.clientWidth, totalDuration: editor.timeline.getTotalDuration() }) }));
          return;
        }
        el.scrollLeft += wheelScrollPixels({ deltaY: event.deltaY, deltaMode: event.deltaMode, visibleWidth: el.clientWidth });
      };
      el.addEventListener("wheel", onWheel, { passive: false });
      return () => el.removeEventListener("wheel", onWheel);
    }, [editor, setZoom]);

    // ---- coordinates ----

    const pointerTime = useCallback(
      (clientX: number) => {
        const el = scrollRef.current!;
        const rect = el.getBoundingClientRect();
        return Math.max(0, (clientX - rect.left + el.scrollLeft) / (PIXELS_PER_SECOND * zoomRef.current));
      },
      [],
    );
    const pointerContent = useCallback((clientX: number, clientY: number) => {
      const el = scrollRef.current!;
      const rect = el.getBoundingClientRect();
      return { x: clientX - rect.left + el.scrollLeft, y: clientY - rect.top + el.scrollTop - HEADER_HEIGHT };
    }, []);

  return {
    scrollRef,
    labelsRef,
    viewportEl,
    panelWidth,
    viewport,
    minZoom,
    zoom,
    zoomRef,
    setZoom,
    pps,
    width,
    contentW,
    writeViewState,
    onScroll,
    pointerTime,
    pointerContent,
  };
}
