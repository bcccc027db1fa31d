// The caption style panel's logic: the style it shows, normalisation, and applying a
// style to every cue of the project's subtitle and translation tracks.
import type { EditorCore } from "@/core/EditorCore";
import { setCaptionStyle } from "@/core/subtitleEdits";
import type { CanvasSize, TextElement } from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import {
  getDefaultSubtitlePreset,
  presetFromCueElement,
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

/**
 * Stores the normalised style. With `pushHistory` false (a slider being dragged) only
 * the preset changes; otherwise the preset and every subtitle and translation cue, as
 * one undoable step from the style before the drag.
 */
export function persistAndApplyStyle(
  editor: EditorCore,
  projectId: string,
  { nextStyle, pushHistory }: { nextStyle: SubtitleStylePreset; pushHistory: boolean },
): SubtitleStylePreset {
  const style = normalizeStyle(nextStyle);
  setCaptionStyle(editor, projectId, style, { live: !pushHistory });
  return style;
}
