// Drags the selected visual elements on the preview: live moves without history,
// one undoable step on release (none for a move of half a canvas pixel or less).
import { useRef, type PointerEvent } from "react";
import type { EditorCore } from "@/core/EditorCore";
import type { ElementRecord, Transform } from "@/core/projectRecord";
import type { Size } from "./previewSizes";

export function clientToCanvasPoint(
  client: { x: number; y: number },
  rect: { left: number; top: number; width: number; height: number },
  canvasSize: Size,
): { x: number; y: number } {
  if (!(rect.width > 0) || !(rect.height > 0)) return { x: 0, y: 0 };
  return {
    x: ((client.x - rect.left) * canvasSize.width) / rect.width,
    y: ((client.y - rect.top) * canvasSize.height) / rect.height,
  };
}

type Movable = { trackId: string; elementId: string; transform: Transform };

interface DragState {
  pointerId: number;
  start: { x: number; y: number };
  items: Movable[];
  delta: { x: number; y: number };
}

const DRAG_MARK = "preview-transform-drag";

const hasTransform = (e: ElementRecord): e is ElementRecord & { transform: Transform } =>
  (e.type === "video" || e.type === "image" || e.type === "text") && !!(e as { transform?: Transform }).transform;

export function PreviewTransformDrag({ editor, canvasSize }: { editor: EditorCore; canvasSize: Size }) {
  const drag = useRef<DragState | null>(null);

  const point = (e: PointerEvent<HTMLDivElement>) =>
    clientToCanvasPoint({ x: e.clientX, y: e.clientY }, e.currentTarget.getBoundingClientRect(), canvasSize);

  const moved = (items: Movable[], delta: { x: number; y: number }) =>
    items.map((m) => ({
      trackId: m.trackId,
      elementId: m.elementId,
      updates: {
        transform: { ...m.transform, position: { x: m.transform.position.x + delta.x, y: m.transform.position.y + delta.y } },
      } as Partial<ElementRecord>,
    }));

  return (
    <div
      data-testid="preview-transform-drag"
      className="absolute inset-0 z-[3]"
      onPointerDown={(e) => {
        if (e.button !== 0 || drag.current) return;
        const selected = editor.selection.getSelectedElements();
        if (!selected.length) return;
        const items: Movable[] = editor.timeline
          .getElementsWithTracks({ elements: selected })
          .filter(({ element }) => hasTransform(element))
          .map(({ track, element }) => ({
            trackId: track.id,
            elementId: element.id,
            transform: (element as ElementRecord & { transform: Transform }).transform,
          }));
        if (!items.length) return;
        drag.current = { pointerId: e.pointerId, start: point(e), items, delta: { x: 0, y: 0 } };
        // The drag records as it goes and becomes one step when it ends.
        editor.command.mark(DRAG_MARK);
        e.currentTarget.setPointerCapture?.(e.pointerId);
        e.preventDefault();
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.pointerId !== e.pointerId) return;
        const p = point(e);
        d.delta = { x: p.x - d.start.x, y: p.y - d.start.y };
        editor.timeline.updateElements({ updates: moved(d.items, d.delta), pushHistory: true });
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        if (!d || d.pointerId !== e.pointerId) return;
        drag.current = null;
        e.currentTarget.releasePointerCapture?.(e.pointerId);
        if (Math.abs(d.delta.x) <= 0.5 && Math.abs(d.delta.y) <= 0.5) editor.command.bailToMark(DRAG_MARK);
        else editor.command.squashToMark(DRAG_MARK);
      }}
      onPointerCancel={() => {
        const d = drag.current;
        drag.current = null;
        if (d) editor.command.bailToMark(DRAG_MARK);
      }}
    />
  );
}
