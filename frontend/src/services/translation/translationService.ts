// Translating a project's subtitles: the open project from the translate menu,
// a project's pending translation after its job was applied (open or stored), a
// retry of a failed one, and the re-translation of one edited clause group.
import type { EditorCore } from "@/core/EditorCore";
import type { Project, TextElement, TrackRecord } from "@/core/projectRecord";
import { buildSegmentationConfig } from "@/core/segmentationSettings";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import { getProjectStyle } from "@/core/subtitleStyle";
import { autoTranslateLog, subtitleLog } from "@/lib/logger";
import { Semaphore } from "@/lib/Semaphore";
import type { ProjectLock } from "@/services/projectLock";
import {
  GROUPS_PER_REQUEST,
  PartialTranslationError,
  REQUESTS_IN_FLIGHT_PER_TRACK,
  applyTranslationsToGroups,
  bucketClauseGroupId,
  buildGroupRequests,
  buildTranslationCacheGroups,
  cachedTranslationTexts,
  endBeforeNext,
  followSourceTimes,
  groupCuesByClauseGroup,
  joinGroupText,
  placeTranslationTrack,
  restoreGroupsFromCache,
  runPool,
  translateBatchWithRetry,
  translationPositionY,
  upsertTranslationCache,
  type Bucket,
  type RestoredGroup,
  type GroupDiagnostic,
  type GroupRequest,
  type TranslateCall,
  type TranslateRequest,
} from "./translationEngine";

export const AUTO_UPDATE_DELAY_MS = 600;
export const PENDING_TRANSLATIONS_AT_ONCE = 1;

/** The part of the editor core that translation uses: the open project, its tracks and history, and the project list. */
export type TranslationEditor = Pick<EditorCore, "project" | "library" | "timeline" | "command">;

export interface TranslationDeps {
  editor: () => TranslationEditor | null;
  translate: TranslateCall;
  /** The project lock shared with the job pipeline, so translation and re-segmentation never overlap. */
  withProjectLock: ProjectLock;
  /** The pipeline's start-up (listeners); called before the menu's translation and a retry. */
  initialize: () => void;
  loadStoredProject: (a: { id: string }) => Promise<Project | null>;
  saveProjectStamped: (a: { project: Project }) => Promise<Project>;
  sleep?: (ms: number) => Promise<void>;
  random?: () => number;
}

export interface TranslateOptions {
  onBatchProgress?: (completed: number, total: number) => void;
  forceRetry?: boolean;
}

export type RetranslationStatus = "translated" | "skipped" | "failed" | "aborted";
export interface RetranslationResult {
  status: RetranslationStatus;
  reason?: string;
}

export interface GroupTarget {
  projectId: string;
  trackId: string;
  clauseGroupId: string;
}

/** The track list a translation reads and writes: the open editor's or a stored record's. */
interface TrackHost {
  get(): TrackRecord[];
  set(tracks: TrackRecord[]): void;
}

interface PreparedTrack {
  key: string;
  mapping: SubtitleTrackMapping;
  buckets: Bucket[];
  requests: GroupRequest[];
  diagnostics: GroupDiagnostic[];
  /** The cache that decides which groups are unchanged (see `translateOpenProject`). */
  reuseCache?: SubtitleTrackMapping["translationCache"];
  /** Groups shown again from the cached language, by bucket index. */
  restored?: Map<number, RestoredGroup>;
  /** The buckets from this index on hold cues moved onto other text tracks. */
  elsewhereFrom?: number;
}

const jobs = () => useSubtitleJobStore.getState();

function textTrack(tracks: readonly TrackRecord[], id: string | undefined | null) {
  if (!id) return null;
  const track = tracks.find((t) => t.id === id);
  return track && track.type === "text" ? track : null;
}

function projectMappings(projectId: string): [string, SubtitleTrackMapping][] {
  return Object.entries(jobs().subtitleTrackMap).filter(([, m]) => m && m.projectId === projectId);
}

/** Writes a mapping over the store's current one (re-read now), so other fields changed meanwhile survive. */
export function writeMapping(key: string, fallback: SubtitleTrackMapping, patch: Partial<SubtitleTrackMapping>): SubtitleTrackMapping {
  const next: Record<string, unknown> = { ...(jobs().getSubtitleTrackMapping(key) ?? fallback), ...patch };
  for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
  jobs().setSubtitleTrackMapping(key, next as unknown as SubtitleTrackMapping);
  return next as unknown as SubtitleTrackMapping;
}

