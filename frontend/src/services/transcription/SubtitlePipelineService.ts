// The main road from a media item to its subtitles: the audio is prepared
// locally, a job is created on the job service and its audio uploaded, the job
// is followed until it ends, and its timed words become cues with clause groups
// in the project, open or not. Running jobs are kept per user and resumed when
// an editor opens.
import type { EditorCore } from "@/core/EditorCore";
import { normalizeLanguageCode } from "@/core/languages";
import { buildSegmentationConfig } from "@/core/segmentationSettings";
import { getProjectStyle } from "@/core/subtitleStyle";
import {
  subtitleTrackMappingKey,
  useSubtitleJobStore,
  type ActiveJob,
  type SubtitleTrackMapping,
} from "@/core/subtitleJobStore";
import { subtitleLog } from "@/lib/logger";
import {
  buildSubtitleBlocksFromTimedTokens,
  computeMediaFingerprint,
  loadWordTimingArtifact,
  preprocessSubtitleAudio,
  saveWordTimingArtifact,
  vadChunkAudio,
} from "@/native/commands";
import type { AudioChunkInfo, SubtitleBlockOutput } from "@/native/types";
import { playFinishSound } from "./finishSound";
import {
  isTerminalJobState,
  isValidJobId,
  jobServiceClient,
  subtitleOptionsHash,
  type JobCreateResponse,
  type JobResultArtifact,
  type JobServiceClient,
  type WordTimingArtifact,
} from "@/services/jobServiceClient";
import { createProjectLock } from "@/services/projectLock";
import { detectScriptLanguage } from "./scriptDetection";
import { SubtitleJobTracker } from "./SubtitleJobTracker";
import { applySubtitlesEdit, applySubtitlesToStoredProject } from "./subtitleApply";
import { buildUploadManifest } from "./uploadManifest";

/** Audio at least this long is cut into speech chunks before upload. */
export const CHUNKING_MIN_DURATION_MS = 30_000;
/** Chunk uploads running at once. */
export const CHUNK_UPLOAD_WORKERS = 3;

export type SubtitleGenerationPhase =
  | "fingerprinting"
  | "preprocessing"
  | "chunking"
  | "creating"
  | "uploading"
  | "submitted"
  | "polling";

export interface SubtitleGenerationProgress {
  phase: SubtitleGenerationPhase;
  message: string;
}

export interface SubtitleGenerationRequest {
  projectId: string;
  mediaId: string;
  /** The media item's resolved source path. */
  filePath: string;
  sourceLanguage: string;
  mediaFilename?: string;
}

/** Runs a project's pending translation once its subtitles are in place. */
export type PendingTranslationRunner = (projectId: string) => Promise<void> | void;

/** The part of the editor core the pipeline uses: the open project, its media and tracks, and the project list. */
export type PipelineEditor = Pick<EditorCore, "project" | "library" | "media" | "timeline" | "subtitle" | "command">;

export interface SubtitlePipelineDeps {
  client?: JobServiceClient;
  tracker?: SubtitleJobTracker;
  editor?: () => PipelineEditor | null;
  playSound?: () => Promise<void>;
}

type EditorGetter = () => PipelineEditor | null;

export class SubtitlePipelineService {
  readonly tracker: SubtitleJobTracker;
  private readonly client: JobServiceClient;
  private readonly editor: EditorGetter;
  private readonly playSound: () => Promise<void>;
  private readonly applying = new Set<string>();
  private readonly lock = createProjectLock();
  private pendingTranslationRunner: PendingTranslationRunner | null = null;
  private initialized = false;
  private unlistenRelink: (() => void) | null = null;

  constructor(deps: SubtitlePipelineDeps = {}) {
    this.client = deps.client ?? jobServiceClient;
    this.tracker = deps.tracker ?? new SubtitleJobTracker({ client: this.client });
    this.editor = deps.editor ?? (() => null);
    this.playSound = deps.playSound ?? playFinishSound;
    this.tracker.setOnJobCompleted((jobId, projectId, mediaId) => this.onJobCompleted(jobId, projectId, mediaId));
    this.tracker.setOnJobTimedOut((jobId) => {
      subtitleLog.error(
        `Job ${jobId} timed out — polling stopped. The server may still be processing; reopen the project to retry.`,
      );
    });
  }

  /** The translation half plugs in here; until then completion skips it. */
  setPendingTranslationRunner(runner: PendingTranslationRunner | null): void {
    this.pendingTranslationRunner = runner;
  }

