// Cutting the open project's subtitles again from the job's timed words after the
// segmentation settings changed, keeping what the user did where the new cut
// allows: clause groups whose time span is unchanged keep their ids and records,
// each group's current (corrected) text is poured into its new cues, and an
// existing translation is fitted onto the new source cues.
import type { EditorCore } from "@/core/EditorCore";
import { normalizeLanguageCode } from "@/core/languages";
import {
  type ClauseGroupRecord,
  type TextElement,
  type TextTrack,
  type TrackRecord,
} from "@/core/projectRecord";
import { buildSegmentationConfig } from "@/core/segmentationSettings";
import { buildSubtitleBlocksFromTimedTokens, type SubtitleBlockOutput, type TimedTokenInput } from "@/core/subtitleEngine";
import { useSubtitleJobStore, type SubtitleTrackMapping, type TranslationCacheEntry } from "@/core/subtitleJobStore";
import { getProjectStyle, type SubtitleStylePreset } from "@/core/subtitleStyle";
import type { ProjectLock } from "./projectLock";
import {
  bucketClauseGroupId,
  buildSourceSplitElements,
  buildTranslationCacheGroups,
  fitGroupCues,
  envelopeOf,
  fitTranslationToGroup,
  groupCuesByClauseGroup,
  joinGroupText,
  placeTranslationTrack,
  translationPositionY,
  upsertTranslationCache,
  type Bucket,
} from "./translation/translationEngine";
import { writeMapping } from "./translation/translationService";

export interface WordTimings {
  tokens: TimedTokenInput[];
  sourceLanguage?: string;
}

/** The part of the editor core that re-segmentation uses: the open project, its tracks, cues and history. */
export type ReSegmentationEditor = Pick<EditorCore, "project" | "timeline" | "subtitle" | "command">;

export interface ReSegmentationDeps {
  editor: () => ReSegmentationEditor | null;
  withProjectLock: ProjectLock;
  initialize: () => void;
  getWordTimings: (jobId: string, mapping: SubtitleTrackMapping) => Promise<WordTimings>;
  resolveJobLanguage: (jobId: string, words: WordTimings, mapping: SubtitleTrackMapping) => Promise<string>;
  buildSubtitleCues: (blocks: readonly SubtitleBlockOutput[], preset: SubtitleStylePreset) => TextElement[];
}

const jobs = () => useSubtitleJobStore.getState();

/** The envelope in whole milliseconds, so two spans match when they agree to the millisecond. */
export function envelopeKey(envelope: { start: number; end: number }): string {
  return `${Math.round(envelope.start * 1000)}:${Math.round(envelope.end * 1000)}`;
}

/**
 * The old group a new group's span mostly covers: the untaken one with the largest
 * overlap, when that overlap is at least half of the longer of the two spans.
 */
export function sameGroupByOverlap(
  span: { start: number; end: number },
  records: readonly ClauseGroupRecord[],
  taken: ReadonlySet<string>,
): ClauseGroupRecord | null {
  let best: ClauseGroupRecord | null = null;
  let bestOverlap = 0;
  for (const r of records) {
    if (taken.has(r.id)) continue;
    const overlap = Math.min(span.end, r.envelope.end) - Math.max(span.start, r.envelope.start);
    if (overlap > bestOverlap) {
      best = r;
      bestOverlap = overlap;
    }
  }
  if (!best) return null;
  const longer = Math.max(span.end - span.start, best.envelope.end - best.envelope.start);
  return bestOverlap >= longer / 2 ? best : null;
}

/** A new group's cues moved onto the old group's envelope. */
export function fitCuesToEnvelope(cues: readonly TextElement[], old: { start: number; end: number }): TextElement[] {
  const oldLength = old.end - old.start;
  if (!(oldLength > 0)) return [...cues];
  if (cues.length === 1) return [{ ...cues[0]!, startTime: old.start, duration: oldLength }];
  const now = envelopeOf(cues);
  const newLength = now.end - now.start;
  const n = cues.length;
  if (!(newLength > 0)) {
    const share = oldLength / n;
    return cues.map((c, i) => ({
      ...c,
      startTime: old.start + share * i,
      duration: i === n - 1 ? oldLength - share * (n - 1) : share,
    }));
  }
  const scale = oldLength / newLength;
  return cues.map((c, i) => {
    const startTime = i === 0 ? old.start : old.start + (c.startTime - now.start) * scale;
    const end = i === n - 1 ? old.end : startTime + c.duration * scale;
    return { ...c, startTime, duration: Math.max(0, end - startTime) };
  });
}

