// The building blocks of translation: cues bucketed by clause group, a group's
// text joined for the service, a translated text cut back into cues fitted onto
// the timing of its source cues, the translation track placed beside its source,
// batches sent with retries, and the per-track cache of translated languages.
import { createTrack, newId, type TextElement, type TextTrack, type TrackRecord } from "@/core/projectRecord";
import { alignTextToCount, joinCueTexts, segmentTranslationText, type SegmentationConfigInput } from "@/core/subtitleEngine";
import type { SubtitleTrackMapping, TranslationCacheEntry, TranslationCueEntry } from "@/core/subtitleJobStore";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { followedTimes } from "@/core/timelineCommands";
import { translationPositionY } from "@/core/subtitleStyle";
import { subtitleLog } from "@/lib/logger";

/** Cached languages per mapping. */
export const MAX_TRANSLATION_LANGUAGES = 3;
export const TRANSLATION_TRACK_NAME = "Translation";
export const GROUPS_PER_REQUEST = 10;
export const REQUESTS_IN_FLIGHT_PER_TRACK = 10;
export const RETRY_DELAYS_MS = [1000, 3000, 9000] as const;
export const RETRY_JITTER_MS = 250;
export const SINGLE_RETRIES_IN_FLIGHT = 3;

export type Bucket = TextElement[];

// ---- buckets and group texts ----

/** The cues of a text track by clause group, in track order. */
export function groupCuesByClauseGroup(cues: readonly TextElement[]): Bucket[] {
  // A null index or id still counts as present (records written by older versions carry them).
  const present = (c: TextElement) =>
    (c as { clauseGroupId?: unknown }).clauseGroupId !== undefined ||
    (c as { clauseGroupIndex?: unknown }).clauseGroupIndex !== undefined;
  if (!cues.some(present)) return cues.map((c) => [c]);
  const buckets = new Map<string, Bucket>();
  for (const cue of cues) {
    const id = cue.clauseGroupId as unknown;
    const key = typeof id === "string" && id !== "" ? `id:${id}` : `idx:${cue.clauseGroupIndex ?? 0}`;
    const bucket = buckets.get(key);
    if (bucket) bucket.push(cue);
    else buckets.set(key, [cue]);
  }
  return [...buckets.values()];
}

/** The clause group id of a bucket: its first cue's, when it is a non-empty text. */
export function bucketClauseGroupId(bucket: readonly TextElement[]): string | null {
  const id = bucket[0]?.clauseGroupId as unknown;
  return typeof id === "string" && id !== "" ? id : null;
}

export async function joinGroupText(cues: readonly TextElement[]): Promise<string> {
  if (cues.length === 0) return "";
  return joinCueTexts(cues.map((c) => c.content));
}

export interface GroupRequest {
  text: string;
  groupIndex: number;
}

export interface GroupDiagnostic {
  groupIndex: number;
  clauseGroupIndex: number | null;
  clauseGroupId: string | null;
  cueIds: string[];
  cueStartTimes: number[];
  sourceTexts: string[];
  joinedText: string;
}

/** One request entry per bucket (also when its text is empty), with what the logs show of it. */
export async function buildGroupRequests(
  buckets: readonly Bucket[],
): Promise<{ requests: GroupRequest[]; diagnostics: GroupDiagnostic[] }> {
  const texts = await Promise.all(buckets.map((b) => joinGroupText(b)));
  const requests = texts.map((text, groupIndex) => ({ text, groupIndex }));
  const diagnostics = buckets.map((bucket, groupIndex) => ({
    groupIndex,
    clauseGroupIndex: bucket[0]?.clauseGroupIndex ?? null,
    clauseGroupId: bucket[0]?.clauseGroupId ?? null,
    cueIds: bucket.map((c) => c.id),
    cueStartTimes: bucket.map((c) => c.startTime),
    sourceTexts: bucket.map((c) => c.content),
    joinedText: texts[groupIndex]!,
  }));
  return { requests, diagnostics };
}

// ---- fitting a translated text to a group ----

export interface GroupFit {
  segments: string[];
  /** The source cues' text cut to match the segments, when the translation needs more cues. */
  sourceSplit: string[] | null;
}

