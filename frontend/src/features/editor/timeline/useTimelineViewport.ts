// The timeline's viewport: its measured width, the zoom (with its minimum, buttons,
// wheel and the playhead kept in place on a zoom), the scroll position and the view
// state written to the project, and the mapping from pointer to time and content.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, ZOOM_ANCHOR_PLAYHEAD_THRESHOLD, ZOOM_MAX } from "@/core/projectRecord";
import {
  HEADER_HEIGHT,
  ZOOM_GESTURE_SETTLE_MS,
  ZOOM_PREVIEW_MIN_FACTOR,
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
    const layoutZoom = useCallback(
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

    // ---- zoom gestures ----
    // While the slider is dragged, the wheel turned with Ctrl or the buttons pressed in
    // a burst, each step only scales the drawn layers (the ruler row and the tracks)
    // around the point the zoom keeps in place; the zoom is laid out for real once the
    // gesture rests. Relaying every box out at each step costs more than a frame.
    const previewRef = useRef<number | null>(null);
    const previewListeners = useRef(new Set<() => void>());
    const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
    const scaleLayers = useCallback((factor: number, origin: number) => {
      const el = scrollRef.current;
      if (!el) return;
      for (const layer of el.querySelectorAll<HTMLElement>("[data-zoom-layer]")) {
        layer.style.transformOrigin = factor === 1 ? "" : `${origin}px 0`;
        layer.style.transform = factor === 1 ? "" : `scaleX(${factor})`;
      }
    }, []);
    const endPreview = useCallback(() => {
      if (settleTimer.current) clearTimeout(settleTimer.current);
      settleTimer.current = null;
      const target = previewRef.current;
      previewRef.current = null;
      for (const listener of previewListeners.current) listener();
      return target;
    }, []);
    /** Lays a zoom out at once, ending any gesture in progress. */
    const setZoom = useCallback(
      (next: number) => {
        endPreview();
        if (next === zoomRef.current) scaleLayers(1, 0);
        layoutZoom(next);
      },
      [endPreview, layoutZoom, scaleLayers],
    );
    const settleZoom = useCallback(() => {
      const target = endPreview();
      if (target === null) return;
      if (target === zoomRef.current) scaleLayers(1, 0);
      else layoutZoom(target);
    }, [endPreview, layoutZoom, scaleLayers]);
    /** One step of a zoom gesture. */
    const stepZoom = useCallback(
      (next: number) => {
        const el = scrollRef.current;
        const committed = zoomRef.current;
        const factor = next / committed;
        // Zooming out shows time no box was drawn for: that step is laid out for real.
        if (!el || factor < ZOOM_PREVIEW_MIN_FACTOR) {
          setZoom(next);
          return;
        }
        previewRef.current = next;
        const anchored = zoomToSlider({ zoom: next, minZoom: layoutRef.current.minZoom }) >= ZOOM_ANCHOR_PLAYHEAD_THRESHOLD;
        scaleLayers(factor, anchored ? editor.playback.getCurrentTime() * PIXELS_PER_SECOND * committed : 0);
        for (const listener of previewListeners.current) listener();
        if (settleTimer.current) clearTimeout(settleTimer.current);
        settleTimer.current = setTimeout(settleZoom, ZOOM_GESTURE_SETTLE_MS);
      },
      [editor, scaleLayers, setZoom, settleZoom],
    );
    /** The zoom shown: the gesture's while one is in progress. */
    const shownZoom = useMemo(
      () => ({
        get: () => previewRef.current ?? zoomRef.current,
        subscribe: (listener: () => void) => {
          previewListeners.current.add(listener);
          return () => previewListeners.current.delete(listener);
        },
      }),
      [],
    );
    // A press on the timeline during a gesture maps the pointer at the zoom shown.
    useEffect(() => {
      const el = scrollRef.current;
      if (!el) return;
      const onPress = () => {
        if (previewRef.current !== null) flushSync(settleZoom);
      };
      el.addEventListener("pointerdown", onPress, true);
      return () => {
        el.removeEventListener("pointerdown", onPress, true);
        if (settleTimer.current) clearTimeout(settleTimer.current);
      };
    }, [settleZoom]);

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
      // The zoom is laid out: the layers drop the gesture's scaling in the same frame.
      if (previewRef.current === null) scaleLayers(1, 0);
      // Drawn again only when the layout left another scroll than the one foreseen.
      const scrollLeft = el.scrollLeft;
      const visibleWidth = el.clientWidth;
      setViewport((v) => (v.afterZoom && v.scrollLeft === scrollLeft && v.width === visibleWidth ? v : { scrollLeft, width: visibleWidth, afterZoom: true }));
      writeViewState();
    }, [zoom, minZoom, editor, writeViewState, scaleLayers]);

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
          stepZoom(wheelZoom({ zoom: shownZoom.get(), deltaY: event.deltaY, minZoom: fitZoom({ panelWidth: el.clientWidth, totalDuration: editor.timeline.getTotalDuration() }) }));
          return;
        }
        el.scrollLeft += wheelScrollPixels({ deltaY: event.deltaY, deltaMode: event.deltaMode, visibleWidth: el.clientWidth });
      };
      el.addEventListener("wheel", onWheel, { passive: false });
      return () => el.removeEventListener("wheel", onWheel);
    }, [editor, stepZoom, shownZoom]);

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
    stepZoom,
    shownZoom,
    pps,
    width,
    contentW,
    writeViewState,
    onScroll,
    pointerTime,
    pointerContent,
  };
}
