// The timeline's scrolling: the label column follows the tracks' vertical scroll,
// the drawn range follows the sideways one (a frame at a time), the view state is
// written once the scroll rests, and the wheel scrolls sideways or zooms.
import { useCallback, useEffect, useRef, type Dispatch, type RefObject, type SetStateAction } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { VIEW_STATE_SCROLL_DELAY_MS, fitZoom, wheelScrollPixels, wheelZoom } from "./geometry";
import type { TimelineZoom, ViewportState } from "./useTimelineZoom";

export function useViewportScroll({
  editor,
  scrollRef,
  labelsRef,
  setViewport,
  writeViewState,
  zoom,
}: {
  editor: EditorCore;
  scrollRef: RefObject<HTMLDivElement | null>;
  labelsRef: RefObject<HTMLDivElement | null>;
  setViewport: Dispatch<SetStateAction<ViewportState>>;
  writeViewState: () => void;
  zoom: Pick<TimelineZoom, "step" | "shown">;
}): () => void {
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
  }, [writeViewState, scrollRef, labelsRef, setViewport]);
  useEffect(
    () => () => {
      if (scrollTimer.current) clearTimeout(scrollTimer.current);
      if (scrollFrame.current !== null) cancelAnimationFrame(scrollFrame.current);
    },
    [],
  );

  // The wheel: Ctrl/Cmd zooms; a vertical wheel scrolls sideways; Shift or a mostly
  // horizontal delta stays the browser's own.
  const { step: stepZoom, shown: shownZoom } = zoom;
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
  }, [editor, stepZoom, shownZoom, scrollRef]);

  return onScroll;
}