/**
 * With `splitSource` false the source cues are never split: a translation of more
 * segments than cues is cut into as many pieces as there are cues (the last piece
 * taking what the aligner leaves over).
 */
export async function fitTranslationToGroup(
  translatedText: string,
  bucket: readonly TextElement[],
  translationConfig: SegmentationConfigInput,
  sourceConfig?: SegmentationConfigInput | null,
  splitSource = true,
): Promise<GroupFit> {
  const n = bucket.length;
  if (n === 0) return { segments: [], sourceSplit: null };
  const segmented = await segmentTranslationText(translatedText, translationConfig);
  if (n === 1 && segmented.length <= 1) {
    return { segments: [segmented.length === 1 ? segmented[0]! : translatedText], sourceSplit: null };
  }
  if (segmented.length <= n) {
    const aligned = await alignTextToCount(translatedText, n, translationConfig);
    return { segments: aligned.length === n ? aligned : segmented, sourceSplit: null };
  }
  if (!splitSource) {
    const aligned = await alignTextToCount(translatedText, n, translationConfig);
    if (aligned.length === n) return { segments: aligned, sourceSplit: null };
    return { segments: [...segmented.slice(0, n - 1), await joinCueTexts(segmented.slice(n - 1))], sourceSplit: null };
  }
  const sourceText = await joinCueTexts(bucket.map((c) => c.content));
  const split = await alignTextToCount(sourceText, segmented.length, sourceConfig ?? translationConfig);
  return {
    segments: split.length === segmented.length ? segmented : segmented.slice(0, split.length),
    sourceSplit: split,
  };
}

// ---- the timing grid ----

export interface TimingSlot {
  template: TextElement;
  start: number;
  duration: number;
}

function weightOf(element: TextElement): number {
  return Math.max(1, [...(element.content ?? "").replace(/\s/gu, "")].length);
}

/** Slots per element when `count` exceeds the elements: 1 each plus the extra shared by weight. */
export function shareExtraSlots(elements: readonly TextElement[], count: number): number[] {
  const m = elements.length;
  const slots = elements.map(() => 1);
  const extra = count - m;
  if (extra <= 0 || m === 0) return slots;
  let weights = elements.map(weightOf);
  let total = weights.reduce((a, b) => a + b, 0);
  if (total <= 0) {
    weights = elements.map(() => 1);
    total = m;
  }
  // Whole parts and remainders in integers, so equal fractions compare equal.
  let given = 0;
  const remainders = weights.map((w, i) => {
    const whole = Math.floor((extra * w) / total);
    slots[i]! += whole;
    given += whole;
    return extra * w - whole * total;
  });
  const order = elements
    .map((_, i) => i)
    .sort((a, b) => remainders[b]! - remainders[a]! || b - a);
  for (let left = extra - given, j = 0; left > 0; left--, j++) slots[order[j % m]!]! += 1;
  return slots;
}

export function buildTimingGrid(elements: readonly TextElement[], count: number): TimingSlot[] {
  const m = elements.length;
  if (m === 0 || !(count > 0)) return [];
  const at = (i: number, slot: number) => {
    const e = elements[i];
    if (!e) throw new Error(`buildTimingGrid: slot ${slot} out of range for ${m} elements`);
    return e;
  };
  if (count === m) return elements.map((e) => ({ template: e, start: e.startTime, duration: e.duration }));
  if (count < m) {
    const k = m / count;
    const slots: TimingSlot[] = [];
    for (let i = 0; i < count; i++) {
      const from = Math.floor(i * k);
      const to = i === count - 1 ? m - 1 : Math.floor((i + 1) * k) - 1;
      const first = at(from, i);
      const last = at(Math.max(from, to), i);
      slots.push({ template: first, start: first.startTime, duration: last.startTime + last.duration - first.startTime });
    }
    return slots;
  }
  const perElement = shareExtraSlots(elements, count);
  const slots: TimingSlot[] = [];
  elements.forEach((e, i) => {
    const n = perElement[i]!;
    const share = e.duration / n;
    for (let j = 0; j < n; j++) {
      slots.push({
        template: e,
        start: e.startTime + share * j,
        duration: j === n - 1 ? e.duration - share * (n - 1) : share,
      });
    }
  });
  return slots;
}

