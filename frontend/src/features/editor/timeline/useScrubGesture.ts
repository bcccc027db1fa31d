// Scrubbing on the ruler and the bookmarks row (the clock follows the pointer, once
// an animation frame), and the sideways auto-scroll while a drag or scrub nears an
// edge of the view.
import { useCallback, useRef, type RefObject } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND } from "@/core/projectRecord";
import { clampSnapTime } from "@/core/timeCode";
import { autoScrollStep } from "./geometry";
import { fpsOf } from "./useTrimGesture";

export function useAutoScroll({ scrollRef, contentW }: { scrollRef: RefObject<HTMLDivElement | null>; contentW: number }) {

  const autoScrollPointer = useRef<number | null>(null);
  const autoScrollFrame = useRef<number | null>(null);
  const startAutoScroll = useCallback(() => {
    const step = () => {
      const el = scrollRef.current;
      const x = autoScrollPointer.current;
      if (!el || x === null) {
        autoScrollFrame.current = null;
        return;
      }
      const rect = el.getBoundingClientRect();
      const delta = autoScrollStep({
        pointerX: x,
        left: rect.left,
        right: rect.right,
        scrollLeft: el.scrollLeft,
        maxScroll: Math.max(el.scrollWidth, contentWRef.current) - el.clientWidth,
      });
      if (delta) el.scrollLeft += delta;
      autoScrollFrame.current = requestAnimationFrame(step);
    };
    if (autoScrollFrame.current === null) autoScrollFrame.current = requestAnimationFrame(step);
  }, []);
  const stopAutoScroll = useCallback(() => {
    autoScrollPointer.current = null;
    if (autoScrollFrame.current !== null) cancelAnimationFrame(autoScrollFrame.current);
    autoScrollFrame.current = null;
  }, []);
  const contentWRef = useRef(contentW);
  contentWRef.current = contentW;
  return { autoScrollPointer, startAutoScroll, stopAutoScroll };
}

export function useScrubGesture({
  editor,
  scrollRef,
  zoomRef,
  autoScrollPointer,
  startAutoScroll,
  stopAutoScroll,
  writeViewState,
}: {
  editor: EditorCore;
  scrollRef: RefObject<HTMLDivElement | null>;
  zoomRef: RefObject<number>;
  autoScrollPointer: RefObject<number | null>;
  startAutoScroll: () => void;
  stopAutoScroll: () => void;
  writeViewState: (patch?: { playheadTime?: number }) => void;
}): (clientX: number) => void {

  return useCallback(
    (clientX: number) => {
      const total = () => editor.timeline.getTotalDuration();
      const timeAt = (x: number) => {
        const el = scrollRef.current!;
        const rect = el.getBoundingClientRect();
        const p = PIXELS_PER_SECOND * zoomRef.current;
        const contentX = Math.max(0, Math.min(total() * p, x - rect.left + el.scrollLeft));
        return clampSnapTime({ rawTime: contentX / p, duration: total(), fps: fpsOf(editor) });
      };
      editor.playback.setScrubbing({ isScrubbing: true });
      editor.playback.seek({ time: timeAt(clientX) });
      let latest = clientX;
      let frame: number | null = null;
      autoScrollPointer.current = clientX;
      startAutoScroll();
      const move = (e: PointerEvent) => {
        latest = e.clientX;
        autoScrollPointer.current = e.clientX;
        if (frame === null) {
          frame = requestAnimationFrame(() => {
            frame = null;
            editor.playback.seek({ time: timeAt(latest) });
          });
        }
      };
      const up = (e: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        if (frame !== null) cancelAnimationFrame(frame);
        stopAutoScroll();
        const t = timeAt(e.clientX);
        editor.playback.setScrubbing({ isScrubbing: false });
        editor.playback.seek({ time: t });
        writeViewState({ playheadTime: t });
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    },
    [editor, startAutoScroll, stopAutoScroll, writeViewState],
  );
}