/**
 * The cues of other text tracks whose translation is on the mapping's translation
 * track (cues moved there from its source track), by track and clause group.
 */
function movedCueBuckets(projectId: string, tracks: readonly TrackRecord[], mapping: SubtitleTrackMapping): Bucket[] {
  const translationTrack = textTrack(tracks, mapping.translationTrackId);
  if (!translationTrack) return [];
  const linked = new Set(translationTrack.elements.map((t) => t.sourceCueId).filter((id): id is string => id !== undefined));
  if (linked.size === 0) return [];
  const mapped = new Set<string>();
  for (const [, m] of projectMappings(projectId)) {
    mapped.add(m.trackId);
    if (m.translationTrackId) mapped.add(m.translationTrackId);
  }
  const buckets: Bucket[] = [];
  for (const track of tracks) {
    if (track.type !== "text" || mapped.has(track.id)) continue;
    const moved = track.elements.filter((c) => linked.has(c.id));
    if (moved.length > 0) buckets.push(...groupCuesByClauseGroup(moved));
  }
  return buckets;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "";
}

export class TranslationService {
  private deps: TranslationDeps;
  private readonly pending = new Semaphore(PENDING_TRANSLATIONS_AT_ONCE);
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly running = new Map<string, AbortController>();

  constructor(deps: TranslationDeps) {
    this.deps = deps;
  }

  /** Replaces some of the collaborators. */
  configure(deps: Partial<TranslationDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }


  // ---- the open project ----

  translateSubtitles(projectId: string, targetLanguage: string, options: TranslateOptions = {}): Promise<number> {
    this.deps.initialize();
    return this.deps.withProjectLock(projectId, () => this.translateOpenProject(projectId, targetLanguage, options));
  }

  private openEditor(projectId: string): TranslationEditor {
    const editor = this.deps.editor();
    const active = editor?.project.getActiveOrNull();
    if (!editor || !active || active.metadata.id !== projectId) {
      throw new Error(`Project ${projectId} is not open in the editor`);
    }
    return editor;
  }

  private editorHost(editor: TranslationEditor): TrackHost {
    return {
      get: () => editor.timeline.getTracks(),
      set: (tracks) => {
        editor.timeline.updateTracks(tracks);
        // The replacement is no step of the history, and the steps recorded before it
        // know the source track without its translation: undoing one of them would put
        // back one track and leave the other. As after a re-segmentation, the history
        // starts again from here.
        editor.command.clear();
      },
    };
  }

  private async prepare(projectId: string, tracks: readonly TrackRecord[]): Promise<PreparedTrack[]> {
    const prepared: PreparedTrack[] = [];
    for (const [key, mapping] of projectMappings(projectId)) {
      const source = textTrack(tracks, mapping.trackId);
      if (!source || source.elements.length === 0) continue;
      const buckets = groupCuesByClauseGroup(source.elements);
      // Cues moved from the source track onto a text track of their own keep a
      // translation: they are translated too, by group on their track.
      const elsewhereFrom = buckets.length;
      buckets.push(...movedCueBuckets(projectId, tracks, mapping));
      const { requests, diagnostics } = await buildGroupRequests(buckets);
      subtitleLog.info("translation clause groups", { trackId: mapping.trackId, groups: diagnostics });
      if (requests.length > 0) prepared.push({ key, mapping, buckets, requests, diagnostics, elsewhereFrom });
    }
    return prepared;
  }

