// The trim gesture of the timeline: a handle dragged with the pointer shows the
// resized element as it goes (snapped, held between its neighbours on the track) and
// makes one resize of the timeline manager at its end.
import { useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, trimBoundsOnTrack, type ElementRecord, type TrackRecord } from "@/core/projectRecord";
import { collectSnapPoints, resolveTrimResize, snapToPoints, type TrimResult } from "./geometry";
import { useSnappingStore } from "@/stores/snappingStore";

export interface ResizeState {
  element: ElementRecord;
  track: TrackRecord;
  side: "left" | "right";
  startX: number;
  result: TrimResult | null;
}

/** The project's frame rate, 30 when it has none. */
export const fpsOf = (editor: EditorCore) => {
  const fps = editor.project.getActiveOrNull()?.settings.fps;
  return fps && fps > 0 ? fps : 30;
};

export function useTrimGesture({
  editor,
  zoomRef,
  onSnapLine,
}: {
  editor: EditorCore;
  zoomRef: RefObject<number>;
  /** The time of the active snap point while resizing, null when none. */
  onSnapLine: (time: number | null) => void;
}) {
  const [resize, setResize] = useState<ResizeState | null>(null);
    const beginResize = (event: ReactPointerEvent, element: ElementRecord, track: TrackRecord, side: "left" | "right") => {
      const state: ResizeState = { element, track, side, startX: event.clientX, result: null };
      setResize(state);
      const points = collectSnapPoints({ tracks: editor.timeline.getTracks(), excludeElementId: element.id, playheadTime: editor.playback.getCurrentTime() });
      const bounds = trimBoundsOnTrack({ elements: track.elements, elementId: element.id });
      const move = (e: PointerEvent) => {
        const p = PIXELS_PER_SECOND * zoomRef.current;
        let delta = (e.clientX - state.startX) / p;
        let line: number | null = null;
        if (useSnappingStore.getState().snappingEnabled) {
          const edge = side === "left" ? element.startTime + delta : element.startTime + element.duration + delta;
          const snapped = snapToPoints({ time: edge, points, zoom: zoomRef.current });
          if (snapped.snapPoint) {
            delta += snapped.time - edge;
            line = snapped.time;
          }
        }
        state.result = resolveTrimResize({
          side,
          delta,
          elementType: element.type,
          initialTrimStart: element.trimStart,
          initialTrimEnd: element.trimEnd,
          initialStartTime: element.startTime,
          initialDuration: element.duration,
          fps: fpsOf(editor),
          bounds,
        });
        onSnapLine(line);
        setResize({ ...state });
      };
      const up = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        setResize(null);
        onSnapLine(null);
        const r = state.result;
        if (!r) return;
        // One resize is one undo step.
        editor.timeline.resizeElement({ trackId: track.id, elementId: element.id, ...r });
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    };
  return { resize, beginResize };
}
