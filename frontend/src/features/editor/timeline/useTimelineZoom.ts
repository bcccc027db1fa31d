// The timeline's zoom changes: laying a zoom out (with the playhead kept in place
// above a threshold), and the gestures that only scale the drawn layers until they rest.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, type Dispatch, type RefObject, type SetStateAction } from "react";
import { flushSync } from "react-dom";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, ZOOM_ANCHOR_PLAYHEAD_THRESHOLD } from "@/core/projectRecord";
import { ZOOM_GESTURE_SETTLE_MS, ZOOM_PREVIEW_MIN_FACTOR, contentWidth, playheadAnchoredScroll, zoomToSlider } from "./geometry";

/** The view's scroll and width; `afterZoom` marks the first layout after a zoom change. */
export interface ViewportState {
  scrollLeft: number;
  width: number;
  afterZoom: boolean;
}

/** The zoom shown (a gesture's while one is in progress), and a way to hear it change. */
export interface ShownZoom {
  get: () => number;
  subscribe: (listener: () => void) => () => void;
}

export interface TimelineZoom {
  /** The laid-out zoom, for handlers that read it when they run. */
  ref: RefObject<number>;
  /** Lays a zoom out at once, ending any gesture in progress. */
  set: (next: number) => void;
  /** One step of a zoom gesture. */
  step: (next: number) => void;
  shown: ShownZoom;
}

export function useTimelineZoom({
  editor,
  scrollRef,
  zoom,
  zoomRef,
  setZoomState,
  setViewport,
  layout,
  writeViewState,
}: {
  editor: EditorCore;
  scrollRef: RefObject<HTMLDivElement | null>;
  zoom: number;
  zoomRef: RefObject<number>;
  setZoomState: Dispatch<SetStateAction<number>>;
  setViewport: Dispatch<SetStateAction<ViewportState>>;
  /** What a zoom change reads when it is asked for. */
  layout: { minZoom: number; totalDuration: number; width: number };
  writeViewState: () => void;
}): TimelineZoom {
  const { minZoom } = layout;
  // The zoom's first layout already carries the scroll the zoom will leave (one
  // render a step, not two).
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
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
      const scrollWidth = Math.max(contentWidth({ panelWidth: panel, zoom: next, minZoom: min, totalDuration: total }), visibleWidth);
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
    [editor, scrollRef, zoomRef, setZoomState, setViewport],
  );

  // ---- zoom gestures ----
  // While the slider is dragged, the wheel turned with Ctrl or the buttons pressed in
  // a burst, each step only scales the drawn layers (the ruler row and the tracks)
  // around the point the zoom keeps in place; the zoom is laid out for real once the
  // gesture rests. Relaying every box out at each step costs more than a frame.
  const previewRef = useRef<number | null>(null);
  const previewListeners = useRef(new Set<() => void>());
  const settleTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const scaleLayers = useCallback(
    (factor: number, origin: number) => {
      const el = scrollRef.current;
      if (!el) return;
      for (const layer of el.querySelectorAll<HTMLElement>("[data-zoom-layer]")) {
        layer.style.transformOrigin = factor === 1 ? "" : `${origin}px 0`;
        layer.style.transform = factor === 1 ? "" : `scaleX(${factor})`;
      }
    },
    [scrollRef],
  );
  const endPreview = useCallback(() => {
    if (settleTimer.current) clearTimeout(settleTimer.current);
    settleTimer.current = null;
    const target = previewRef.current;
    previewRef.current = null;
    for (const listener of previewListeners.current) listener();
    return target;
  }, []);
  const setZoom = useCallback(
    (next: number) => {
      endPreview();
      if (next === zoomRef.current) scaleLayers(1, 0);
      layoutZoom(next);
    },
    [endPreview, layoutZoom, scaleLayers, zoomRef],
  );
  const settleZoom = useCallback(() => {
    const target = endPreview();
    if (target === null) return;
    if (target === zoomRef.current) scaleLayers(1, 0);
    else layoutZoom(target);
  }, [endPreview, layoutZoom, scaleLayers, zoomRef]);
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
    [editor, scaleLayers, setZoom, settleZoom, scrollRef, zoomRef],
  );
  const shown = useMemo<ShownZoom>(
    () => ({
      get: () => previewRef.current ?? zoomRef.current,
      subscribe: (listener: () => void) => {
        previewListeners.current.add(listener);
        return () => previewListeners.current.delete(listener);
      },
    }),
    [zoomRef],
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
  }, [settleZoom, scrollRef]);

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
  }, [zoom, minZoom, editor, writeViewState, scaleLayers, scrollRef, setViewport]);

  return useMemo(() => ({ ref: zoomRef, set: setZoom, step: stepZoom, shown }), [zoomRef, setZoom, stepZoom, shown]);
}
