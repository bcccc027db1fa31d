// The pointer gestures on the tracks: moving an element (a press, then a drag past
// the threshold, snapped, dropped on a track or a new one; a click seeks into an
// element with sound) and the selection box on empty space (a quick click seeks).
import { useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { EditorCore } from "@/core/EditorCore";
import { PIXELS_PER_SECOND, isMainTrack, newId, type ElementRecord, type TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import type { ElementRef } from "@/core/timelineCommands";
import { clampSnapTime, snapTimeToFrame } from "@/core/timeCode";
import { elementHasSound } from "./ElementBox";
import {
  CLICK_MAX_MS,
  DRAG_THRESHOLD_PX,
  HEADER_HEIGHT,
  collectSnapPoints,
  computeDropTarget,
  elementsInBox,
  insertionLineY,
  snapElementStart,
  type DropTarget,
} from "./geometry";
import { useSnappingStore } from "@/stores/snappingStore";
import { fpsOf } from "./useTrimGesture";

interface PendingDrag {
  element: ElementRecord;
  track: TrackRecord;
  startX: number;
  startY: number;
  clickOffset: number;
  pressedAt: number;
  modifier: boolean;
  locked: boolean;
  wasSelected: boolean;
  boxLeft: number;
  boxWidth: number;
}

export interface DragView {
  elementId: string;
  time: number;
  offsetY: number;
  dropLineY: number | null;
}

interface Gesture {
  editor: EditorCore;
  zoomRef: RefObject<number>;
  pointerTime: (clientX: number) => number;
  pointerContent: (clientX: number, clientY: number) => { x: number; y: number };
  /** The time of the active snap point, null when none. */
  onSnapLine: (time: number | null) => void;
}

export function useMoveGesture({
  editor,
  zoomRef,
  pointerTime,
  pointerContent,
  onSnapLine,
  isSelected,
  assetOf,
  autoScrollPointer,
  startAutoScroll,
  stopAutoScroll,
}: Gesture & {
  isSelected: (elementId: string) => boolean;
  assetOf: (element: ElementRecord) => MediaAsset | undefined;
  autoScrollPointer: RefObject<number | null>;
  startAutoScroll: () => void;
  stopAutoScroll: () => void;
}) {
  const [drag, setDrag] = useState<DragView | null>(null);
    const beginElementPress = (event: ReactPointerEvent, element: ElementRecord, track: TrackRecord, boxEl: HTMLElement) => {
      const ref: ElementRef = { trackId: track.id, elementId: element.id };
      const selected = isSelected(element.id);
      if (event.button === 2) {
        if (!selected) editor.selection.setSelectedElements({ elements: [ref] });
        return;
      }
      if (event.button !== 0) return;
      const modifier = event.metaKey || event.ctrlKey || event.shiftKey;
      if (modifier) {
        const current = editor.selection.getSelectedElements();
        editor.selection.setSelectedElements({
          elements: selected ? current.filter((r) => r.elementId !== element.id) : [...current, ref],
        });
      }
      const locked = isMainTrack(track) && (element.type === "video" || element.type === "image");
      const rect = boxEl.getBoundingClientRect();
      const pending: PendingDrag = {
        element,
        track,
        startX: event.clientX,
        startY: event.clientY,
        clickOffset: (event.clientX - rect.left) / (PIXELS_PER_SECOND * zoomRef.current),
        pressedAt: performance.now(),
        modifier,
        locked,
        wasSelected: selected,
        boxLeft: rect.left,
        boxWidth: rect.width,
      };
      let dragging = false;
      let dragTime = element.startTime;
      let lastY = event.clientY;
      let direction: "up" | "down" | null = null;
      let target: DropTarget | null = null;
      const points = collectSnapPoints({ tracks: editor.timeline.getTracks(), excludeElementId: element.id, playheadTime: editor.playback.getCurrentTime() });
      const timeFor = (clientX: number) =>
        snapTimeToFrame({ time: Math.max(0, pointerTime(clientX) - pending.clickOffset), fps: fpsOf(editor) });
      const targetAt = (clientX: number, clientY: number) => {
        const p = pointerContent(clientX, clientY);
        return computeDropTarget({
          elementType: element.type,
          mouseX: p.x,
          mouseY: p.y,
          tracks: editor.timeline.getTracks(),
          zoomLevel: zoomRef.current,
          elementDuration: element.duration,
          currentTime: editor.playback.getCurrentTime(),
          verticalDirection: direction,
          startTimeOverride: dragTime,
          excludeElementId: element.id,
        });
      };
      const move = (e: PointerEvent) => {
        if (locked) return;
        const moved = Math.abs(e.clientX - pending.startX) > DRAG_THRESHOLD_PX || Math.abs(e.clientY - pending.startY) > DRAG_THRESHOLD_PX;
        if (!dragging) {
          if (!moved) return;
          dragging = true;
          dragTime = timeFor(e.clientX);
          autoScrollPointer.current = e.clientX;
          startAutoScroll();
          setDrag({ elementId: element.id, time: dragTime, offsetY: e.clientY - pending.startY, dropLineY: null });
          return;
        }
        if (!isSelected(element.id)) editor.selection.setSelectedElements({ elements: [ref] });
        if (e.clientY !== lastY) direction = e.clientY < lastY ? "up" : "down";
        lastY = e.clientY;
        autoScrollPointer.current = e.clientX;
        dragTime = timeFor(e.clientX);
        let line: number | null = null;
        if (useSnappingStore.getState().snappingEnabled) {
          const snapped = snapElementStart({ startTime: dragTime, duration: element.duration, points, zoom: zoomRef.current });
          if (snapped.snapPoint) {
            dragTime = Math.max(0, snapped.time);
            line = snapped.snapPoint.time;
          }
        }
        target = targetAt(e.clientX, e.clientY);
        const dropLineY = target.isNewTrack
          ? insertionLineY({ tracks: editor.timeline.getTracks(), trackIndex: target.trackIndex, headerHeight: HEADER_HEIGHT })
          : null;
        onSnapLine(line);
        setDrag({ elementId: element.id, time: dragTime, offsetY: e.clientY - pending.startY, dropLineY });
      };
      const up = (e: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        stopAutoScroll();
        setDrag(null);
        onSnapLine(null);
        const within =
          Math.abs(e.clientX - pending.startX) <= DRAG_THRESHOLD_PX && Math.abs(e.clientY - pending.startY) <= DRAG_THRESHOLD_PX;
        if (!dragging || within) {
          if (within && !modifier) {
            const asset = assetOf(element);
            if (elementHasSound(element, asset)) {
              const offset = Math.max(0, Math.min(pending.boxWidth, e.clientX - pending.boxLeft));
              const raw = element.startTime + (pending.boxWidth > 0 ? (offset / pending.boxWidth) * element.duration : 0);
              editor.playback.seek({ time: clampSnapTime({ rawTime: raw, duration: editor.timeline.getTotalDuration(), fps: fpsOf(editor) }) });
            }
            if (!isSelected(element.id)) editor.selection.setSelectedElements({ elements: [ref] });
          }
          return;
        }
        const drop = targetAt(e.clientX, e.clientY);
        const current = editor.timeline.getTracks();
        if (!current.some((t) => t.id === track.id)) return;
        if (drop.isNewTrack) {
          editor.timeline.moveElement({
            sourceTrackId: track.id,
            targetTrackId: newId(),
            elementId: element.id,
            newStartTime: dragTime,
            createTrack: { type: track.type, index: drop.trackIndex },
          });
          return;
        }
        const targetTrack = current[drop.trackIndex];
        if (!targetTrack) return;
        editor.timeline.moveElement({ sourceTrackId: track.id, targetTrackId: targetTrack.id, elementId: element.id, newStartTime: dragTime });
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    };
  return { drag, beginElementPress };
}

export function useSelectionBoxGesture({
  editor,
  zoomRef,
  pointerTime,
  pointerContent,
  ignoreClickRef,
  writeViewState,
}: Gesture & {
  /** Set for the click that ends a selection box. */
  ignoreClickRef: RefObject<boolean>;
  writeViewState: (patch?: { playheadTime?: number }) => void;
}) {
  const [box, setBox] = useState<{ left: number; top: number; right: number; bottom: number } | null>(null);
    const beginEmptyPress = (event: ReactPointerEvent) => {
      if (event.button !== 0) return;
      const startX = event.clientX;
      const startY = event.clientY;
      const pressedAt = performance.now();
      const origin = pointerContent(startX, startY);
      let active = false;
      document.body.style.userSelect = "none";
      const move = (e: PointerEvent) => {
        if (!active) {
          if (Math.abs(e.clientX - startX) <= DRAG_THRESHOLD_PX && Math.abs(e.clientY - startY) <= DRAG_THRESHOLD_PX) return;
          active = true;
        }
        const p = pointerContent(e.clientX, e.clientY);
        const b = {
          left: Math.min(origin.x, p.x),
          right: Math.max(origin.x, p.x),
          top: Math.min(origin.y, p.y),
          bottom: Math.max(origin.y, p.y),
        };
        setBox(b);
        editor.selection.setSelectedElements({ elements: elementsInBox({ tracks: editor.timeline.getTracks(), box: b, zoom: zoomRef.current }) });
      };
      const up = (e: PointerEvent) => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        document.body.style.userSelect = "";
        setBox(null);
        if (active) {
          // The click that follows a selection box is not a click on the tracks.
          ignoreClickRef.current = true;
          requestAnimationFrame(() => (ignoreClickRef.current = false));
          return;
        }
        editor.selection.clearSelection();
        const quick = performance.now() - pressedAt <= CLICK_MAX_MS;
        const within = Math.abs(e.clientX - startX) <= DRAG_THRESHOLD_PX && Math.abs(e.clientY - startY) <= DRAG_THRESHOLD_PX;
        if (quick && within) {
          const total = editor.timeline.getTotalDuration();
          const t = clampSnapTime({ rawTime: Math.min(total, pointerTime(e.clientX)), duration: total, fps: fpsOf(editor) });
          editor.playback.seek({ time: t });
          writeViewState({ playheadTime: t });
        }
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    };
  return { box, beginEmptyPress };
}