// ---- cues from a fit ----

function withY(element: TextElement, y: number): TextElement {
  return { ...element, transform: { ...element.transform, position: { ...element.transform.position, y } } };
}

export function buildTranslationElements(
  bucket: readonly TextElement[],
  segments: readonly string[],
  translationY: number,
): TextElement[] {
  if (bucket.length === 0 || segments.length === 0) return [];
  const grid = buildTimingGrid(bucket, segments.length);
  return segments.map((segment, i) => {
    const slot = grid[i] ?? grid[grid.length - 1];
    if (!slot) throw new Error("buildTranslationElements: timing grid exhausted with no slot");
    // A translation cue shows while the cue it was made for shows (also when fewer
    // segments than cues came out: the slot's first cue then has it), so the preview,
    // the cue list and the files agree on where each translation is.
    return withY(
      {
        ...slot.template,
        id: newId(),
        sourceCueId: slot.template.id,
        name: `Translation ${i + 1}`,
        content: segment,
        startTime: slot.template.startTime,
        duration: slot.template.duration,
      },
      translationY,
    );
  });
}

export function buildSourceSplitElements(bucket: readonly TextElement[], pieces: readonly string[]): TextElement[] {
  if (pieces.length === 0) return [];
  const grid = buildTimingGrid(bucket, pieces.length);
  return pieces.map((piece, i) => {
    const slot = grid[i] ?? grid[grid.length - 1];
    if (!slot) throw new Error("buildSourceSplitElements: timing grid exhausted with no slot");
    return { ...slot.template, id: newId(), content: piece, startTime: slot.start, duration: slot.duration };
  });
}

export interface AppliedGroup {
  groupIndex: number;
  source: TextElement[];
  translation: TextElement[];
  segments: string[];
  sourceSplit: string[] | null;
}

/** Every bucket's new source cues and translation cues; a blank translation keeps its source. */
export async function applyTranslationsToGroups({
  buckets,
  translations,
  translationConfig,
  sourceConfig,
  translationY,
  restored,
  elsewhereFrom = Infinity,
}: {
  buckets: readonly Bucket[];
  translations: ReadonlyMap<number, string>;
  translationConfig: SegmentationConfigInput;
  sourceConfig: SegmentationConfigInput | null;
  translationY: number;
  /** Groups restored from the cache, which take no fitting. */
  restored?: ReadonlyMap<number, RestoredGroup>;
  /**
   * The buckets from this index on hold cues of other text tracks (moved there from
   * the source track): they get translation cues, but their cues are neither split
   * nor part of the new source list.
   */
  elsewhereFrom?: number;
}): Promise<{ sourceElements: TextElement[]; translationElements: TextElement[]; groups: AppliedGroup[] }> {
  const sourceElements: TextElement[] = [];
  const translationElements: TextElement[] = [];
  const groups: AppliedGroup[] = [];
  for (let groupIndex = 0; groupIndex < buckets.length; groupIndex++) {
    const bucket = buckets[groupIndex]!;
    const elsewhere = groupIndex >= elsewhereFrom;
    const kept = restored?.get(groupIndex);
    if (kept) {
      if (!elsewhere) sourceElements.push(...kept.source);
      translationElements.push(...kept.translation);
      continue;
    }
    const text = translations.get(groupIndex);
    if (text === undefined || text.trim() === "") {
      if (!elsewhere) sourceElements.push(...bucket);
      continue;
    }
    // Beside groups restored from the cache, the source cues keep their number.
    const split = restored === undefined && !elsewhere;
    const fitted = await fitGroupCues(text, bucket, translationConfig, sourceConfig, translationY, split);
    if (!elsewhere) sourceElements.push(...fitted.source);
    translationElements.push(...fitted.translation);
    groups.push({ groupIndex, ...fitted });
  }
  return { sourceElements, translationElements, groups };
}

const isBlank = (cue: TextElement) => cue.content.trim() === "";

