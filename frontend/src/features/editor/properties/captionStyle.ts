// The caption style panel's logic: the style it shows, normalisation, and applying a
// style to every cue of the project's subtitle and translation tracks.
import { BatchCommand, EditCommand } from "@/core/CommandManager";
import type { EditorCore } from "@/core/EditorCore";
import { UpdateElementCommand } from "@/core/timelineCommands";
import type { CanvasSize, TextElement } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import {
  applyPresetToCue,
  getDefaultSubtitlePreset,
  presetFromCueElement,
  translationPreset,
  useSubtitleStyleStore,
  type SubtitleStylePreset,
} from "@/core/subtitleStyle";

export const FONT_OPTIONS = [
  "Arial",
  "Helvetica",
  "Times New Roman",
  "Georgia",
  "Inter",
  "Roboto",
  "Open Sans",
  "Playfair Display",
  "Comic Neue",
] as const;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function normalizeStyle(style: SubtitleStylePreset): SubtitleStylePreset {
  const out: SubtitleStylePreset = {
    ...style,
    fontSize: clamp(style.fontSize, 30, 60),
    opacity: clamp(style.opacity, 0, 1),
    textAlign: "center",
    positionX: 0,
    textDecoration: "none",
  };
  if (typeof style.strokeWidth === "number") out.strokeWidth = clamp(style.strokeWidth, 0, 6);
  if (typeof style.maxWidth === "number") out.maxWidth = clamp(style.maxWidth, 30, 100);
  return out;
}

function subtitleTrackIds(projectId: string): string[] {
  return useSubtitleJobStore.getState().getSubtitleTrackIdsForProject(projectId);
}

/** How many cues the project's subtitle tracks (as its mappings name them) hold. */
export function subtitleCueCountOf(editor: EditorCore, projectId: string): number {
  let count = 0;
  for (const id of subtitleTrackIds(projectId)) count += editor.subtitle.getCuesForTrack(id).length;
  return count;
}

/** The first cue of the project's subtitle tracks, in the order the mappings name them. */
export function firstSubtitleCueOf(editor: EditorCore, projectId: string): TextElement | undefined {
  for (const id of subtitleTrackIds(projectId)) {
    const first = editor.subtitle.getCuesForTrack(id)[0];
    if (first) return first;
  }
  return undefined;
}

/** The style the panel shows: stored, else read from the first cue, else the default; then fixed fields. */
export function shownStyle(editor: EditorCore, projectId: string, canvasSize: CanvasSize): SubtitleStylePreset {
  const stored = useSubtitleStyleStore.getState().projectStyles[projectId];
  const first = firstSubtitleCueOf(editor, projectId);
  const base = stored ?? (first ? presetFromCueElement(first) : getDefaultSubtitlePreset(canvasSize.height));
  return {
    ...base,
    fontSize: clamp(base.fontSize, 30, 60),
    textAlign: "center",
    positionX: 0,
    textDecoration: "none",
    color: "#FFFFFF",
    strokeColor: "#000000",
    backgroundColor: base.backgroundColor === "transparent" ? "transparent" : "#000000",
  };
}

/** Position Y as the panel shows it: percent of the canvas height from the top. */
export function positionPercent(positionY: number, height: number): number {
  return Math.round((positionY / height + 0.5) * 100);
}

export function positionYFromPercent(percent: number, height: number): number {
  return Math.round((percent / 100 - 0.5) * height);
}

/** The cue updates that give every subtitle and translation cue of the project `nextStyle`. */
function styleUpdates(editor: EditorCore, projectId: string, nextStyle: SubtitleStylePreset) {
  const project = editor.project.getActiveOrNull();
  const height = project?.settings.canvasSize.height ?? 0;
  const jobs = useSubtitleJobStore.getState();
  const moved = translationPreset(nextStyle, height);
  const updates: { trackId: string; elementId: string; updates: Partial<TextElement> }[] = [];
  const add = (trackId: string, preset: SubtitleStylePreset) => {
    for (const cue of editor.subtitle.getCuesForTrack(trackId)) {
      const styled = applyPresetToCue(cue, preset);
      const { id: _id, ...rest } = styled;
      updates.push({ trackId, elementId: cue.id, updates: rest });
    }
  };
  for (const id of jobs.getSubtitleTrackIdsForProject(projectId)) add(id, nextStyle);
  for (const id of jobs.getTranslationTrackIdsForProject(projectId)) add(id, moved);
  return updates;
}

/** Stores the style and rewrites every subtitle and translation cue with it. */
export function applyStyleToSubtitleTracks(
  editor: EditorCore,
  projectId: string,
  { nextStyle, pushHistory }: { nextStyle: SubtitleStylePreset; pushHistory: boolean },
): void {
  const updates = styleUpdates(editor, projectId, nextStyle);
  if (updates.length > 0) editor.timeline.updateElements({ updates: updates as never, pushHistory });
}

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
 * One style step of the history: the stored preset and the cues change together, so
 * an undo or redo never leaves the panel showing a style the cues do not have.
 */
class CaptionStyleCommand extends EditCommand {
  constructor(
    private readonly projectId: string,
    private readonly before: SubtitleStylePreset | undefined,
    private readonly after: SubtitleStylePreset,
    private readonly cues: EditCommand | null,
  ) {
    super();
  }
  execute(): void {
    writeProjectStyle(this.projectId, this.after);
    this.cues?.execute();
  }
  undo(): void {
    this.cues?.undo();
    writeProjectStyle(this.projectId, this.before);
  }
}

/** The stored preset of a project as it was before the live changes of a drag not yet committed. */
const beforeLiveChanges = new Map<string, SubtitleStylePreset | undefined>();

export function persistAndApplyStyle(
  editor: EditorCore,
  projectId: string,
  { nextStyle, pushHistory }: { nextStyle: SubtitleStylePreset; pushHistory: boolean },
): SubtitleStylePreset {
  const style = normalizeStyle(nextStyle);
  const stored = useSubtitleStyleStore.getState().projectStyles[projectId];
  if (!pushHistory) {
    if (!beforeLiveChanges.has(projectId)) beforeLiveChanges.set(projectId, stored);
    useSubtitleStyleStore.getState().setProjectStyle(projectId, style);
    return style;
  }
  const before = beforeLiveChanges.has(projectId) ? beforeLiveChanges.get(projectId) : stored;
  beforeLiveChanges.delete(projectId);
  const updates = styleUpdates(editor, projectId, style);
  const commands = updates.map((u) => new UpdateElementCommand(editor, u.trackId, u.elementId, u.updates));
  const cues = commands.length === 0 ? null : commands.length === 1 ? commands[0]! : new BatchCommand(commands);
  editor.command.execute({ command: new CaptionStyleCommand(projectId, before, style, cues) });
  return style;
}