  private async translateOpenProject(projectId: string, targetLanguage: string, options: TranslateOptions): Promise<number> {
    const editor = this.openEditor(projectId);
    const project = editor.project.getActive();
    const canvas = project.settings.canvasSize;
    const translationY = translationPositionY(canvas.height, getProjectStyle(projectId, canvas));
    const host = this.editorHost(editor);
    const prepared = await this.prepare(projectId, host.get());
    const total = prepared.reduce((n, p) => n + p.requests.length, 0);
    let completed = 0;
    const report = (n: number) => {
      if (n <= 0) return;
      completed += n;
      options.onBatchProgress?.(completed, total);
    };
    options.onBatchProgress?.(0, total);

    let translated = 0;
    const failed: number[] = [];
    for (const track of prepared) {
      let mapping = jobs().getSubtitleTrackMapping(track.key) ?? track.mapping;
      // Unchanged groups are judged against the cache as it was before the refresh
      // below: the refreshed entry pairs the edited source with the old translation,
      // so an edited group would look unchanged and never be sent again.
      const reuseCache = mapping.translationCache;
      // What is on screen, with the user's edits, is cached before it is replaced.
      const tracks = host.get();
      const source = textTrack(tracks, mapping.trackId);
      const shown = textTrack(tracks, mapping.translationTrackId);
      let cacheChanged = false;
      if (mapping.translationLanguage && source && shown) {
        const cache = upsertTranslationCache(mapping.translationCache, {
          targetLanguage: mapping.translationLanguage,
          groups: buildTranslationCacheGroups(source, shown),
        });
        cacheChanged = !sameJson(cache, mapping.translationCache ?? []);
        mapping = { ...mapping, translationCache: cache };
      }
      const count = track.requests.length;
      if (!options.forceRetry && mapping.translationLanguage === targetLanguage && mapping.translationTrackId) {
        if (cacheChanged) writeMapping(track.key, mapping, { translationCache: mapping.translationCache });
        report(count);
        translated++;
        continue;
      }
      // A cached language shows its groups again as they were last shown, without a
      // request, where their source cues are unchanged; the others are translated.
      const cached = mapping.translationCache?.find((e) => e.targetLanguage === targetLanguage);
      const restored =
        !options.forceRetry && cached && cached.groups.length > 0
          ? restoreGroupsFromCache(track.buckets, cached.groups, translationY)
          : undefined;
      const result = await this.translateTrack({
        host,
        track: { ...track, mapping, reuseCache, restored },
        targetLanguage,
        translationY,
        onProgress: report,
      });
      if (result.applied) translated++;
      failed.push(...result.failed);
    }
    if (failed.length > 0) throw new PartialTranslationError(total - failed.length, total, failed);
    return translated;
  }

  /** The translated texts of a track's groups: the reusable cached ones, then the rest in batches. */
  private async translateTexts(
    track: PreparedTrack,
    targetLanguage: string,
    onProgress: (n: number) => void,
  ): Promise<{ translations: Map<number, string>; failed: number[] }> {
    const restored = track.restored;
    const translations = await cachedTranslationTexts(
      track.reuseCache ?? track.mapping.translationCache,
      targetLanguage,
      track.buckets,
    );
    if (restored) for (const i of restored.keys()) translations.delete(i);
    onProgress(translations.size + (restored?.size ?? 0));
    const remaining = track.requests.filter((r) => !translations.has(r.groupIndex) && !restored?.has(r.groupIndex));
    const batches: GroupRequest[][] = [];
    for (let i = 0; i < remaining.length; i += GROUPS_PER_REQUEST) batches.push(remaining.slice(i, i + GROUPS_PER_REQUEST));
    const failed: number[] = [];
    const outcomes = await runPool(batches, REQUESTS_IN_FLIGHT_PER_TRACK, async (batch) => {
      const result = await translateBatchWithRetry(batch, {
        translate: this.deps.translate,
        targetLanguage,
        sourceLanguage: track.mapping.sourceLanguage,
        sleep: this.deps.sleep,
        random: this.deps.random,
      });
      for (const [i, text] of result.translations) translations.set(i, text);
      failed.push(...result.failed);
      onProgress(result.translations.size);
      return result;
    });
    outcomes.forEach((o, i) => {
      if (!o.ok) failed.push(...batches[i]!.map((g) => g.groupIndex));
    });
    return { translations, failed: [...new Set(failed)].sort((a, b) => a - b) };
  }

