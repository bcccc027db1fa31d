// One track's row of element boxes, keyed by slot so boxes keep their nodes as the
// view scrolls.
import { memo, useMemo, useRef } from "react";
import { PIXELS_PER_SECOND, isMainTrack, type ElementRecord, type TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { ElementBox, PPS_VARIABLE, type LiveCueText, type WaveformSlot } from "./ElementBox";
import { assignBoxSlots, trackHeight } from "./geometry";
import type { DragView } from "./useMoveGesture";
import type { ResizeState } from "./useTrimGesture";

export const TrackRow = memo(function TrackRow(props: {
  track: TrackRecord;
  top: number;
  zoom: number;
  elements: ElementRecord[];
  selectedIds: Set<string>;
  assetsById: Map<string, MediaAsset>;
  drag: DragView | null;
  resize: ResizeState | null;
  stripPunctuation: boolean;
  renderWaveform?: WaveformSlot;
  projectId: string;
  viewport: HTMLElement | null;
  liveText: LiveCueText;
}) {
  const { track, zoom, drag, resize } = props;
  const h = trackHeight(track);
  const pps = PIXELS_PER_SECOND * zoom;
  const locked = (e: ElementRecord) => isMainTrack(track) && (e.type === "video" || e.type === "image");
  // Boxes are keyed by slot: a box that stays in view keeps its node (a dragged or
  // resized one too), and one coming into view reuses a node that left it.
  const slotsRef = useRef<ReadonlyMap<string, number>>(new Map());
  const placed = useMemo(() => {
    const { slots, placed } = assignBoxSlots(slotsRef.current, props.elements);
    slotsRef.current = slots;
    return placed;
  }, [props.elements]);
  return (
    <div
      className="absolute left-0 w-full"
      style={{ top: props.top, height: h, [PPS_VARIABLE]: pps } as React.CSSProperties}
      data-track-id={track.id}
      data-track-row
    >
      {track.elements.length === 0 && (
        <div className="pointer-events-none absolute inset-0 rounded-md border border-dashed border-[var(--border)]" />
      )}
      {placed.map(({ element, slot }) => {
        const dragged = drag?.elementId === element.id;
        const resized = resize?.element.id === element.id && resize.result;
        return (
          <ElementBox
            key={slot}
            element={element}
            track={track}
            asset={"mediaId" in element && element.mediaId ? props.assetsById.get(element.mediaId) : undefined}
            selected={props.selectedIds.has(element.id)}
            locked={locked(element)}
            dragTime={dragged ? drag!.time : undefined}
            dragOffsetY={dragged ? drag!.offsetY : undefined}
            resizeStart={resized ? resize!.result!.startTime : undefined}
            resizeDuration={resized ? resize!.result!.duration : undefined}
            stripTrailingPunctuation={props.stripPunctuation}
            renderWaveform={props.renderWaveform}
            projectId={props.projectId}
            viewport={props.viewport}
            liveText={props.liveText}
          />
        );
      })}
    </div>
  );
});
