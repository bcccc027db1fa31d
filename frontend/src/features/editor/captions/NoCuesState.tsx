// What the cue list shows while the project has no cue: the way to a transcript, or,
// for a video without sound, why there is none and a way to write cues by hand.
import { Plus } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { Edit } from "@/core/CommandManager";
import type { MediaAsset } from "@/core/mediaRecord";
import { DEFAULT_ELEMENT_DURATION, newId, subtitleCueDefaults, type TextElement } from "@/core/projectRecord";
import { applyPresetToCue, getProjectStyle } from "@/core/subtitleStyle";
import { snapTimeToFrame } from "@/core/timeCode";
import { mediaHasAudio } from "@/services/projectCreation";
import { placeSubtitleCues } from "@/services/transcription/subtitleApply";
import { useNotifierValue } from "../useNotifierValue";

/** True when the project's media is video with no sound at all: there is nothing to transcribe. */
export function isSilentVideoProject(assets: readonly Pick<MediaAsset, "type" | "audioStreamCount">[]): boolean {
  return assets.some((a) => a.type === "video") && !assets.some(mediaHasAudio);
}

/**
 * Adds one empty cue as one undoable step: at the playhead (on a frame), for the
 * default element duration or up to the timeline's end, or from 0 when the playhead
 * stands at the end. It goes on the project's first empty text track, else on a new
 * "Subtitles" track where a transcript would have put it; the project's style applies.
 * Returns where the cue went, or null when no project is open.
 */
export function addCueByHand(editor: EditorCore): { trackId: string; cueId: string } | null {
  const project = editor.project.getActiveOrNull();
  if (!project) return null;
  const fps = project.settings.fps;
  const end = editor.timeline.getTotalDuration();
  const frame = fps > 0 ? 1 / fps : 0;
  let start = fps > 0 ? snapTimeToFrame({ time: editor.playback.getCurrentTime(), fps }) : editor.playback.getCurrentTime();
  if (end > 0 && start + Math.max(frame, 1e-6) > end) start = 0;
  const duration = end > start ? Math.min(DEFAULT_ELEMENT_DURATION, end - start) : DEFAULT_ELEMENT_DURATION;
  const cue: TextElement = {
    ...subtitleCueDefaults,
    transform: { ...subtitleCueDefaults.transform, position: { ...subtitleCueDefaults.transform.position } },
    id: newId(),
    name: "Subtitle 1",
    content: "",
    startTime: start,
    duration,
  };
  // The project's style (position, font, colours), as generated cues get it.
  const styled = applyPresetToCue(cue, getProjectStyle(project.metadata.id, project.settings.canvasSize));
  const empty = editor.timeline.getTracks().find((t) => t.type === "text" && t.elements.length === 0);
  let trackId = "";
  editor.command.execute({
    command: new Edit(editor, "Add subtitle", (save) => {
      save.tracks();
      const placed = placeSubtitleCues(editor.timeline.getTracks(), [styled], empty?.id, trackId || undefined);
      trackId = placed.trackId;
      editor.timeline.updateTracks(placed.tracks);
    }),
  });
  editor.selection.setSelectedElements({ elements: [{ trackId, elementId: styled.id }] });
  return { trackId, cueId: styled.id };
}

/** Focuses the new cue's text once its row is on the page, so typing goes into it. */
function focusCueText(cueId: string, framesLeft = 30, seen = 0): void {
  const field = document.querySelector<HTMLElement>(`[data-cue-id="${CSS.escape(cueId)}"] [role=textbox][aria-label='Cue text']`);
  if (field && seen >= 2) field.focus();
  else if (framesLeft > 0) requestAnimationFrame(() => focusCueText(cueId, framesLeft - 1, field ? seen + 1 : 0));
}

const CENTRED = "flex h-full flex-col items-center justify-center gap-3 p-4 text-center text-sm text-muted-foreground";

export function NoCuesState({ editor }: { editor: EditorCore }) {
  const assets = useNotifierValue(editor.media, () => editor.media.getAssets());
  if (!isSilentVideoProject(assets)) {
    return <div className={CENTRED}>No subtitles yet. Generate a transcript first.</div>;
  }
  return (
    <div className={CENTRED}>
      <p className="max-w-64">This video has no audio track, so no transcript can be made. You can add subtitles by hand.</p>
      <button
        type="button"
        onClick={() => {
          const added = addCueByHand(editor);
          if (added) focusCueText(added.cueId);
        }}
        className="inline-flex items-center gap-1.5 rounded-md border border-border bg-background px-3 py-1.5 text-foreground hover:bg-accent"
      >
        <Plus className="size-4" />
        Add subtitle
      </button>
    </div>
  );
}
