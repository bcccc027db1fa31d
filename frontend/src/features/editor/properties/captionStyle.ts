// The caption style panel's logic: the style it shows, normalisation, and applying a
// style to every cue of the project's subtitle and translation tracks.
import type { EditorCore } from "@/core/EditorCore";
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

/** The cues of the project's subtitle tracks (as its mappings name them). */
export function subtitleCuesOf(editor: EditorCore, projectId: string): TextElement[] {
  return subtitleTrackIds(projectId).flatMap((id) => editor.subtitle.getCuesForTrack(id));
}

/** The style the panel shows: stored, else read from the first cue, else the default; then fixed fields. */
export function shownStyle(editor: EditorCore, projectId: string, canvasSize: CanvasSize): SubtitleStylePreset {
  const stored = useSubtitleStyleStore.getState().projectStyles[projectId];
  const first = subtitleCuesOf(editor, projectId)[0];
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

/** Stores the style and rewrites every subtitle and translation cue with it. */
export function applyStyleToSubtitleTracks(
  editor: EditorCore,
  projectId: string,
  { nextStyle, pushHistory }: { nextStyle: SubtitleStylePreset; pushHistory: boolean },
): void {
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
  if (updates.length > 0) editor.timeline.updateElements({ updates: updates as never, pushHistory });
}

export function persistAndApplyStyle(
  editor: EditorCore,
  projectId: string,
  { nextStyle, pushHistory }: { nextStyle: SubtitleStylePreset; pushHistory: boolean },
): SubtitleStylePreset {
  const style = normalizeStyle(nextStyle);
  useSubtitleStyleStore.getState().setProjectStyle(projectId, style);
  if (pushHistory) applyStyleToSubtitleTracks(editor, projectId, { nextStyle: style, pushHistory: true });
  return style;
}
