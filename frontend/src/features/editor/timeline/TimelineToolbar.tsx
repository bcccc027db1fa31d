// The timeline's toolbar: the bookmark at the playhead, snapping, and the zoom's
// buttons, slider and reset.
import { memo, useSyncExternalStore } from "react";
import { Bookmark, Magnet, Minus, Plus } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { editorActionBus } from "@/lib/editorActionBus";
import { useNotifierValue as useNotifier } from "../useNotifierValue";
import { isResetZoomDisabled, resetZoomValue, sliderToZoom, zoomIn, zoomOut, zoomToSlider } from "./geometry";
import type { ShownZoom } from "./useTimelineZoom";

export const TimelineToolbar = memo(function TimelineToolbar(props: {
  editor: EditorCore;
  zoom: number;
  minZoom: number;
  setZoom: (z: number) => void;
  stepZoom: (z: number) => void;
  shownZoom: ShownZoom;
  snappingEnabled: boolean;
  toggleSnapping: () => void;
}) {
  const { editor, minZoom, setZoom, stepZoom } = props;
  // The zoom a gesture in progress shows (the laid-out one otherwise).
  const zoom = useSyncExternalStore(props.shownZoom.subscribe, props.shownZoom.get);
  // Redrawn when the bookmarks change or the clock crosses one, not on every tick.
  useNotifier(editor.timeline, () => editor.timeline.getBookmarks());
  const bookmarked = useNotifier(editor.playback, () => editor.timeline.isBookmarked({ time: editor.playback.getCurrentTime() }));
  const iconButton = "inline-flex size-7 items-center justify-center rounded hover:bg-[var(--accent)] disabled:opacity-40";
  return (
    <div className="flex h-9 shrink-0 items-center gap-1 border-b border-[var(--border)] px-2">
      <span className="mr-2 font-medium">Timeline</span>
      <button
        type="button"
        className={iconButton}
        aria-label={bookmarked ? "Remove bookmark" : "Add bookmark"}
        title={bookmarked ? "Remove bookmark" : "Add bookmark"}
        onClick={() => editorActionBus.dispatch("toggle-bookmark", undefined, "button")}
      >
        <Bookmark className={`size-4 ${bookmarked ? "fill-current" : ""}`} />
      </button>
      <button
        type="button"
        className={`${iconButton} ${props.snappingEnabled ? "text-[var(--primary)]" : ""}`}
        aria-label="Snapping"
        aria-pressed={props.snappingEnabled}
        onClick={props.toggleSnapping}
      >
        <Magnet className="size-4" />
      </button>
      <div className="ml-auto flex items-center gap-1">
        <button type="button" className={iconButton} aria-label="Zoom out" onClick={() => stepZoom(zoomOut(zoom, minZoom))}>
          <Minus className="size-4" />
        </button>
        <input
          type="range"
          aria-label="Zoom"
          min={0}
          max={1}
          step={0.005}
          value={zoomToSlider({ zoom, minZoom })}
          onChange={(e) => stepZoom(sliderToZoom({ position: Number(e.target.value), minZoom }))}
          className="w-32"
        />
        <button type="button" className={iconButton} aria-label="Zoom in" onClick={() => stepZoom(zoomIn(zoom))}>
          <Plus className="size-4" />
        </button>
        <button
          type="button"
          className="rounded px-2 py-1 hover:bg-[var(--accent)] disabled:opacity-40"
          disabled={isResetZoomDisabled(zoom, minZoom)}
          onClick={() => setZoom(resetZoomValue(minZoom))}
        >
          Reset zoom
        </button>
      </div>
    </div>
  );
});