  isInitialized(): boolean {
    return this.initialized;
  }

  initialize(): void {
    if (this.initialized) return;
    this.initialized = true;
    const editor = this.editor();
    this.unlistenRelink =
      editor?.media.onAssetRelinked((info) => this.handleRelink(info.projectId, info.mediaId, info.fingerprintChanged)) ??
      null;
  }

  stopAll(): void {
    this.tracker.stopAll();
    this.unlistenRelink?.();
    this.unlistenRelink = null;
    this.initialized = false;
  }

  /** Forgets everything held for the previous user: sessions, caches, the relink listener. */
  resetForUserChange(): void {
    this.stopAll();
    this.applying.clear();
    useSubtitleJobStore.setState({ trackedJobs: {}, completedResults: {}, cachedArtifacts: {}, cachedWordArtifacts: {} });
  }

  withProjectLock<T>(projectId: string, task: () => Promise<T>): Promise<T> {
    return this.lock(projectId, task);
  }

  // ---- start ----

  async startSubtitleGeneration(
    request: SubtitleGenerationRequest,
    onProgress?: (progress: SubtitleGenerationProgress) => void,
  ): Promise<JobCreateResponse> {
    const report = (phase: SubtitleGenerationPhase, message: string) => onProgress?.({ phase, message });
    const { projectId, mediaId, filePath, sourceLanguage } = request;
    this.initialize();

    report("fingerprinting", "Computing media fingerprint...");
    const { fingerprint } = await computeMediaFingerprint(filePath);

    report("preprocessing", "Extracting and normalizing audio...");
    const audio = await preprocessSubtitleAudio(projectId, mediaId, filePath);

    let chunks: AudioChunkInfo[] | null = null;
    if (audio.audioDurationMs >= CHUNKING_MIN_DURATION_MS) {
      report("chunking", "Analyzing speech regions...");
      try {
        chunks = (await vadChunkAudio(projectId, mediaId, audio.audioFilePath)).chunks ?? [];
      } catch (error) {
        console.warn("VAD chunking failed, falling back to single-file upload:", error);
        chunks = null;
      }
    }

    const optionsHash = await subtitleOptionsHash(sourceLanguage);

    report("creating", "Creating subtitle job...");
    const created = await this.client.createJob({
      projectId,
      mediaFingerprint: fingerprint,
      sourceLanguage,
      subtitleOptionsHash: optionsHash,
    });
    const terminal = isTerminalJobState(created.state);
    if (created.existing && terminal) {
      if (created.state === "completed") await this.applyExistingResult(created, request, fingerprint, optionsHash);
      return created;
    }

    report("uploading", "Uploading audio for processing...");
    const manifestInput = {
      job: created,
      mediaFingerprint: fingerprint,
      sourceLanguage,
      subtitleOptionsHash: optionsHash,
      audio,
      mediaFilename: request.mediaFilename,
    };
    if (chunks && chunks.length > 0) {
      await this.client.postUploadManifest(created.jobId, buildUploadManifest({ ...manifestInput, chunks }));
      await this.uploadChunks(created.jobId, chunks, report);
    } else {
      await this.client.uploadSingle(
        created.jobId,
        buildUploadManifest({ ...manifestInput, chunks: null }),
        audio.audioFilePath,
      );
    }

    report("submitted", "Subtitle job submitted for processing");
    if (!terminal) {
      useSubtitleJobStore.getState().addActiveJob(this.activeJobOf(created, request, fingerprint, optionsHash));
      this.tracker.startTracking({ jobId: created.jobId, projectId, mediaId });
      report("polling", "Waiting for subtitle processing...");
    }
    return created;
  }

  private activeJobOf(
    created: JobCreateResponse,
    request: SubtitleGenerationRequest,
    fingerprint: string,
    optionsHash: string,
  ): ActiveJob {
    return {
      jobId: created.jobId,
      jobIdentityHash: created.jobIdentityHash,
      mediaFingerprint: fingerprint,
      subtitleOptionsHash: optionsHash,
      projectId: request.projectId,
      mediaId: request.mediaId,
      startedAt: new Date().toISOString(),
    };
  }