  /** Applies translated texts to a track and places them; false when nothing resulted. */
  private async applyToTrack({
    host,
    track,
    translations,
    targetLanguage,
    translationY,
  }: {
    host: TrackHost;
    track: PreparedTrack;
    translations: Map<number, string>;
    targetLanguage: string;
    translationY: number;
  }): Promise<boolean> {
    const { mapping } = track;
    const applied = await applyTranslationsToGroups({
      buckets: track.buckets,
      translations,
      translationConfig: buildSegmentationConfig(targetLanguage),
      sourceConfig: buildSegmentationConfig(mapping.sourceLanguage || "auto"),
      translationY,
      restored: track.restored,
      elsewhereFrom: track.elsewhereFrom,
    });
    for (const g of applied.groups) {
      subtitleLog.info("translation segmentation", {
        trackId: mapping.trackId,
        targetLanguage,
        groupIndex: g.groupIndex,
        sourceCues: track.buckets[g.groupIndex]?.length ?? 0,
        segments: g.segments.length,
        splitPieces: g.sourceSplit?.length ?? 0,
        translatedText: translations.get(g.groupIndex),
        segmentTexts: g.segments,
      });
    }
    if (applied.sourceElements.length === 0 || applied.translationElements.length === 0) return false;
    const before = host.get();
    const placed = placeTranslationTrack({
      tracks: before,
      sourceTrackId: mapping.trackId,
      translationTrackId: mapping.translationTrackId,
      sourceElements: applied.sourceElements,
      translationElements: applied.translationElements,
    });
    host.set(placed.tracks);
    try {
      writeMapping(track.key, mapping, {
        translationTrackId: placed.translationTrackId,
        translationLanguage: targetLanguage,
        translationCache: upsertTranslationCache(mapping.translationCache, {
          targetLanguage,
          groups: buildTranslationCacheGroups(
            textTrack(placed.tracks, mapping.trackId),
            textTrack(placed.tracks, placed.translationTrackId),
          ),
        }),
      });
    } catch (error) {
      host.set(before);
      throw error;
    }
    return true;
  }

  async translateTrack({
    host,
    track,
    targetLanguage,
    translationY,
    onProgress = () => undefined,
  }: {
    host: TrackHost;
    track: PreparedTrack;
    targetLanguage: string;
    translationY: number;
    onProgress?: (n: number) => void;
  }): Promise<{ applied: boolean; failed: number[] }> {
    const { translations, failed } = await this.translateTexts(track, targetLanguage, onProgress);
    if (translations.size === 0 && !track.restored?.size) return { applied: false, failed };
    const applied = await this.applyToTrack({ host, track, translations, targetLanguage, translationY });
    return { applied, failed };
  }

  // ---- a stored project ----

  async translateStoredProject(projectId: string, targetLanguage: string): Promise<void> {
    const loaded = await this.deps.loadStoredProject({ id: projectId });
    if (!loaded) {
      subtitleLog.error(`Auto-translate: project ${projectId} not found on disk`);
      return;
    }
    let record = loaded;
    const host: TrackHost = { get: () => record.tracks, set: (tracks) => (record = { ...record, tracks }) };
    const canvas = record.settings.canvasSize;
    const translationY = translationPositionY(canvas.height, getProjectStyle(projectId, canvas));
    let total = 0;
    let changed = false;
    const failed: number[] = [];
    for (const [key, stored] of projectMappings(projectId)) {
      const mapping = jobs().getSubtitleTrackMapping(key) ?? stored;
      const source = textTrack(host.get(), mapping.trackId);
      if (!source || source.elements.length === 0) continue;
      const buckets = groupCuesByClauseGroup(source.elements);
      const { requests, diagnostics } = await buildGroupRequests(buckets);
      if (requests.length === 0) continue;
      subtitleLog.info("translation clause groups", { trackId: mapping.trackId, groups: diagnostics });
      total += requests.length;
      const track: PreparedTrack = { key, mapping, buckets, requests, diagnostics };
      const texts = await this.translateTexts(track, targetLanguage, () => undefined);
      failed.push(...texts.failed);
      if (texts.translations.size === 0) continue;
      if (await this.applyToTrack({ host, track, translations: texts.translations, targetLanguage, translationY })) {
        changed = true;
      }
    }
    if (changed) {
      await this.deps.saveProjectStamped({ project: record });
      const editor = this.deps.editor();
      if (editor) await editor.library.loadAllProjects();
    }
    if (failed.length > 0) throw new PartialTranslationError(total - failed.length, total, failed);
  }

  // ---- pending translations ----

