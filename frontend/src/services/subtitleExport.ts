// Subtitle export: the project's cues as SubRip or WebVTT text, written where the
// user chooses.
import { toast } from "sonner";
import type { EditorCore } from "@/core/EditorCore";
import { displayCueText, useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { saveDialog, writeTextFile } from "@/native/shell";
import { buildCueEntries, type CueEntry } from "@/core/cueEntries";


export type ExportFormat = "srt" | "vtt";
export type ExportMode = "source" | "translation" | "bilingual";
export type ExportCue = CueEntry;

export interface CueTextOptions {
  stripTrailingClausePunctuation: boolean;
}

const DIALOG: Record<ExportFormat, { filterName: string; extension: string }> = {
  srt: { filterName: "SubRip Subtitle", extension: "srt" },
  vtt: { filterName: "WebVTT Subtitle", extension: "vtt" },
};

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** A time in seconds as "HH:MM:SS<sep>mmm", rounded to whole milliseconds. */
export function formatSubtitleTime(seconds: number, separator: "," | "."): string {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor((ms % 3_600_000) / 60_000);
  const s = Math.floor((ms % 60_000) / 1000);
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}${separator}${pad(ms % 1000, 3)}`;
}

function cueText(text: string | undefined, options: CueTextOptions): string {
  return displayCueText((text ?? "").trim(), options);
}

/**
 * The text written for one cue in `mode`: line breaks as line feeds, and no line that
 * is empty or only white space (an empty line would end the cue block for a reader).
 */
export function exportCueText(cue: ExportCue, mode: ExportMode, options: CueTextOptions): string {
  const source = cueText(cue.element.content, options);
  const translation = cueText(cue.translationElement?.content, options);
  let text: string;
  if (mode === "translation") text = translation || source;
  else if (mode === "bilingual") text = translation ? `${source}\n${translation}` : source;
  else text = source;
  return text
    .split(/\r\n|\r|\n|\u2028|\u2029/)
    .filter((line) => line.trim() !== "")
    .join("\n");
}

function escapeVtt(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/-->/g, "--&gt;");
}

function buildBlocks(
  cues: readonly ExportCue[],
  mode: ExportMode,
  options: CueTextOptions,
  separator: "," | ".",
  escape: (text: string) => string,
): string[] {
  const lines: string[] = [];
  let number = 0;
  for (const cue of cues) {
    const text = exportCueText(cue, mode, options);
    if (text === "") continue;
    number += 1;
    const start = cue.element.startTime;
    const end = start + cue.element.duration;
    lines.push(
      String(number),
      `${formatSubtitleTime(start, separator)} --> ${formatSubtitleTime(end, separator)}`,
      escape(text),
      "",
    );
  }
  return lines;
}

/** SubRip text of `cues` (in the order given); empty when no cue has text. */
export function buildSrtText(cues: readonly ExportCue[], mode: ExportMode, options: CueTextOptions): string {
  return buildBlocks(cues, mode, options, ",", (t) => t).join("\n");
}

/** WebVTT text of `cues`, with the cue numbers as identifiers. */
export function buildVttText(cues: readonly ExportCue[], mode: ExportMode, options: CueTextOptions): string {
  return ["WEBVTT", "", ...buildBlocks(cues, mode, options, ".", escapeVtt)].join("\n");
}

/** A byte count for people: "512 B", "1.5 KB", "2.0 MB"; "unknown" when not a size. */
export function formatSizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "unknown";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** The part of the editor core an export reads: the open project and its tracks. */
export type ExportEditor = Pick<EditorCore, "project" | "timeline">;

/** The export cues of the open project: its subtitle tracks' cues, paired and numbered. */
export function collectExportCues(editor: ExportEditor): ExportCue[] {
  const project = editor.project.getActiveOrNull();
  if (!project) return [];
  const map = useSubtitleJobStore.getState().getTranslationTrackIdBySourceTrackId(project.metadata.id);
  return buildCueEntries(editor.timeline.getTracks(), map);
}

/** Some subtitle track (not a translation track) holds at least one cue. */
export function hasSubtitles(editor: ExportEditor): boolean {
  const project = editor.project.getActiveOrNull();
  if (!project) return false;
  const translationIds = useSubtitleJobStore.getState().getTranslationTrackIdsForProject(project.metadata.id);
  return editor.timeline
    .getTracks()
    .some((t) => t.type === "text" && !translationIds.has(t.id) && t.elements.length > 0);
}

/** `hasSubtitles`, and some such track's translation track exists and holds cues. */
export function hasTranslations(editor: ExportEditor): boolean {
  if (!hasSubtitles(editor)) return false;
  const project = editor.project.getActiveOrNull()!;
  const map = useSubtitleJobStore.getState().getTranslationTrackIdBySourceTrackId(project.metadata.id);
  const tracks = editor.timeline.getTracks();
  const byId = new Map(tracks.map((t) => [t.id, t]));
  return tracks.some((t) => {
    if (t.type !== "text") return false;
    const target = map.get(t.id);
    if (!target) return false;
    const tt = byId.get(target);
    return tt?.type === "text" && tt.elements.length > 0;
  });
}

/**
 * Builds the file from the tracks as they are now, asks where to save it and writes
 * it. Resolves to the written path, or null when cancelled or failed (the user has
 * been told).
 */
export async function exportSubtitles(
  { format, mode = "source" }: { format: ExportFormat; mode?: ExportMode },
  editor: ExportEditor,
): Promise<string | null> {
  try {
    const cues = collectExportCues(editor);
    const options = {
      stripTrailingClausePunctuation: useSubtitleDisplayStore.getState().stripTrailingClausePunctuation,
    };
    const text = format === "vtt" ? buildVttText(cues, mode, options) : buildSrtText(cues, mode, options);
    const name = editor.project.getActiveOrNull()?.metadata.name ?? "subtitles";
    const { filterName, extension } = DIALOG[format];
    const path = await saveDialog({
      defaultPath: `${name}.${extension}`,
      filters: [{ name: filterName, extensions: [extension] }],
    });
    if (!path) return null;
    await writeTextFile(path, text);
    toast.success("Subtitles exported");
    return path;
  } catch (error) {
    console.error("Failed to export subtitles:", error);
    toast.error("Failed to export subtitles", { description: errorMessage(error) ?? "Unknown error" });
    return null;
  }
}

function errorMessage(error: unknown): string | undefined {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message || undefined;
  }
  return undefined;
}