/**
 * A translated text fitted onto a group's cues: the group's new source cues (in start
 * order) and its translation cues. Cues without text take no part: they receive no
 * translation and are never split.
 */
export async function fitGroupCues(
  text: string,
  bucket: readonly TextElement[],
  translationConfig: SegmentationConfigInput,
  sourceConfig: SegmentationConfigInput | null,
  translationY: number,
  splitSource = true,
): Promise<{ source: TextElement[]; translation: TextElement[]; segments: string[]; sourceSplit: string[] | null }> {
  const spoken = bucket.filter((c) => !isBlank(c));
  if (spoken.length === 0) return { source: [...bucket], translation: [], segments: [], sourceSplit: null };
  const fit = await fitTranslationToGroup(text, spoken, translationConfig, sourceConfig, splitSource);
  const split = fit.sourceSplit ? buildSourceSplitElements(spoken, fit.sourceSplit) : spoken;
  const translation = fit.segments.length > 0 ? buildTranslationElements(split, fit.segments, translationY) : [];
  const source = spoken.length === bucket.length ? [...split] : [...split, ...bucket.filter(isBlank)].sort((a, b) => a.startTime - b.startTime);
  return { source, translation, segments: fit.segments, sourceSplit: fit.sourceSplit };
}

// ---- placing the translation track ----

/**
 * The cues in start order, each ending no later than the next one starts. A slot
 * spans its source cues from the first start to the last end, so a group whose cues
 * were moved apart would otherwise lie over the cues of another group between them.
 */
export function endBeforeNext(cues: TextElement[]): TextElement[] {
  const fine = cues.every((c, i) => i === 0 || cues[i - 1]!.startTime + cues[i - 1]!.duration <= c.startTime);
  if (fine) return cues;
  const sorted = [...cues].sort((a, b) => a.startTime - b.startTime);
  return sorted.map((cue, i) => {
    const next = sorted[i + 1];
    if (!next || cue.startTime + cue.duration <= next.startTime) return cue;
    return { ...cue, duration: Math.max(0, next.startTime - cue.startTime) };
  });
}

/**
 * The translation cues with the change of times that their source cues had from
 * `before` to `after` (same ids): a translation stays with its cue.
 */
export function followSourceTimes(
  translations: TextElement[],
  before: readonly TextElement[],
  after: readonly TextElement[],
): TextElement[] {
  if (before === after) return translations;
  const was = new Map(before.map((c) => [c.id, c]));
  const changed = new Map<string, { from: TextElement; to: TextElement }>();
  for (const c of after) {
    const b = was.get(c.id);
    if (b && b !== c && (b.startTime !== c.startTime || b.duration !== c.duration)) changed.set(c.id, { from: b, to: c });
  }
  if (changed.size === 0) return translations;
  return translations.map((t) => {
    const d = t.sourceCueId === undefined ? undefined : changed.get(t.sourceCueId);
    if (!d) return t;
    return { ...t, ...followedTimes(t, d.from, d.to) };
  });
}

export function placeTranslationTrack({
  tracks,
  sourceTrackId,
  translationTrackId,
  sourceElements,
  translationElements,
}: {
  tracks: readonly TrackRecord[];
  sourceTrackId: string;
  translationTrackId?: string | null;
  sourceElements: TextElement[];
  translationElements: TextElement[];
}): { tracks: TrackRecord[]; translationTrackId: string } {
  const held = endBeforeNext(sourceElements);
  translationElements = followSourceTimes(translationElements, sourceElements, held);
  sourceElements = held;
  const withSource = tracks.map((t) =>
    t.id === sourceTrackId && t.type === "text" ? { ...t, elements: sourceElements } : t,
  );
  const existing = translationTrackId
    ? withSource.find((t) => t.id === translationTrackId && t.type === "text")
    : undefined;
  if (existing) {
    return {
      tracks: withSource.map((t) => (t.id === existing.id ? { ...(t as TextTrack), elements: translationElements } : t)),
      translationTrackId: existing.id,
    };
  }
  const track = { ...(createTrack({ id: newId(), type: "text", name: TRANSLATION_TRACK_NAME }) as TextTrack), elements: translationElements };
  const at = withSource.findIndex((t) => t.id === sourceTrackId);
  const next = [...withSource];
  next.splice(at < 0 ? next.length : at + 1, 0, track);
  return { tracks: next, translationTrackId: track.id };
}

