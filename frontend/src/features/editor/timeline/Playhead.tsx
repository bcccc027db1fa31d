import { useLayoutEffect, useRef } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND } from "@/core/projectRecord";
import { fpsOf } from "./useTrimGesture";

/** The playhead follows the clock on its own, without redrawing the panel. */
export function Playhead({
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
