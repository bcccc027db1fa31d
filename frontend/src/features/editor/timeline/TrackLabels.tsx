// The track label column: each track's name with its show/hide or mute button. It
// follows the tracks' vertical scroll and hands the wheel on to them.
import { useMemo, type ReactNode, type RefObject } from "react";
import { Eye, EyeOff, Volume2, VolumeX } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import type { TrackRecord } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSubtitleDisplayModeStore, type SubtitleDisplayMode } from "@/stores/subtitleDisplayMode";
import { useNotifierValue as useNotifier } from "../useNotifierValue";
import { HEADER_HEIGHT, trackHeight } from "./geometry";

const LABEL_COLUMN_WIDTH = 132;

function hiddenByDisplayMode(mode: SubtitleDisplayMode, isTranslation: boolean): boolean {
  if (mode === "hidden") return true;
  if (mode === "original") return isTranslation;
  if (mode === "translation") return !isTranslation;
  return false;
}

export function TrackLabels({
  editor,
  tracks,
  labelsRef,
  scrollRef,
  onContextMenu,
}: {
  editor: EditorCore;
  tracks: TrackRecord[];
  labelsRef: RefObject<HTMLDivElement | null>;
  /** The tracks area the wheel scrolls. */
  scrollRef: RefObject<HTMLDivElement | null>;
  onContextMenu: (event: React.MouseEvent, track: TrackRecord) => void;
}) {
  const trackMuteClock = useNotifier(editor.playback, () => editor.playback.isMuted());
  const displayMode = useSubtitleDisplayModeStore((s) => s.mode);
  const projectId = editor.project.getActiveOrNull()?.metadata.id ?? "";
  const trackMap = useSubtitleJobStore((s) => s.subtitleTrackMap);
  const translationIds = useMemo(
    () => useSubtitleJobStore.getState().getTranslationTrackIdsForProject(projectId),
    // The map is what the ids are read from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [trackMap, projectId],
  );
  return (
    <div
      ref={labelsRef}
      className="shrink-0 overflow-hidden border-r border-[var(--border)]"
      style={{ width: LABEL_COLUMN_WIDTH, maxHeight: HEADER_HEIGHT + 800 }}
      onWheel={(e) => {
        if (scrollRef.current) scrollRef.current.scrollTop += e.deltaY;
      }}
    >
      <div style={{ height: HEADER_HEIGHT }} />
      {tracks.map((track) => (
        <TrackLabel
          key={track.id}
          track={track}
          clockMuted={trackMuteClock}
          hiddenByMode={track.type === "text" && hiddenByDisplayMode(displayMode, translationIds.has(track.id))}
          onToggle={() =>
            track.type === "text"
              ? editor.timeline.toggleTrackVisibility({ trackId: track.id })
              : editor.timeline.toggleTrackMute({ trackId: track.id })
          }
          onContextMenu={(e) => onContextMenu(e, track)}
        />
      ))}
    </div>
  );
}

function TrackLabel(props: {
  track: TrackRecord;
  clockMuted: boolean;
  hiddenByMode: boolean;
  onToggle: () => void;
  onContextMenu: (e: React.MouseEvent) => void;
}) {
  const { track } = props;
  const off = track.type === "text" ? track.hidden || props.hiddenByMode : track.muted || props.clockMuted;
  const Icon: (p: { className?: string }) => ReactNode =
    track.type === "text" ? (off ? EyeOff : Eye) : off ? VolumeX : Volume2;
  return (
    <div
      className="flex items-center gap-1 px-2"
      style={{ height: trackHeight(track), marginBottom: 4 }}
      onContextMenu={props.onContextMenu}
      data-track-label={track.id}
    >
      <button
        type="button"
        className="inline-flex size-5 items-center justify-center rounded hover:bg-[var(--accent)]"
        aria-label={track.type === "text" ? (off ? "Show track" : "Hide track") : off ? "Unmute track" : "Mute track"}
        aria-pressed={!off}
        onClick={props.onToggle}
      >
        <Icon className="size-3.5" />
      </button>
      <span className="truncate">{track.name}</span>
    </div>
  );
}