  /**
   * A file the service already transcribed: its words go into the new project
   * at once. When that fails the job is recorded, so the next resume applies it.
   */
  private async applyExistingResult(
    created: JobCreateResponse,
    request: SubtitleGenerationRequest,
    fingerprint: string,
    optionsHash: string,
  ): Promise<void> {
    try {
      await this.applySubtitleResult(created.jobId, request.projectId, request.mediaId);
    } catch (error) {
      subtitleLog.error(`Failed to apply the finished job ${created.jobId}:`, error);
      useSubtitleJobStore.getState().addActiveJob(this.activeJobOf(created, request, fingerprint, optionsHash));
      return;
    }
    await this.runPendingTranslation(request.projectId);
  }

  private async uploadChunks(
    jobId: string,
    chunks: readonly AudioChunkInfo[],
    report: (phase: SubtitleGenerationPhase, message: string) => void,
  ): Promise<void> {
    let cursor = 0;
    let done = 0;
    const total = chunks.length;
    const worker = async () => {
      while (cursor < total) {
        const chunk = chunks[cursor++]!;
        await this.client.uploadChunk(jobId, chunk.index, chunk.filePath);
        done += 1;
        report("uploading", `Uploading chunk ${done} of ${total}...`);
      }
    };
    const workers = Array.from({ length: Math.min(CHUNK_UPLOAD_WORKERS, total) }, worker);
    // The first failure ends the start; workers still running finish their chunk.
    await Promise.all(workers);
  }

  // ---- completion and resume ----

  private async onJobCompleted(jobId: string, projectId: string, mediaId: string): Promise<void> {
    await this.applySubtitleResult(jobId, projectId, mediaId);
    await this.runPendingTranslation(projectId);
    try {
      await this.playSound();
    } catch {
      // The sound is a courtesy.
    }
  }

  private async runPendingTranslation(projectId: string): Promise<void> {
    if (!this.pendingTranslationRunner) return;
    try {
      await this.pendingTranslationRunner(projectId);
    } catch (error) {
      subtitleLog.error(`Pending translation failed for project ${projectId}:`, error);
    }
  }

  async resumeActiveJobs(): Promise<void> {
    this.initialize();
    const store = useSubtitleJobStore.getState;
    for (const job of [...store().activeJobs]) {
      if (!isValidJobId(job.jobId)) {
        store().removeActiveJob(job.jobId);
        continue;
      }
      let state: string | null = null;
      try {
        state = (await this.client.getJobStatus(job.jobId)).state;
      } catch {
        state = null;
      }
      if (state !== null && isTerminalJobState(state)) {
        if (state === "completed") {
          try {
            store().setCompletedResult(job.jobId, await this.client.getJobResult(job.jobId));
          } catch {
            // Informational only.
          }
          if (!store().getSubtitleTrackMapping(subtitleTrackMappingKey(job.projectId, job.mediaId))) {
            try {
              await this.applySubtitleResult(job.jobId, job.projectId, job.mediaId);
            } catch (error) {
              // Kept: the next resume applies it again.
              subtitleLog.error(`Failed to apply job ${job.jobId} on resume:`, error);
              const tracked = store().trackedJobs[job.jobId];
              if (tracked) store().setTrackedJob(job.jobId, { ...tracked, applyFailed: true });
              continue;
            }
          }
        }
        store().removeActiveJob(job.jobId);
        store().removeTrackedJob(job.jobId);
      } else {
        this.tracker.startTracking({ jobId: job.jobId, projectId: job.projectId, mediaId: job.mediaId });
      }
    }
  }

  getJobResult(jobId: string): Promise<unknown> {
    return this.client.getJobResult(jobId);
  }

  async getWordTimings(jobId: string): Promise<WordTimingArtifact> {
    const store = useSubtitleJobStore.getState;
    const cached = store().cachedWordArtifacts[jobId] as WordTimingArtifact | undefined;
    if (cached) return cached;
    const mapping = Object.values(store().subtitleTrackMap).find((m) => m?.jobId === jobId);
    if (mapping) {
      const stored = await loadWordTimingArtifact<WordTimingArtifact>(mapping.projectId, jobId);
      if (stored) {
        store().setCachedWordArtifact(jobId, stored);
        return stored;
      }
    }
    const artifact = await this.client.getWordTimings(jobId);
    store().setCachedWordArtifact(jobId, artifact);
    if (mapping) saveWordTimingArtifact(mapping.projectId, jobId, artifact).catch(() => undefined);
    return artifact;
  }

  private async resultArtifact(jobId: string): Promise<JobResultArtifact> {
    const cached = useSubtitleJobStore.getState().cachedArtifacts[jobId] as JobResultArtifact | undefined;
    if (cached) return cached;
    const artifact = await this.client.getResultArtifact(jobId);
    useSubtitleJobStore.getState().setCachedArtifact(jobId, artifact);
    return artifact;
  }

