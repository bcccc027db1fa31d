// The cue list's edits: structural operations run in the native engine on one
// track's cues and come back as one undoable replacement, translations following.
import type { EditorCore } from "@/core/EditorCore";
import type { TextElement } from "@/core/projectRecord";
import { newId } from "@/lib/newId";
import {
  addSubtitleCueBelow,
  alignTextToCount,
  deleteSubtitleCue,
  joinCueTexts,
  mergeSubtitleCueDown,
  movePartialCueToNeighbor,
  splitSubtitleCueAtCaret,
  toTextElementInput,
  utf16ToScalarOffset,
  type SubtitleCueEditResultOutput,
  type TextElementInput,
  type TimedTokenInput,
} from "@/core/subtitleEngine";
import { buildSegmentationConfig } from "@/core/segmentationSettings";
import { subtitleTrackMappingKey, useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import { subtitleLog } from "@/lib/logger";
import { findPairedTranslation } from "@/core/cueEntries";

const byStart = (a: TextElement, b: TextElement) => a.startTime - b.startTime;

export interface CueContext {
  editor: EditorCore;
  projectId: string;
  trackId: string;
  translationTrackId?: string;
  frameDuration: number;
  timelineEnd: number;
  timedTokens?: TimedTokenInput[] | null;
}

/**
 * The engine's cues as the editor's: the engine knows nothing of outline and width,
 * so those come from the sent cue of the same id (a new cue: from the target cue).
 */
export function fromEngineCues(
  returned: readonly TextElementInput[],
  sent: readonly TextElement[],
  target: TextElement,
): TextElement[] {
  const sentById = new Map(sent.map((c) => [c.id, c]));
  return returned
    .map((r) => {
      const base = sentById.get(r.id) ?? target;
      const out: TextElement = { ...base, ...r } as TextElement;
      for (const key of ["sentenceIndex", "clauseGroupIndex", "clauseGroupId"] as const) {
        if (r[key] === null) delete (out as Partial<TextElement>)[key];
      }
      for (const key of ["strokeColor", "strokeWidth", "maxWidth"] as const) {
        if (base[key] !== undefined) (out as unknown as Record<string, unknown>)[key] = base[key];
      }
      return out;
    })
    .sort(byStart);
}

function cuesOf(editor: EditorCore, trackId: string): TextElement[] {
  return [...editor.subtitle.getCuesForTrack(trackId)].sort(byStart);
}

function projectMappings(ctx: CueContext): SubtitleTrackMapping[] {
  const map = useSubtitleJobStore.getState().subtitleTrackMap;
  return Object.values(map).filter((m): m is SubtitleTrackMapping => !!m && m.projectId === ctx.projectId);
}

/** The mapping of the context's track, else the one whose translation track is `translationTrackId`. */
function mappingOf(ctx: CueContext, translationTrackId?: string): SubtitleTrackMapping | undefined {
  const mappings = projectMappings(ctx);
  return (
    mappings.find((m) => m.trackId === ctx.trackId) ??
    (translationTrackId ? mappings.find((m) => m.translationTrackId === translationTrackId) : undefined)
  );
}

/**
 * The translation track that holds the translations of `cues`: the context's, else
 * (a cue moved onto a text track of its own) the translation track holding a cue
 * made for one of them.
 */
function translationTrackFor(ctx: CueContext, cues: readonly (TextElement | undefined)[]): string | undefined {
  if (ctx.translationTrackId) return ctx.translationTrackId;
  const ids = new Set(cues.filter((c): c is TextElement => !!c).map((c) => c.id));
  for (const m of projectMappings(ctx)) {
    const id = m.translationTrackId;
    if (id && ctx.editor.subtitle.getCuesForTrack(id).some((t) => t.sourceCueId !== undefined && ids.has(t.sourceCueId))) {
      return id;
    }
  }
  return undefined;
}

function apply(
  ctx: CueContext,
  result: SubtitleCueEditResultOutput,
  sent: TextElement[],
  target: TextElement,
  translation?: { trackId: string; elements: TextElement[] },
): boolean {
  if (!result.ok) return false;
  const cues = fromEngineCues(result.elements, sent, target);
  const replacements = [{ trackId: ctx.trackId, elements: cues }];
  // A translation never outlives the cue it was made for.
  const kept = new Set(cues.map((c) => c.id));
  const gone = new Set(sent.filter((c) => !kept.has(c.id)).map((c) => c.id));
  const orphan = (t: TextElement) => t.sourceCueId !== undefined && gone.has(t.sourceCueId);
  if (translation) {
    replacements.push({ trackId: translation.trackId, elements: translation.elements.filter((t) => !orphan(t)).sort(byStart) });
  }
  if (gone.size > 0) {
    for (const m of projectMappings(ctx)) {
      const id = m.translationTrackId;
      if (!id || id === translation?.trackId || replacements.some((r) => r.trackId === id)) continue;
      const held = cuesOf(ctx.editor, id);
      if (held.some(orphan)) replacements.push({ trackId: id, elements: held.filter((t) => !orphan(t)) });
    }
  }
  ctx.editor.timeline.replaceMultipleTextTrackElements({ replacements, pushHistory: true, reconcileSourceTrackId: ctx.trackId });
  applySelection(ctx, result.nextSelectedElementId);
  return true;
}

function applySelection(ctx: CueContext, id: string | null): void {
  if (id) ctx.editor.selection.setSelectedElements({ elements: [{ trackId: ctx.trackId, elementId: id }] });
  else ctx.editor.selection.clearSelection();
}

/** The paired translation of `cue`, its track and that track's cues. */
function translationSide(ctx: CueContext, cue: TextElement, sources: TextElement[]) {
  const trackId = translationTrackFor(ctx, [cue]);
  if (!trackId) return { trackId, paired: undefined, cues: [] as TextElement[] };
  const cues = cuesOf(ctx.editor, trackId);
  return { trackId, paired: findPairedTranslation(cue, sources, cues), cues };
}

/**
 * Splits `cue` at the caret (a UTF-16 position of the field). Its translation is cut
 * in proportion to the first part's new duration.
 */
export async function splitCue(ctx: CueContext, cue: TextElement, caretUtf16: number): Promise<boolean> {
  const sent = cuesOf(ctx.editor, ctx.trackId);
  const caretIndex = caretUtf16 < 0 ? -1 : utf16ToScalarOffset(cue.content, caretUtf16);
  let result: SubtitleCueEditResultOutput;
  try {
    result = await splitSubtitleCueAtCaret({
      elements: sent.map(toTextElementInput),
      targetCueId: cue.id,
      caretIndex,
      frameDuration: ctx.frameDuration,
      timedTokens: ctx.timedTokens ?? null,
    });
  } catch (error) {
    subtitleLog.error("split error:", error);
    return false;
  }
  if (!result.ok) {
    console.warn("[subtitle] split failed:", result.reason);
    return false;
  }
  const { trackId, paired, cues } = translationSide(ctx, cue, sent);
  let translation: { trackId: string; elements: TextElement[] } | undefined;
  if (paired && trackId) {
    const head = result.elements.find((e) => e.id === cue.id);
    const sentIds = new Set(sent.map((c) => c.id));
    const tail = result.elements.find((e) => !sentIds.has(e.id));
    const d1 = head?.duration ?? cue.duration / 2;
    const language = mappingOf(ctx, trackId)?.translationLanguage;
    // A part without text takes no translation: the other part keeps it whole.
    let [first, rest] = cutTranslation(paired.content, d1, cue.duration, language);
    if (tail && tail.content.trim() === "") [first, rest] = [paired.content, ""];
    else if (head && head.content.trim() === "") [first, rest] = ["", paired.content];
    const elements = cues.filter((c) => c.id !== paired.id);
    const timed = (piece: { startTime: number; duration: number } | undefined, fallback: { startTime: number; duration: number }) =>
      piece ? { startTime: piece.startTime, duration: piece.duration } : fallback;
    if (first !== "") {
      elements.push({
        ...paired,
        sourceCueId: cue.id,
        content: first,
        ...timed(head, { startTime: cue.startTime, duration: d1 }),
      });
    }
    if (rest !== "" && tail) {
      elements.push({ ...paired, id: first !== "" ? newId() : paired.id, sourceCueId: tail.id, content: rest, ...timed(tail, tail) });
    }
    translation = { trackId, elements };
  }
  return apply(ctx, result, sent, cue, translation);
}

/** Whether the text is written with spaces between its words. */
function spaced(chars: readonly string[]): boolean {
  let inner = false;
  for (let i = 1; i < chars.length - 1; i++) if (/\s/u.test(chars[i]!) && !/\s/u.test(chars[i - 1]!)) inner = true;
  return inner;
}

/**
 * Where a text may be cut between words, as code-point positions strictly inside it:
 * at white space in spaced scripts, else at the word breaks of the segmenter.
 */
function wordBreaks(chars: readonly string[], language?: string): number[] {
  const breaks: number[] = [];
  if (spaced(chars)) {
    for (let i = 1; i < chars.length; i++) {
      if (/\s/u.test(chars[i]!) !== /\s/u.test(chars[i - 1]!)) breaks.push(i);
    }
    return breaks;
  }
  const text = chars.join("");
  // Code-point position of each UTF-16 offset at which a code point starts.
  const at = new Map<number, number>();
  let offset = 0;
  chars.forEach((c, i) => {
    at.set(offset, i);
    offset += c.length;
  });
  let segmenter: Intl.Segmenter;
  try {
    segmenter = new Intl.Segmenter(language, { granularity: "word" });
  } catch {
    segmenter = new Intl.Segmenter(undefined, { granularity: "word" });
  }
  // Before each word but the first: punctuation stays with the word before it.
  let words = 0;
  for (const { index, isWordLike } of segmenter.segment(text)) {
    if (!isWordLike) continue;
    const i = at.get(index);
    if (words++ > 0 && i !== undefined && i > 0 && i < chars.length) breaks.push(i);
  }
  return breaks;
}

/**
 * The translation's text cut in proportion to the first part's new duration: after
 * round(length * d1 / duration) characters (code points), moved to the nearest word
 * break (the earlier one on a tie), so no word is cut. A text of one word stays whole
 * in the first part.
 */
export function cutTranslation(text: string, d1: number, duration: number, language?: string): [string, string] {
  const chars = Array.from(text.trim());
  const wanted = duration > 0 ? Math.round((chars.length * d1) / duration) : Math.round(chars.length / 2);
  let cut = chars.length;
  let best = Infinity;
  for (const b of wordBreaks(chars, language)) {
    // Both parts hold a word, not only punctuation.
    const word = /[\p{L}\p{N}]/u;
    if (!word.test(chars.slice(0, b).join("")) || !word.test(chars.slice(b).join(""))) continue;
    const distance = Math.abs(b - wanted);
    if (distance < best) {
      best = distance;
      cut = b;
    }
  }
  return [chars.slice(0, cut).join("").trimEnd(), chars.slice(cut).join("").trimStart()];
}

/** Merges `cue` with the next cue of its track; translations follow. */
export async function mergeCueDown(ctx: CueContext, cue: TextElement): Promise<boolean> {
  const sent = cuesOf(ctx.editor, ctx.trackId);
  try {
    const result = await mergeSubtitleCueDown({ elements: sent.map(toTextElementInput), targetCueId: cue.id });
    if (!result.ok) return false;
    const next = sent[sent.findIndex((c) => c.id === cue.id) + 1];
    const trackId = translationTrackFor(ctx, [cue, next]);
    let translation: { trackId: string; elements: TextElement[] } | undefined;
    if (trackId) {
      const merged = fromEngineCues(result.elements, sent, cue);
      const elements = await mergedTranslation(ctx, trackId, cue, next, sent, merged);
      if (elements) translation = { trackId, elements };
    }
    return apply(ctx, result, sent, cue, translation);
  } catch {
    return false;
  }
}

async function mergedTranslation(
  ctx: CueContext,
  trackId: string,
  cue: TextElement,
  next: TextElement | undefined,
  sources: TextElement[],
  merged: TextElement[],
): Promise<TextElement[] | undefined> {
  const cues = cuesOf(ctx.editor, trackId);
  const g1 = cue.clauseGroupId;
  const g2 = next?.clauseGroupId;
  if (next && g1 && g2 && g1 !== g2) {
    const language = mappingOf(ctx, trackId)?.translationLanguage;
    if (!language) return undefined;
    // The two groups' translations made for cues of this track (a cue of the group
    // moved onto another track keeps its own).
    const here = new Set(sources.filter((c) => c.clauseGroupId === g1 || c.clauseGroupId === g2).map((c) => c.id));
    const old = cues
      .filter((c) => (c.sourceCueId !== undefined ? here.has(c.sourceCueId) : c.clauseGroupId === g1 || c.clauseGroupId === g2))
      .sort(byStart);
    const texts = old.map((c) => c.content).filter((t) => t.trim() !== "");
    if (old.length === 0 || texts.length === 0) return undefined;
    const mergedCue = merged.find((c) => c.id === cue.id);
    const group = mergedCue?.clauseGroupId ?? g1;
    // Cues without text take no part of the translation.
    const groupCues = merged.filter((c) => c.clauseGroupId === group && c.content.trim() !== "").sort(byStart);
    const removed = new Set(old.map((c) => c.id));
    const kept = cues.filter((c) => !removed.has(c.id));
    if (groupCues.length === 0) return kept;
    const joined = await joinCueTexts(texts);
    const parts = await alignTextToCount(joined, groupCues.length, buildSegmentationConfig(language));
    const template = old[0]!;
    const fresh = groupCues.flatMap((g, i) => {
      const content = i === groupCues.length - 1 && parts.length > groupCues.length ? parts.slice(i).join(" ") : (parts[i] ?? "");
      if (content.trim() === "") return [];
      const t: TextElement = {
        ...template,
        id: newId(),
        sourceCueId: g.id,
        content,
        startTime: g.startTime,
        duration: g.duration,
      };
      for (const key of ["clauseGroupId", "clauseGroupIndex", "sentenceIndex"] as const) {
        if (g[key] === undefined) delete (t as Partial<TextElement>)[key];
        else (t as unknown as Record<string, unknown>)[key] = g[key];
      }
      return [t];
    });
    return [...kept, ...fresh];
  }
  const a = findPairedTranslation(cue, sources, cues);
  const b = next ? findPairedTranslation(next, sources, cues) : undefined;
  if (!a && !b) return undefined;
  if (a && b && a.id === b.id) return undefined;
  const keep = a ?? b!;
  const other = a && b ? b : undefined;
  const text = [a?.content.trim() ?? "", b?.content.trim() ?? ""].filter((t) => t !== "").join(" ");
  const mergedCue = merged.find((c) => c.id === cue.id);
  const end = next ? next.startTime + next.duration : cue.startTime + cue.duration;
  const times = mergedCue
    ? { startTime: mergedCue.startTime, duration: mergedCue.duration }
    : { startTime: cue.startTime, duration: end - cue.startTime };
  const joined: TextElement = { ...keep, sourceCueId: cue.id, content: text, ...times };
  return cues.filter((c) => c.id !== keep.id && c.id !== other?.id).concat(joined);
}

export async function addCueBelow(ctx: CueContext, cue: TextElement): Promise<boolean> {
  const sent = cuesOf(ctx.editor, ctx.trackId);
  try {
    const result = await addSubtitleCueBelow({
      elements: sent.map(toTextElementInput),
      targetCueId: cue.id,
      frameDuration: ctx.frameDuration,
      timelineEnd: ctx.timelineEnd,
    });
    return apply(ctx, result, sent, cue);
  } catch {
    return false;
  }
}

export async function deleteCue(ctx: CueContext, cue: TextElement): Promise<boolean> {
  const sent = cuesOf(ctx.editor, ctx.trackId);
  try {
    const result = await deleteSubtitleCue({ elements: sent.map(toTextElementInput), targetCueId: cue.id });
    if (!result.ok) return false;
    const { trackId, paired, cues } = translationSide(ctx, cue, sent);
    return apply(ctx, result, sent, cue, paired && trackId ? { trackId, elements: cues.filter((c) => c.id !== paired.id) } : undefined);
  } catch {
    return false;
  }
}

/**
 * Moves the selected beginning or ending of `cue`'s text into its neighbour. With
 * `onTranslationTrack` the cue is a translation cue and the selection stays as it is.
 * Resolves to the cue's new text, or null when nothing changed.
 */
export async function movePart(
  ctx: CueContext,
  cue: TextElement,
  selection: { start: number; end: number },
  direction: "previous" | "next",
  onTranslationTrack = false,
): Promise<string | null> {
  const trackId = onTranslationTrack ? ctx.translationTrackId! : ctx.trackId;
  const sent = cuesOf(ctx.editor, trackId);
  let result: SubtitleCueEditResultOutput;
  try {
    result = await movePartialCueToNeighbor({
      elements: sent.map(toTextElementInput),
      targetCueId: cue.id,
      selectionStart: utf16ToScalarOffset(cue.content, selection.start),
      selectionEnd: utf16ToScalarOffset(cue.content, selection.end),
      direction,
    });
  } catch (error) {
    console.error(onTranslationTrack ? "[subtitle] translation partial move error:" : "[subtitle] partial move error:", error);
    return null;
  }
  if (!result.ok) {
    console.warn("[subtitle] partial move failed:", result.reason);
    return null;
  }
  const cues = fromEngineCues(result.elements, sent, cue);
  ctx.editor.timeline.replaceMultipleTextTrackElements({
    replacements: [{ trackId, elements: cues }],
    pushHistory: true,
    reconcileSourceTrackId: trackId,
  });
  if (!onTranslationTrack) applySelection(ctx, result.nextSelectedElementId);
  return cues.find((c) => c.id === cue.id)?.content ?? null;
}

// ---- search and replace ----

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Every case-insensitive occurrence of `search` replaced by `replacement` as it stands. */
export function replaceAllLiteral(text: string, search: string, replacement: string): string {
  if (search === "") return text;
  return text.replace(new RegExp(escapeRegExp(search), "gi"), () => replacement);
}

export function replaceFirstLiteral(text: string, search: string, replacement: string): string {
  if (search === "") return text;
  return text.replace(new RegExp(escapeRegExp(search), "i"), () => replacement);
}

/** "Replace": the first listed cue that is selected (else the first listed cue), first occurrence. */
export function replaceInCues(
  editor: EditorCore,
  listed: readonly { element: TextElement; trackId: string }[],
  search: string,
  replacement: string,
  all: boolean,
): number {
  const needle = search.trim();
  if (needle === "" || listed.length === 0) return 0;
  let targets = listed;
  if (!all) {
    const selected = new Set(editor.selection.getSelectedElements().map((s) => s.elementId));
    targets = [listed.find((e) => selected.has(e.element.id)) ?? listed[0]!];
  }
  const updates: { trackId: string; elementId: string; updates: Partial<TextElement> }[] = [];
  for (const { element, trackId } of targets) {
    const next = (all ? replaceAllLiteral : replaceFirstLiteral)(element.content, all ? search : needle, replacement).trim();
    if (next !== element.content) updates.push({ trackId, elementId: element.id, updates: { content: next } });
  }
  if (updates.length > 0) editor.timeline.updateElements({ updates: updates as never, pushHistory: true });
  return updates.length;
}

export { subtitleTrackMappingKey };
