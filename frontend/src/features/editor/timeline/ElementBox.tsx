// One element's box on a track. Redrawn only when its element, its track, its
// selection or its drag/resize state change: the box is placed and sized from the
// track row's pixels-per-second variable, so a zoom step redraws no box.
import { Fragment, memo, useSyncExternalStore, type ReactNode } from "react";
import { VolumeX } from "lucide-react";
import type { ElementRecord, TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { displayCueText } from "@/core/subtitleStyle";
import { trackHeight } from "./geometry";

export interface WaveformSlotProps {
  projectId: string;
  element: ElementRecord;
  track: TrackRecord;
  mediaAsset: MediaAsset;
  /** The tracks' scrolling viewport. */
  viewport: HTMLElement | null;
}

export type WaveformSlot = (props: WaveformSlotProps) => ReactNode;

/** Whether an element carries sound the mixer can play. */
export function elementHasSound(element: ElementRecord, asset: MediaAsset | undefined): boolean {
  if (!asset) return false;
  if (element.type === "audio") return asset.type === "audio";
  if (element.type === "video") return asset.type === "video" && (asset.audioStreamCount === undefined || asset.audioStreamCount > 0);
  return false;
}

/**
 * A cue's text as the cue store holds it now: a text edit in the cue list gives no
 * timeline notice (typing stays cheap), so each text box follows its own cue's text.
 */
export interface LiveCueText {
  subscribe: (onChange: () => void) => () => void;
  get: (cueId: string) => string | undefined;
}

/** The text a box shows: its cue's text in the cue store now, else the element's own. */
function useShownText(element: ElementRecord, live: LiveCueText | undefined): string | undefined {
  const own = element.type === "text" ? element.content : undefined;
  return useSyncExternalStore(
    own !== undefined && live ? live.subscribe : noSubscription,
    () => (own === undefined ? undefined : (live?.get(element.id) ?? own)),
  );
}

function TextLabel({ content, strip }: { content: string; strip: boolean }) {
  // Each cue text is laid out in the direction of its first strong character, as a
  // player does (a Hebrew cue ends at the left).
  return (
    <span dir="auto" className="truncate px-1.5 text-[11px] leading-[25px] [unicode-bidi:plaintext]">
      {displayCueText(content, { stripTrailingClausePunctuation: strip })}
    </span>
  );
}
const noSubscription = () => () => {};

/** The track row's pixels per second (a unitless number) that every box is laid out from. */
export const PPS_VARIABLE = "--timeline-pps";

export interface ElementBoxProps {
  element: ElementRecord;
  track: TrackRecord;
  asset: MediaAsset | undefined;
  selected: boolean;
  locked: boolean;
  /** While dragged: the shown start and the vertical offset from the track. */
  dragTime?: number;
  dragOffsetY?: number;
  /** While resized: the shown start and duration. */
  resizeStart?: number;
  resizeDuration?: number;
  stripTrailingPunctuation: boolean;
  renderWaveform?: WaveformSlot;
  projectId: string;
  viewport: HTMLElement | null;
  liveText?: LiveCueText;
}

function BoxContent({ element, track, asset, stripTrailingPunctuation, renderWaveform, projectId, viewport, text }: {
  text: string | undefined;
  projectId: string;
  viewport: HTMLElement | null;
  element: ElementRecord;
  track: TrackRecord;
  asset: MediaAsset | undefined;
  stripTrailingPunctuation: boolean;
  renderWaveform?: WaveformSlot;
}) {
  if (element.type === "text") return <TextLabel content={text ?? element.content} strip={stripTrailingPunctuation} />;
  const name = <span className="truncate px-1.5 text-[11px]">{element.name}</span>;
  if (!asset) return name;
  if (asset.sourceStatus !== "resolved") {
    return (
      <span className="flex min-w-0 items-center gap-1 px-1.5">
        <span className="truncate text-[11px]">{element.name}</span>
        <span className="rounded bg-destructive px-1 text-[10px] font-medium text-white">Missing</span>
      </span>
    );
  }
  if (element.type === "image") {
    const h = trackHeight(track);
    return (
      <span
        aria-hidden
        className="absolute inset-0"
        style={{
          backgroundImage: asset.url ? `url("${asset.url}")` : undefined,
          backgroundSize: `${(h * 16) / 9}px ${h}px`,
          backgroundRepeat: "repeat-x",
        }}
      />
    );
  }
  if (elementHasSound(element, asset) && renderWaveform) {
    // The strip's reads and drawn slice belong to its element, not to the box's node.
    return <Fragment key={element.id}>{renderWaveform({ projectId, element, track, mediaAsset: asset, viewport })}</Fragment>;
  }
  return name;
}

export const ElementBox = memo(function ElementBox(props: ElementBoxProps) {
  const { element, track, asset, selected, locked } = props;
  const start = props.dragTime ?? props.resizeStart ?? element.startTime;
  const duration = props.resizeDuration ?? element.duration;
  const height = trackHeight(track);
  const dragging = props.dragTime !== undefined;
  const filled = track.type !== "video";
  const muted = "muted" in element && element.muted === true && elementHasSound(element, asset);
  const text = useShownText(element, props.liveText);
  return (
    <div
      data-element-id={element.id}
      data-track-id={track.id}
      aria-label={text ?? element.name}
      aria-selected={selected}
      className={`absolute top-0 flex items-center overflow-hidden rounded-md border text-left select-none ${
        selected ? "ring-2 ring-[var(--ring)]" : ""
      } ${locked ? "cursor-default" : "cursor-grab"}`}
      style={{
        transform: `translate(calc(${start}px * var(${PPS_VARIABLE})), ${props.dragOffsetY ?? 0}px)`,
        width: `max(1px, calc(${duration}px * var(${PPS_VARIABLE})))`,
        height,
        zIndex: dragging ? 30 : selected ? 2 : 1,
        background: filled ? "var(--track-bg)" : "transparent",
        color: "var(--track-foreground)",
        borderColor: filled ? "var(--border)" : "color-mix(in srgb, var(--muted-foreground) 45%, transparent)",
        opacity: dragging ? 0.85 : 1,
      }}
    >
      <BoxContent
        element={element}
        track={track}
        asset={asset}
        stripTrailingPunctuation={props.stripTrailingPunctuation}
        renderWaveform={props.renderWaveform}
        projectId={props.projectId}
        viewport={props.viewport}
        text={text}
      />
      {muted && (
        <span data-muted-layer className="absolute inset-0 flex items-center justify-center bg-black/50 text-white">
          <VolumeX className="size-3.5" aria-label="Muted" />
        </span>
      )}
      {selected && !locked && (
        <>
          <span
            data-handle="left"
            aria-label="Left resize handle"
            className="absolute top-0 left-0 h-full w-1.5 cursor-ew-resize bg-[var(--ring)]/70"
          />
          <span
            data-handle="right"
            aria-label="Right resize handle"
            className="absolute top-0 right-0 h-full w-1.5 cursor-ew-resize bg-[var(--ring)]/70"
          />
        </>
      )}
    </div>
  );
});
