// The subtitle style of a project: one preset that all of its subtitle and
// translation cues take, how a preset is read from and written into a cue, the
// stores of the presets and of the display option, and the display rule for cue
// texts.
import { createPersistedStore } from "@/stores/createPersistedStore";
import { subtitleCueDefaults, type CanvasSize, type TextElement, type TrackRecord } from "./projectRecord";
import { useSubtitleJobStore } from "./subtitleJobStore";

export interface SubtitleStylePreset {
  fontFamily: string;
  fontSize: number;
  color: string;
  backgroundColor: string;
  textAlign: "center";
  fontWeight: string;
  fontStyle: string;
  textDecoration: "none";
  strokeColor: string;
  strokeWidth: number;
  maxWidth: number;
  /** Opacity of the background box, 0..1. */
  opacity: number;
  positionX: 0;
  /** Offset of the subtitle's centre from the canvas centre, canvas pixels, positive downwards. */
  positionY: number;
}

export const DEFAULT_BACKGROUND_OPACITY = 0.75;
const DEFAULT_CANVAS_HEIGHT = 1080;
const SUBTITLE_POSITION_FACTOR = 0.35;
const TRANSLATION_POSITION_FACTOR = 0.42;

function effectiveHeight(canvasHeight: number): number {
  return canvasHeight > 0 ? canvasHeight : DEFAULT_CANVAS_HEIGHT;
}

export function getDefaultSubtitlePreset(canvasHeight: number): SubtitleStylePreset {
  const h = effectiveHeight(canvasHeight);
  const d = subtitleCueDefaults;
  return {
    fontFamily: d.fontFamily,
    fontSize: d.fontSize,
    color: d.color,
    backgroundColor: "transparent",
    textAlign: "center",
    fontWeight: d.fontWeight,
    fontStyle: d.fontStyle,
    textDecoration: "none",
    strokeColor: d.strokeColor!,
    strokeWidth: d.strokeWidth!,
    maxWidth: d.maxWidth!,
    opacity: DEFAULT_BACKGROUND_OPACITY,
    positionX: 0,
    positionY: Math.round(SUBTITLE_POSITION_FACTOR * h),
  };
}

export interface SubtitleBackground {
  enabled: boolean;
  colorHex: string;
  opacity: number;
}

const HEX6 = /^#[0-9a-f]{6}$/i;
const RGB_FUNCTION = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,\s*(-?(?:\d+(?:\.\d*)?|\.\d+))\s*)?\)$/i;

function clamp(value: number, min: number, max: number): number {
  return Math.min(Math.max(value, min), max);
}

function hexByte(value: number): string {
  return clamp(Math.round(value), 0, 255).toString(16).padStart(2, "0").toUpperCase();
}

/** Reads a cue's background colour text as a box: on or off, its colour and opacity. */
export function parseSubtitleBackground(text: string, defaultOpacity: number): SubtitleBackground {
  const value = typeof text === "string" ? text : "";
  if (value === "transparent") return { enabled: false, colorHex: "#000000", opacity: defaultOpacity };
  if (HEX6.test(value)) return { enabled: true, colorHex: value.toUpperCase(), opacity: 1 };
  const m = RGB_FUNCTION.exec(value);
  if (m) {
    const colorHex = `#${hexByte(Number(m[1]))}${hexByte(Number(m[2]))}${hexByte(Number(m[3]))}`;
    const opacity = m[4] === undefined ? 1 : clamp(Number(m[4]), 0, 1);
    return { enabled: true, colorHex, opacity };
  }
  return { enabled: true, colorHex: "#000000", opacity: defaultOpacity };
}

/** Writes a box as a cue's background colour text: "transparent" or "rgba(R, G, B, A)". */
export function formatSubtitleBackground(background: SubtitleBackground): string {
  if (!background.enabled || !HEX6.test(background.colorHex)) return "transparent";
  const hex = background.colorHex.slice(1);
  const r = parseInt(hex.slice(0, 2), 16);
  const g = parseInt(hex.slice(2, 4), 16);
  const b = parseInt(hex.slice(4, 6), 16);
  const opacity = Number.isFinite(background.opacity) ? clamp(background.opacity, 0, 1) : 1;
  const a = Math.round(opacity * 1000) / 1000;
  return `rgba(${r}, ${g}, ${b}, ${String(a)})`;
}

/** The preset a cue carries (the project's style read back from one of its cues). */
export function presetFromCueElement(element: TextElement): SubtitleStylePreset {
  const background = parseSubtitleBackground(element.backgroundColor, DEFAULT_BACKGROUND_OPACITY);
  return {
    fontFamily: element.fontFamily,
    fontSize: element.fontSize,
    color: element.color,
    backgroundColor: background.enabled ? background.colorHex : "transparent",
    textAlign: "center",
    fontWeight: element.fontWeight,
    fontStyle: element.fontStyle,
    textDecoration: element.textDecoration as "none",
    strokeColor: element.strokeColor as string,
    strokeWidth: element.strokeWidth as number,
    maxWidth: element.maxWidth as number,
    opacity: background.opacity,
    positionX: 0,
    positionY: element.transform?.position?.y ?? 0,
  };
}