  /** The language of a job's words: their script, else what the service detected, else what was asked. */
  async resolveJobLanguage(jobId: string, artifact: WordTimingArtifact): Promise<string> {
    const detected = detectScriptLanguage(artifact.tokens ?? []);
    if (detected.detectedLanguage) return detected.detectedLanguage;
    let result: JobResultArtifact | null = null;
    try {
      result = await this.resultArtifact(jobId);
    } catch {
      result = null;
    }
    if (typeof result?.detectedLanguage === "string" && result.detectedLanguage) {
      return normalizeLanguageCode(result.detectedLanguage) ?? result.detectedLanguage;
    }
    const asked = artifact.sourceLanguage;
    if (!asked || asked === "auto") return "en";
    return normalizeLanguageCode(asked) ?? asked;
  }

  async applySubtitleResult(jobId: string, projectId: string, mediaId: string): Promise<void> {
    if (this.applying.has(jobId)) return;
    this.applying.add(jobId);
    try {
      await this.apply(jobId, projectId, mediaId);
    } finally {
      this.applying.delete(jobId);
    }
  }

  private async apply(jobId: string, projectId: string, mediaId: string): Promise<void> {
    const store = useSubtitleJobStore.getState;
    store().clearCachedWordArtifact(jobId);
    const result = await this.resultArtifact(jobId);
    if (!result?.wordTimingRef) return;
    const words = await this.getWordTimings(jobId);

    const language = await this.resolveJobLanguage(jobId, words);
    const blocks: SubtitleBlockOutput[] = await buildSubtitleBlocksFromTimedTokens(
      [...(words.tokens ?? [])],
      buildSegmentationConfig(language),
    );
    // The word file is written (not awaited) once the engine is done with the
    // words, so that the two large transfers do not queue behind each other.
    saveWordTimingArtifact(projectId, jobId, words).catch(() => undefined);
    if (!blocks || blocks.length === 0) return;

    const key = subtitleTrackMappingKey(projectId, mediaId);
    const existingTrackId = store().getSubtitleTrackMapping(key)?.trackId ?? null;
    const mediaFingerprint = typeof result.mediaFingerprint === "string" ? result.mediaFingerprint : "";
    const editor = this.editor();
    const active = editor?.project.getActiveOrNull();
    let trackId: string | null;
    if (editor && active && active.metadata.id === projectId) {
      const preset = getProjectStyle(projectId, active.settings.canvasSize);
      const command = editor.command.execute({
        command: applySubtitlesEdit(editor, blocks, mediaId, existingTrackId, preset),
      });
      trackId = command.getTrackId();
      if (!trackId) return;
      editor.media.updateAssetSubtitle(mediaId, {
        subtitleStatus: "ready",
        subtitleJobId: jobId,
        subtitleTrackId: trackId,
        subtitleMediaFingerprint: mediaFingerprint,
      });
      if (!(await editor.project.saveCurrentProject())) throw new Error(`The project ${projectId} could not be saved`);
    } else {
      trackId = await applySubtitlesToStoredProject({ projectId, mediaId, jobId, blocks, existingTrackId, mediaFingerprint });
      if (!trackId) return;
      if (editor) void editor.library.loadAllProjects().catch(() => undefined);
    }

    const sourceLanguage = await this.resolveJobLanguage(jobId, words);
    const mapping: SubtitleTrackMapping = {
      trackId,
      jobId,
      mediaId,
      projectId,
      mediaFingerprint,
      sourceLanguage: normalizeLanguageCode(sourceLanguage) ?? sourceLanguage,
    };
    store().setSubtitleTrackMapping(key, mapping);
  }

  // ---- relink ----

  private handleRelink(projectId: string, mediaId: string, fingerprintChanged: boolean): void {
    if (!fingerprintChanged) return;
    const store = useSubtitleJobStore.getState;
    const key = subtitleTrackMappingKey(projectId, mediaId);
    const mapping = store().getSubtitleTrackMapping(key);
    if (!mapping) return;
    const editor = this.editor();
    for (const trackId of [mapping.trackId, mapping.translationTrackId]) {
      if (!trackId || !editor) continue;
      try {
        editor.timeline.removeTrack({ trackId });
      } catch {
        // The track may be gone already; the mapping goes either way.
      }
    }
    store().removeSubtitleTrackMapping(key);
  }
}
