// Edits of a project's subtitles that the panels make and that are more than one
// timeline call: a cue's first translation, and the caption style of every cue.
import { BatchCommand, Edit, type EditCommand } from "./CommandManager";
import type { EditorCore } from "./EditorCore";
import { newId, type TextElement } from "./projectRecord";
import { useSubtitleJobStore } from "./subtitleJobStore";
import {
  applyPresetToCue,
  getProjectStyle,
  translationPositionY,
  translationPreset,
  useSubtitleStyleStore,
  type SubtitleStylePreset,
} from "./subtitleStyle";
import { updateElementEdit } from "./timelineCommands";

/**
 * Gives `source` its first translation on the translation track `trackId`: a copy of
 * the cue named "Translation" with the text `content`, at the translation position
 * (on the side of the centre where the cue is), as one step.
 */
export function addTranslationCue(
  editor: EditorCore,
  { projectId, trackId, source, content }: { projectId: string; trackId: string; source: TextElement; content: string },
): void {
  const project = editor.project.getActiveOrNull();
  const h = project?.settings.canvasSize.height ?? 0;
  const y = translationPositionY(h, getProjectStyle(projectId, project?.settings.canvasSize ?? { width: 0, height: h }));
  const created: TextElement = {
    ...source,
    id: newId(),
    sourceCueId: source.id,
    name: "Translation",
    content,
    transform: {
      ...source.transform,
      position: { ...source.transform.position, y: source.transform.position.y < 0 ? -Math.abs(y) : Math.abs(y) },
    },
  };
  const cues = [...editor.subtitle.getCuesForTrack(trackId), created].sort((a, b) => a.startTime - b.startTime);
  editor.timeline.replaceTextTrackElements({ trackId, elements: cues, pushHistory: true });
}

/** The cue updates that give every subtitle and translation cue of the project `style`. */
export function captionStyleUpdates(editor: EditorCore, projectId: string, style: SubtitleStylePreset) {
  const project = editor.project.getActiveOrNull();
  const height = project?.settings.canvasSize.height ?? 0;
  const jobs = useSubtitleJobStore.getState();
  const moved = translationPreset(style, height);
  const updates: { trackId: string; elementId: string; updates: Partial<TextElement> }[] = [];
  const add = (trackId: string, preset: SubtitleStylePreset) => {
    for (const cue of editor.subtitle.getCuesForTrack(trackId)) {
      const styled = applyPresetToCue(cue, preset);
      const { id: _id, ...rest } = styled;
      updates.push({ trackId, elementId: cue.id, updates: rest });
    }
  };
  for (const id of jobs.getSubtitleTrackIdsForProject(projectId)) add(id, style);
  for (const id of jobs.getTranslationTrackIdsForProject(projectId)) add(id, moved);
  return updates;
}

/** Stores the project's preset; none: the project has no style of its own. */
function writeProjectStyle(projectId: string, style: SubtitleStylePreset | undefined): void {
  if (style) {
    useSubtitleStyleStore.getState().setProjectStyle(projectId, style);
    return;
  }
  useSubtitleStyleStore.setState((s) => {
    if (!(projectId in s.projectStyles)) return s;
    const { [projectId]: _dropped, ...rest } = s.projectStyles;
    return { projectStyles: rest };
  });
}

/**
 * The stored preset set to `style` and, with `cues`, the cues changed with it: the
 * preset and the cues change together, so an undo or redo never leaves the panel
 * showing a style the cues do not have.
 */
function captionStyleEdit(editor: EditorCore, projectId: string, style: SubtitleStylePreset, cues: EditCommand | null): Edit {
  return new Edit(editor, "Change caption style", (save) => {
    const before = useSubtitleStyleStore.getState().projectStyles[projectId];
    save.then(() => writeProjectStyle(projectId, before));
    writeProjectStyle(projectId, style);
    if (cues) save.run(cues);
  });
}

/**
 * Changes the project's caption style (already normalised). `live` (a slider being
 * dragged): only the stored preset, outside the history. Otherwise the preset and
 * every subtitle and translation cue, as one step from the style before any live
 * change not yet committed.
 */
export function setCaptionStyle(editor: EditorCore, projectId: string, style: SubtitleStylePreset, { live }: { live: boolean }): void {
  const gesture = `caption-style:${projectId}`;
  if (live) {
    editor.command.applyLive({ gesture, command: captionStyleEdit(editor, projectId, style, null) });
    return;
  }
  const edits = captionStyleUpdates(editor, projectId, style).map((u) => updateElementEdit(editor, u.trackId, u.elementId, u.updates));
  const cues = edits.length === 0 ? null : edits.length === 1 ? edits[0]! : new BatchCommand(edits);
  editor.command.commitLive({ gesture, command: captionStyleEdit(editor, projectId, style, cues) });
}