export { translationPositionY };

// ---- requests with retries ----

export interface TranslateRequest {
  groups: GroupRequest[];
  targetLanguage: string;
  sourceLanguage?: string;
  retryReason?: string;
  referenceGroups?: { groupIndex: number; sourceText: string; translationText?: string }[];
}

export interface TranslateResponse {
  translations?: { groupIndex: number; text: string }[];
  failedGroups?: { groupIndex: number; code?: string }[];
}

export type TranslateCall = (request: TranslateRequest) => Promise<TranslateResponse>;

export type PoolOutcome<R> = { ok: true; value: R } | { ok: false; error: unknown };

/** Runs `task` over the items with at most `limit` at once; each outcome at its item's position. */
export async function runPool<T, R>(
  items: readonly T[],
  limit: number,
  task: (item: T, index: number) => Promise<R>,
): Promise<PoolOutcome<R>[]> {
  const outcomes: PoolOutcome<R>[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const index = next++;
      try {
        outcomes[index] = { ok: true, value: await task(items[index]!, index) };
      } catch (error) {
        outcomes[index] = { ok: false, error };
      }
    }
  };
  const workers = Math.max(0, Math.min(limit, items.length));
  await Promise.all(Array.from({ length: workers }, worker));
  return outcomes;
}

export interface BatchOptions {
  translate: TranslateCall;
  targetLanguage: string;
  sourceLanguage?: string;
  /** Waits the given milliseconds (the retries' back-off). */
  sleep?: (ms: number) => Promise<void>;
  random?: () => number;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function translateBatchWithRetry(
  groups: readonly GroupRequest[],
  { translate, targetLanguage, sourceLanguage, sleep = defaultSleep, random = Math.random }: BatchOptions,
): Promise<{ translations: Map<number, string>; failed: number[] }> {
  const translations = new Map<number, string>();
  const failed = new Set<number>();
  const codes = new Map<number, string>();
  const take = (answer: TranslateResponse) => {
    for (const t of answer?.translations ?? []) {
      if (t && typeof t.text === "string") translations.set(t.groupIndex, t.text);
    }
    const listed = new Set<number>();
    for (const f of answer?.failedGroups ?? []) {
      listed.add(f.groupIndex);
      translations.delete(f.groupIndex);
      if (typeof f.code === "string" && f.code) codes.set(f.groupIndex, f.code);
    }
    return listed;
  };
  const base = (): TranslateRequest => ({
    groups: [],
    targetLanguage,
    ...(sourceLanguage !== undefined ? { sourceLanguage } : {}),
  });

  try {
    const listed = take(await translate({ ...base(), groups: [...groups] }));
    for (const i of listed) failed.add(i);
  } catch (error) {
    subtitleLog.warn("translation batch attempt failed:", error);
    for (const g of groups) failed.add(g.groupIndex);
  }

  const byIndex = new Map(groups.map((g) => [g.groupIndex, g]));
  for (const delay of RETRY_DELAYS_MS) {
    if (failed.size === 0) break;
    await sleep(delay + Math.floor(random() * RETRY_JITTER_MS));
    const retry = [...failed].map((i) => byIndex.get(i)).filter((g): g is GroupRequest => g !== undefined);
    await runPool(retry, SINGLE_RETRIES_IN_FLIGHT, async (group) => {
      const reason = codes.get(group.groupIndex);
      const answer = await translate({ ...base(), groups: [group], ...(reason !== undefined ? { retryReason: reason } : {}) });
      const listed = take(answer);
      if (!listed.has(group.groupIndex) && translations.has(group.groupIndex)) failed.delete(group.groupIndex);
    });
  }
  return { translations, failed: [...failed].sort((a, b) => a - b) };
}

// ---- the cache ----

/** From the earliest start to the latest end of `cues`, in seconds. */
export function envelopeOf(cues: readonly TextElement[]): { start: number; end: number } {
  let start = Infinity;
  let end = -Infinity;
  for (const c of cues) {
    start = Math.min(start, c.startTime);
    end = Math.max(end, c.startTime + c.duration);
  }
  return { start, end };
}

const clamp01 = (x: number) => (x < 0 ? 0 : x > 1 ? 1 : x);

export function relativeCue(cue: TextElement, envelope: { start: number; end: number }): TranslationCueEntry {
  const length = envelope.end - envelope.start;
  if (!(Number.isFinite(length) && length > 0)) return { text: cue.content, relativeStart: 0, relativeEnd: 0 };
  return {
    text: cue.content,
    relativeStart: clamp01((cue.startTime - envelope.start) / length),
    relativeEnd: clamp01((cue.startTime + cue.duration - envelope.start) / length),
  };
}

export type CachedGroup = TranslationCacheEntry["groups"][number];

export function buildTranslationCacheGroups(
  sourceTrack: TrackRecord | null | undefined,
  translationTrack: TrackRecord | null | undefined,
): CachedGroup[] {
  if (!sourceTrack || sourceTrack.type !== "text" || sourceTrack.elements.length === 0) return [];
  const translated = new Map<string, Bucket>();
  if (translationTrack && translationTrack.type === "text") {
    // Translations of cues moved onto another track are no part of this track's groups.
    const here = new Set(sourceTrack.elements.map((c) => c.id));
    const ofThisTrack = translationTrack.elements.filter((c) => c.sourceCueId === undefined || here.has(c.sourceCueId));
    for (const bucket of groupCuesByClauseGroup(ofThisTrack)) {
      const id = bucketClauseGroupId(bucket);
      if (id !== null && !translated.has(id)) translated.set(id, bucket);
    }
  }
  const groups: CachedGroup[] = [];
  for (const bucket of groupCuesByClauseGroup(sourceTrack.elements)) {
    const id = bucketClauseGroupId(bucket);
    if (id === null) continue;
    const envelope = envelopeOf(bucket);
    groups.push({
      clauseGroupId: id,
      sourceCues: bucket.map((c) => relativeCue(c, envelope)),
      translationCues: (translated.get(id) ?? []).map((c) => relativeCue(c, envelope)),
    });
  }
  return groups;
}

/** The cache with `entry` as its newest language; beyond the limit the oldest go. */
export function upsertTranslationCache(
  cache: readonly TranslationCacheEntry[] | undefined,
  entry: TranslationCacheEntry,
): TranslationCacheEntry[] {
  const next = (cache ?? []).filter((e) => e.targetLanguage !== entry.targetLanguage);
  next.push(entry);
  while (next.length > MAX_TRANSLATION_LANGUAGES) {
    const evicted = next.shift()!;
    subtitleLog.info(`Evicting cached translation for "${evicted.targetLanguage}" (${MAX_TRANSLATION_LANGUAGES})`);
  }
  return next;
}

/** Translated texts by group index for the groups whose source text is unchanged since they were cached. */
export async function cachedTranslationTexts(
  cache: readonly TranslationCacheEntry[] | undefined,
  targetLanguage: string,
  buckets: readonly Bucket[],
): Promise<Map<number, string>> {
  const out = new Map<number, string>();
  const entry = cache?.find((e) => e.targetLanguage === targetLanguage);
  if (!entry) return out;
  const indexById = new Map<string, number>();
  buckets.forEach((b, i) => {
    const id = bucketClauseGroupId(b);
    if (id !== null && !indexById.has(id)) indexById.set(id, i);
  });
  for (const group of entry.groups) {
    if (group.translationCues.length === 0) continue;
    const index = indexById.get(group.clauseGroupId);
    if (index === undefined) continue;
    const [cached, current] = await Promise.all([
      joinCueTexts(group.sourceCues.map((c) => c.text)),
      joinGroupText(buckets[index]!),
    ]);
    if (cached === current) out.set(index, await joinCueTexts(group.translationCues.map((c) => c.text)));
  }
  return out;
}

function fromCached(template: TextElement, entry: TranslationCueEntry, envelope: { start: number; end: number }): TextElement {
  const length = envelope.end - envelope.start;
  return {
    ...template,
    id: newId(),
    content: entry.text,
    startTime: envelope.start + entry.relativeStart * length,
    duration: Math.max(0, (entry.relativeEnd - entry.relativeStart) * length),
  };
}

/** The cue of `cues` that shares the most time with `cue` (the first on a tie, or when none overlaps). */
function mostOverlapped(cue: TextElement, cues: readonly TextElement[]): TextElement {
  let best = cues[0]!;
  let most = 0;
  for (const c of cues) {
    const shared = Math.min(cue.startTime + cue.duration, c.startTime + c.duration) - Math.max(cue.startTime, c.startTime);
    if (shared > most) {
      best = c;
      most = shared;
    }
  }
  return best;
}

/** A group's cues as restored from the cache: its source cues as they are, and its translation. */
export interface RestoredGroup {
  source: TextElement[];
  translation: TextElement[];
}

/**
 * The groups that a cached language can show again without a request, by bucket
 * index: those whose cues hold the very texts they held when the entry was written
 * (the same number of cues, the same text in each). Their source cues stay exactly
 * as they are; each cached translation cue goes to the cue with text that shares
 * the most time with it (as the cached times place it in the group's span) and takes
 * that cue's times. A group whose cues changed since is not restored: it is
 * translated again.
 */
export function restoreGroupsFromCache(
  buckets: readonly Bucket[],
  cachedGroups: readonly CachedGroup[],
  translationY: number,
): Map<number, RestoredGroup> {
  const byId = new Map(cachedGroups.map((g) => [g.clauseGroupId, g]));
  const restored = new Map<number, RestoredGroup>();
  buckets.forEach((bucket, index) => {
    const id = bucketClauseGroupId(bucket);
    const cached = id !== null ? byId.get(id) : undefined;
    if (!cached || bucket.length === 0 || cached.translationCues.length === 0) return;
    if (cached.sourceCues.length !== bucket.length || cached.sourceCues.some((c, i) => c.text !== bucket[i]!.content)) return;
    const spoken = bucket.filter((c) => !isBlank(c));
    if (spoken.length === 0) return;
    const envelope = envelopeOf(bucket);
    const bySource = new Map<string, TextElement>();
    for (const entry of cached.translationCues) {
      if (entry.text.trim() === "") continue;
      const source = mostOverlapped(fromCached(bucket[0]!, entry, envelope), spoken);
      const had = bySource.get(source.id);
      if (had) {
        bySource.set(source.id, { ...had, content: `${had.content.trimEnd()} ${entry.text.trimStart()}` });
        continue;
      }
      bySource.set(
        source.id,
        withY(
          {
            ...source,
            id: newId(),
            sourceCueId: source.id,
            name: `Translation ${bySource.size + 1}`,
            content: entry.text,
          },
          translationY,
        ),
      );
    }
    if (bySource.size === 0) return;
    restored.set(index, { source: [...bucket], translation: [...bySource.values()] });
  });
  return restored;
}

/** The languages a project's mappings show or hold in their caches. */
export function languagesInUse(projectId: string): Set<string> {
  const out = new Set<string>();
  for (const m of Object.values(useSubtitleJobStore.getState().subtitleTrackMap) as SubtitleTrackMapping[]) {
    if (!m || m.projectId !== projectId) continue;
    if (m.translationLanguage) out.add(m.translationLanguage);
    for (const e of m.translationCache ?? []) out.add(e.targetLanguage);
  }
  return out;
}

// ---- failures ----

export class PartialTranslationError extends Error {
  readonly completedGroups: number;
  readonly totalGroups: number;
  readonly failedGroupIndices: number[];

  constructor(completedGroups: number, totalGroups: number, failedGroupIndices: number[]) {
    super(
      `Translation partially completed: ${completedGroups} of ${totalGroups} groups succeeded. ${failedGroupIndices.length} groups failed.`,
    );
    this.name = "PartialTranslationError";
    this.completedGroups = completedGroups;
    this.totalGroups = totalGroups;
    this.failedGroupIndices = failedGroupIndices;
  }
}