/** Pours a text into a group's cues: cut anew, surplus cues dropped and the last kept one stretched. */
async function pourText(
  bucket: Bucket,
  text: string,
  config: ReturnType<typeof buildSegmentationConfig>,
): Promise<TextElement[]> {
  const fit = await fitTranslationToGroup(text, bucket, config, config);
  if (fit.segments.length === 0) return bucket;
  const cues = fit.sourceSplit ? buildSourceSplitElements(bucket, fit.sourceSplit) : bucket;
  const k = Math.min(fit.segments.length, cues.length);
  const kept = cues.slice(0, k).map((c, i) => ({ ...c, content: fit.segments[i]! }));
  if (cues.length > k && k > 0) {
    const lastDropped = cues[cues.length - 1]!;
    const last = kept[k - 1]!;
    kept[k - 1] = { ...last, duration: Math.max(0, lastDropped.startTime + lastDropped.duration - last.startTime) };
  }
  return kept;
}

function textTrack(tracks: readonly TrackRecord[], id: string | undefined | null): TextTrack | null {
  if (!id) return null;
  const track = tracks.find((t) => t.id === id);
  return track && track.type === "text" ? track : null;
}

function withCues(tracks: readonly TrackRecord[], trackId: string, cues: TextElement[]): TrackRecord[] {
  return tracks.map((t) => (t.id === trackId && t.type === "text" ? { ...t, elements: cues } : t));
}

function pruneCache(cache: TranslationCacheEntry[] | undefined, ids: Set<string>): TranslationCacheEntry[] | undefined {
  if (!cache) return cache;
  return cache.map((e) => ({ ...e, groups: e.groups.filter((g) => ids.has(g.clauseGroupId)) }));
}

export class ReSegmentationService {
  constructor(private deps: ReSegmentationDeps) {}

  configure(deps: Partial<ReSegmentationDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }

  /**
   * Re-segments the open project; the number of mappings processed. The run
   * empties the edit history: the older steps hold the tracks it replaced.
   */
  reSegmentProject(projectId: string): Promise<number> {
    this.deps.initialize();
    return this.deps.withProjectLock(projectId, async () => {
      const editor = this.deps.editor();
      const active = editor?.project.getActiveOrNull();
      if (!editor || !active || active.metadata.id !== projectId) {
        throw new Error(`Project ${projectId} is not open in the editor`);
      }
      let processed = 0;
      try {
        for (const [key] of Object.entries(jobs().subtitleTrackMap).filter(([, m]) => m?.projectId === projectId)) {
          const mapping = jobs().getSubtitleTrackMapping(key);
          if (mapping && (await this.reSegmentMapping(editor, projectId, key, mapping))) processed++;
        }
      } finally {
        if (processed > 0) editor.command.clear();
      }
      return processed;
    });
  }