  async runPendingTranslation(projectId: string, options: { forceRetry?: boolean } = {}): Promise<void> {
    const targetLanguage = jobs().pendingTranslations[projectId];
    if (targetLanguage === undefined) return;
    jobs().addTranslatingProject(projectId);
    try {
      await this.pending.run(() =>
        this.deps.withProjectLock(projectId, async () => {
          const active = this.deps.editor()?.project.getActiveOrNull();
          if (active && active.metadata.id === projectId) {
            await this.translateOpenProject(projectId, targetLanguage, { forceRetry: options.forceRetry });
          } else {
            await this.translateStoredProject(projectId, targetLanguage);
          }
        }),
      );
      jobs().clearFailedTranslation(projectId);
    } catch (error) {
      subtitleLog.error(`Auto-translate failed for project ${projectId}:`, error);
      const lastAttemptAt = new Date().toISOString();
      jobs().setFailedTranslation(
        projectId,
        error instanceof PartialTranslationError
          ? {
              targetLanguage,
              totalGroups: error.totalGroups,
              failedGroupIndices: error.failedGroupIndices,
              kind: error.completedGroups > 0 ? "partial" : "total",
              lastAttemptAt,
            }
          : { targetLanguage, totalGroups: 0, failedGroupIndices: [], kind: "total", lastAttemptAt },
      );
    } finally {
      jobs().removeTranslatingProject(projectId);
      jobs().removePendingTranslation(projectId);
    }
  }

  async retryFailedTranslation(projectId: string): Promise<void> {
    this.deps.initialize();
    const failed = jobs().failedTranslations[projectId];
    if (!failed) return;
    jobs().setPendingTranslation(projectId, failed.targetLanguage);
    await this.runPendingTranslation(projectId, { forceRetry: true });
  }

  // ---- re-translating an edited clause group ----

  scheduleGroupRetranslation(target: GroupTarget): void {
    const key = `${target.trackId}:${target.clauseGroupId}`;
    const timer = this.timers.get(key);
    if (timer !== undefined) clearTimeout(timer);
    this.running.get(key)?.abort();
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        void this.runGroupRetranslation(key, target);
      }, AUTO_UPDATE_DELAY_MS),
    );
  }

  private async runGroupRetranslation(key: string, target: GroupTarget): Promise<void> {
    const controller = new AbortController();
    this.running.set(key, controller);
    jobs().setAutoTranslateGroupInflight(target.trackId, target.clauseGroupId, true);
    try {
      const result = await this.retranslateClauseGroup(target, controller.signal);
      if (result.status === "failed") autoTranslateLog.warn("failed", { ...target, reason: result.reason });
      else if (result.status === "skipped") autoTranslateLog.info("skipped", { ...target, reason: result.reason });
      else if (result.status === "aborted") autoTranslateLog.info("aborted", target);
    } catch (error) {
      autoTranslateLog.warn("error", error);
    } finally {
      if (this.running.get(key) === controller) this.running.delete(key);
      jobs().setAutoTranslateGroupInflight(target.trackId, target.clauseGroupId, false);
    }
  }

  async retranslateClauseGroup(
    { projectId, trackId, clauseGroupId }: GroupTarget,
    signal: AbortSignal = new AbortController().signal,
  ): Promise<RetranslationResult> {
    const editor = this.deps.editor();
    const active = editor?.project.getActiveOrNull();
    if (!editor || !active || active.metadata.id !== projectId) return { status: "skipped", reason: "project_switched" };
    const found = projectMappings(projectId).find(([, m]) => m.trackId === trackId);
    if (!found) return { status: "skipped", reason: "no_mapping" };
    const [key, mapping] = found;
    if (!mapping.translationLanguage || !mapping.translationTrackId) {
      return { status: "skipped", reason: "no_translation_language" };
    }
    const targetLanguage = mapping.translationLanguage;
    const source = editor.timeline.getTrackById({ trackId });
    if (!source || source.type !== "text") return { status: "skipped", reason: "source_track_missing" };
    const buckets = groupCuesByClauseGroup(source.elements);
    const index = buckets.findIndex((b) => bucketClauseGroupId(b) === clauseGroupId);
    if (index < 0) return { status: "skipped", reason: "clause_group_missing" };
    const bucket = buckets[index]!;
    if (bucket.length === 0) return { status: "skipped", reason: "clause_group_empty" };

    const translationTrack = editor.timeline.getTrackById({ trackId: mapping.translationTrackId });
    const translationCues = translationTrack?.type === "text" ? translationTrack.elements : [];
    const referenceGroups: NonNullable<TranslateRequest["referenceGroups"]> = [];
    for (const [groupIndex, neighbour] of [
      [1, buckets[index - 1]],
      [2, buckets[index + 1]],
    ] as const) {
      if (!neighbour) continue;
      const sourceText = await joinGroupText(neighbour);
      if (sourceText.trim() === "") continue;
      const id = bucketClauseGroupId(neighbour);
      const translationText = id === null ? "" : await joinGroupText(translationCues.filter((c) => c.clauseGroupId === id));
      referenceGroups.push({ groupIndex, sourceText, ...(translationText.trim() !== "" ? { translationText } : {}) });
    }
    const text = await joinGroupText(bucket);
    if (text.trim() === "") return { status: "skipped", reason: "empty_target_text" };
    if (signal.aborted) return { status: "aborted" };

    let answer;
    try {
      answer = await this.deps.translate({
        groups: [{ text, groupIndex: 0 }],
        targetLanguage,
        sourceLanguage: mapping.sourceLanguage,
        ...(referenceGroups.length > 0 ? { referenceGroups } : {}),
      });
    } catch (error) {
      return { status: "failed", reason: errorMessage(error) || "request_failed" };
    }
    if (signal.aborted) return { status: "aborted" };
    const failedZero = (answer?.failedGroups ?? []).some((f) => f.groupIndex === 0);
    const translated = failedZero ? undefined : answer?.translations?.find((t) => t.groupIndex === 0)?.text;
    if (typeof translated !== "string" || translated.trim() === "") {
      return { status: "failed", reason: "missing_target_translation" };
    }
    const canvas = active.settings.canvasSize;
    const applied = await applyTranslationsToGroups({
      buckets: [bucket],
      translations: new Map([[0, translated]]),
      translationConfig: buildSegmentationConfig(targetLanguage),
      sourceConfig: buildSegmentationConfig(mapping.sourceLanguage || "auto"),
      translationY: translationPositionY(canvas.height, getProjectStyle(projectId, canvas)),
    });
    if (applied.translationElements.length === 0) return { status: "failed", reason: "translation_segmentation_empty" };
    if (signal.aborted) return { status: "aborted" };

    replaceGroupElements({
      editor,
      sourceTrackId: trackId,
      translationTrackId: mapping.translationTrackId,
      clauseGroupId,
      sourceElements: applied.sourceElements,
      translationElements: applied.translationElements,
    });
    const tracks = editor.timeline.getTracks();
    const current = jobs().getSubtitleTrackMapping(key) ?? mapping;
    writeMapping(key, mapping, {
      translationCache: upsertTranslationCache(current.translationCache, {
        targetLanguage,
        groups: buildTranslationCacheGroups(textTrack(tracks, trackId), textTrack(tracks, mapping.translationTrackId)),
      }),
    });
    return { status: "translated" };
  }
}