/** The cue with the preset's style; its own opacity, scale and rotation are kept. */
export function applyPresetToCue<E extends TextElement>(element: E, preset: SubtitleStylePreset): E {
  return {
    ...element,
    fontFamily: preset.fontFamily,
    fontSize: preset.fontSize,
    color: preset.color,
    fontWeight: preset.fontWeight,
    fontStyle: preset.fontStyle,
    textDecoration: preset.textDecoration,
    strokeColor: preset.strokeColor,
    strokeWidth: preset.strokeWidth,
    maxWidth: preset.maxWidth,
    backgroundColor: formatSubtitleBackground({
      enabled: preset.backgroundColor !== "transparent",
      colorHex: preset.backgroundColor,
      opacity: preset.opacity,
    }),
    textAlign: "center",
    transform: { ...element.transform, position: { x: 0, y: preset.positionY } },
  };
}

/** The preset of translation cues: moved away from the centre by the translation gap. */
export function translationPreset(preset: SubtitleStylePreset, canvasHeight: number): SubtitleStylePreset {
  const h = effectiveHeight(canvasHeight);
  const gap = Math.round(TRANSLATION_POSITION_FACTOR * h) - Math.round(SUBTITLE_POSITION_FACTOR * h);
  return { ...preset, positionY: preset.positionY >= 0 ? preset.positionY + gap : preset.positionY - gap };
}

/** The vertical position of translation cues: the project preset moved away from the centre by the gap. */
export function translationPositionY(canvasHeight: number, preset?: SubtitleStylePreset | null): number {
  const style = preset ?? getDefaultSubtitlePreset(canvasHeight);
  return translationPreset(style, canvasHeight).positionY;
}

/**
 * The project's tracks with the preset applied to every cue of its subtitle tracks
 * and the moved preset to every cue of its translation tracks (both as the job
 * store's mappings name them); other tracks, and a list without either kind, are
 * returned as they are.
 */
export function applyPresetToProjectTracks({
  projectId,
  tracks,
  preset,
  canvasHeight,
}: {
  projectId: string;
  tracks: TrackRecord[];
  preset: SubtitleStylePreset;
  canvasHeight: number;
}): TrackRecord[] {
  const jobs = useSubtitleJobStore.getState();
  const subtitleTrackIds = new Set(jobs.getSubtitleTrackIdsForProject(projectId));
  const translationTrackIds = jobs.getTranslationTrackIdsForProject(projectId);
  const moved = translationPreset(preset, canvasHeight);
  let changed = false;
  const next = tracks.map((track) => {
    if (track.type !== "text") return track;
    const take = subtitleTrackIds.has(track.id) ? preset : translationTrackIds.has(track.id) ? moved : null;
    if (!take) return track;
    changed = true;
    return { ...track, elements: track.elements.map((e) => applyPresetToCue(e, take)) };
  });
  return changed ? next : tracks;
}

// ---- stores ----

export interface SubtitleStyleState {
  projectStyles: Record<string, SubtitleStylePreset>;
  getProjectStyle: (projectId: string, canvasSize: CanvasSize) => SubtitleStylePreset;
  setProjectStyle: (projectId: string, style: SubtitleStylePreset) => void;
}

export const useSubtitleStyleStore = createPersistedStore<SubtitleStyleState, Pick<SubtitleStyleState, "projectStyles">>(
  "subtitle-style",
  (set, get) => ({
    projectStyles: {},
    getProjectStyle: (projectId, canvasSize) => {
      const styles = get().projectStyles;
      return Object.prototype.hasOwnProperty.call(styles, projectId)
        ? styles[projectId]!
        : getDefaultSubtitlePreset(canvasSize?.height ?? 0);
    },
    setProjectStyle: (projectId, style) => set((s) => ({ projectStyles: { ...s.projectStyles, [projectId]: style } })),
  }),
  { partialize: (s) => ({ projectStyles: s.projectStyles }) },
);

export function getProjectStyle(projectId: string, canvasSize: CanvasSize): SubtitleStylePreset {
  return useSubtitleStyleStore.getState().getProjectStyle(projectId, canvasSize);
}

export function setProjectStyle(projectId: string, style: SubtitleStylePreset): void {
  useSubtitleStyleStore.getState().setProjectStyle(projectId, style);
}

export interface SubtitleDisplayState {
  stripTrailingClausePunctuation: boolean;
  setStripTrailingClausePunctuation: (value: boolean) => void;
}

export const useSubtitleDisplayStore = createPersistedStore<
  SubtitleDisplayState,
  Pick<SubtitleDisplayState, "stripTrailingClausePunctuation">
>(
  "subtitle-display",
  (set) => ({
    stripTrailingClausePunctuation: true,
    setStripTrailingClausePunctuation: (value) => set({ stripTrailingClausePunctuation: value }),
  }),
  { partialize: (s) => ({ stripTrailingClausePunctuation: s.stripTrailingClausePunctuation }) },
);

const TRAILING_CLAUSE_PUNCTUATION = /\s*[,;:，、；：]$/u;

/** A cue's text as shown and exported; the stored text keeps its punctuation. */
export function displayCueText(text: string, options: { stripTrailingClausePunctuation: boolean }): string {
  if (!options.stripTrailingClausePunctuation) return text;
  let out = text.trimEnd();
  while (TRAILING_CLAUSE_PUNCTUATION.test(out)) out = out.replace(TRAILING_CLAUSE_PUNCTUATION, "");
  return out;
}