  private async reSegmentMapping(
    editor: ReSegmentationEditor,
    projectId: string,
    key: string,
    m: SubtitleTrackMapping,
  ): Promise<boolean> {
    // 1. New blocks from the stored words.
    const words = await this.deps.getWordTimings(m.jobId, m);
    const language = await this.deps.resolveJobLanguage(m.jobId, words, m);
    const sourceConfig = buildSegmentationConfig(language);
    const blocks = await buildSubtitleBlocksFromTimedTokens([...(words.tokens ?? [])], sourceConfig);
    if (!blocks || blocks.length === 0) return false;
    const patch: Partial<SubtitleTrackMapping> = {};
    const normalized = normalizeLanguageCode(language) ?? language;
    if (normalized !== m.sourceLanguage) patch.sourceLanguage = normalized;

    // 2. The current text of every clause group.
    const tracks = editor.timeline.getTracks();
    const sourceTrack = textTrack(tracks, m.trackId);
    const currentTexts = new Map<string, string>();
    for (const bucket of groupCuesByClauseGroup(sourceTrack?.elements ?? [])) {
      const id = bucketClauseGroupId(bucket);
      if (id !== null && !currentTexts.has(id)) currentTexts.set(id, await joinGroupText(bucket));
    }

    // 3. New cues in the project's style.
    const canvas = editor.project.getActive().settings.canvasSize;
    const preset = getProjectStyle(projectId, canvas);
    const fresh = this.deps.buildSubtitleCues(blocks, preset);

    // 4. Groups whose span is unchanged to the millisecond keep their ids.
    const oldRecords = editor.project.getClauseGroupsForMedia(m.mediaId);
    const oldById = new Map(oldRecords.map((r) => [r.id, r]));
    const oldByKey = new Map<string, ClauseGroupRecord>();
    for (const r of oldRecords) if (!oldByKey.has(envelopeKey(r.envelope))) oldByKey.set(envelopeKey(r.envelope), r);
    const freshBuckets = groupCuesByClauseGroup(fresh);
    // An old group lends its id once, so two new groups never share one.
    const taken = new Set<string>();
    const exact = freshBuckets.map((bucket) => {
      const old = oldByKey.get(envelopeKey(envelopeOf(bucket)));
      if (!old || taken.has(old.id)) return null;
      taken.add(old.id);
      return old;
    });
    const matched: Bucket[] = freshBuckets.map((bucket, i) => {
      const old = exact[i];
      if (old) return fitCuesToEnvelope(bucket, old.envelope).map((c) => ({ ...c, clauseGroupId: old.id }));
      // The engine moves a group's edges by a few milliseconds when it cuts the
      // same words differently; such a group is still the user's group.
      const same = sameGroupByOverlap(envelopeOf(bucket), oldRecords, taken);
      if (!same) return bucket;
      taken.add(same.id);
      return bucket.map((c) => ({ ...c, clauseGroupId: same.id }));
    });

    // 5. The current texts poured into the new cues.
    const poured: Bucket[] = [];
    for (const bucket of matched) {
      const id = bucketClauseGroupId(bucket);
      const text = id !== null ? currentTexts.get(id) : undefined;
      poured.push(text !== undefined && text.trim() !== "" ? await pourText(bucket, text, sourceConfig) : bucket);
    }
    let sourceCues = poured.flat();
    let nextTracks = tracks;

    // 6. The translation fitted onto the new source cues, or dropped with its cache entry.
    let translationCache = m.translationCache;
    const dropTranslation = () => {
      if (m.translationTrackId) nextTracks = nextTracks.filter((t) => t.id !== m.translationTrackId);
      patch.translationTrackId = undefined;
      patch.translationLanguage = undefined;
      translationCache = translationCache?.filter((e) => e.targetLanguage !== m.translationLanguage);
      nextTracks = withCues(nextTracks, m.trackId, sourceCues);
    };
    if (m.translationTrackId) {
      const translationTrack = textTrack(tracks, m.translationTrackId);
      if (!translationTrack || translationTrack.elements.length === 0) {
        dropTranslation();
      } else {
        // Translations of cues moved onto other tracks stay as they are; the others are
        // poured into the new cues by group.
        const onTrack = new Set((sourceTrack?.elements ?? []).map((c) => c.id));
        const elsewhere = (c: TextElement) =>
          c.sourceCueId !== undefined && !onTrack.has(c.sourceCueId) && editor.subtitle.getCue(c.sourceCueId) !== null;
        const kept = translationTrack.elements.filter(elsewhere);
        const translated = new Map<string, string>();
        for (const bucket of groupCuesByClauseGroup(translationTrack.elements.filter((c) => !elsewhere(c)))) {
          const id = bucketClauseGroupId(bucket);
          if (id !== null && !translated.has(id)) translated.set(id, await joinGroupText(bucket));
        }
        const translationLanguage = m.translationLanguage ?? "en";
        const translationConfig = buildSegmentationConfig(translationLanguage);
        const translationY = translationPositionY(canvas.height, preset);
        const newSource: TextElement[] = [];
        const newTranslation: TextElement[] = [];
        for (const bucket of poured) {
          const id = bucketClauseGroupId(bucket);
          const text = id !== null ? translated.get(id) : undefined;
          if (text === undefined || text.trim() === "") {
            newSource.push(...bucket);
            continue;
          }
          const fitted = await fitGroupCues(text, bucket, translationConfig, sourceConfig, translationY);
          newSource.push(...fitted.source);
          newTranslation.push(...fitted.translation);
        }
        sourceCues = newSource;
        if (newTranslation.length > 0) newTranslation.push(...kept);
        if (newTranslation.length > 0) {
          const placed = placeTranslationTrack({
            tracks,
            sourceTrackId: m.trackId,
            translationTrackId: m.translationTrackId,
            sourceElements: newSource,
            translationElements: newTranslation,
          });
          nextTracks = placed.tracks;
          if (placed.translationTrackId !== m.translationTrackId) patch.translationTrackId = placed.translationTrackId;
          translationCache = upsertTranslationCache(translationCache, {
            targetLanguage: translationLanguage,
            groups: buildTranslationCacheGroups(
              textTrack(nextTracks, m.trackId),
              textTrack(nextTracks, placed.translationTrackId),
            ),
          });
        } else {
          dropTranslation();
        }
      }
    } else {
      // 7.
      nextTracks = withCues(tracks, m.trackId, sourceCues);
    }
    if (nextTracks !== tracks) editor.timeline.updateTracks(nextTracks);

    // 8. Clause-group records from the cues as they now are.
    const finalCues = textTrack(editor.timeline.getTracks(), m.trackId)?.elements ?? sourceCues;
    const records: ClauseGroupRecord[] = [];
    for (const bucket of groupCuesByClauseGroup(finalCues)) {
      const id = bucketClauseGroupId(bucket);
      if (id === null) continue;
      const envelope = envelopeOf(bucket);
      const sentenceIndex = bucket[0]!.sentenceIndex ?? 0;
      const old = oldById.get(id);
      records.push(
        old ? { ...old, envelope, sentenceIndex } : { id, mediaId: m.mediaId, envelope, sentenceIndex, revision: 0 },
      );
    }
    editor.project.setClauseGroupsForMedia({ mediaId: m.mediaId, records });

    // 9. Caches keep only the groups that still exist.
    translationCache = pruneCache(translationCache, new Set(records.map((r) => r.id)));

    // 10.
    if (translationCache !== undefined || m.translationCache !== undefined) patch.translationCache = translationCache;
    writeMapping(key, m, patch);
    return true;
  }
}