/** One clause group's new source and translation cues in place of its old ones, as one undoable step. */
export function replaceGroupElements({
  editor,
  sourceTrackId,
  translationTrackId,
  clauseGroupId,
  sourceElements,
  translationElements,
}: {
  editor: Pick<EditorCore, "timeline">;
  sourceTrackId: string;
  translationTrackId: string;
  clauseGroupId: string;
  sourceElements: TextElement[];
  translationElements: TextElement[];
}): void {
  const cuesOf = (trackId: string) => {
    const track = editor.timeline.getTrackById({ trackId });
    return track?.type === "text" ? track.elements : [];
  };
  const sources = cuesOf(sourceTrackId);
  const groupIds = new Set(sources.filter((c) => c.clauseGroupId === clauseGroupId).map((c) => c.id));
  const nextSources = [...sources.filter((c) => !groupIds.has(c.id)), ...sourceElements].sort((a, b) => a.startTime - b.startTime);
  const held = endBeforeNext(nextSources);
  // The group's translations made for its cues on this track go; a cue of the group
  // that was moved onto another track keeps its own.
  const mine = (c: TextElement) => (c.sourceCueId !== undefined ? groupIds.has(c.sourceCueId) : c.clauseGroupId === clauseGroupId);
  const translations = [...cuesOf(translationTrackId).filter((c) => !mine(c)), ...translationElements];
  editor.timeline.replaceMultipleTextTrackElements({
    replacements: [
      { trackId: sourceTrackId, elements: held },
      {
        trackId: translationTrackId,
        elements: followSourceTimes(translations, nextSources, held).sort((a, b) => a.startTime - b.startTime),
      },
    ],
    pushHistory: true,
  });
}
