// Creating projects from local media files: the records are made at once, the slow
// work for each file runs in the background, two files at a time, for as long as
// the front-end runs.
import { create } from "zustand";
import { toast } from "sonner";
import { storageAdapter, failureTextOr } from "@/core/NativeStorageAdapter";
import type { MediaAsset } from "@/core/mediaRecord";
import { sourceFileDescriptors } from "@/core/mediaRecord";
import {
  createAndSaveProject,
  deleteStoredProjects,
  loadStoredProject,
  renderProjectThumbnail,
  saveProjectStamped,
} from "@/core/projectOperations";
import {
  computeTotalDuration,
  createAudioElement,
  createVideoElement,
  type AudioTrack,
  type Project,
} from "@/core/projectRecord";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { generateWaveform, resolveSourceMedia } from "@/native/commands";
import { assetUrl } from "@/native/shell";
import { nativePathOf, processMediaFiles } from "./mediaImport";

// ---- statuses ----

export type ProjectCreationStatus = "queued" | "uploading" | "failed";

export interface ProjectCreationStatusState {
  projectStatuses: Record<string, ProjectCreationStatus>;
  addProjects: (ids: readonly string[]) => void;
  setUploading: (id: string) => void;
  setFailed: (id: string) => void;
  removeProject: (id: string) => void;
  getStatus: (id: string) => ProjectCreationStatus | null;
}

/** Where each project made by the create dialog stands; in memory only. */
export const useProjectCreationStatusStore = create<ProjectCreationStatusState>()((set, get) => ({
  projectStatuses: {},
  addProjects: (ids) =>
    set((s) => {
      const next = { ...s.projectStatuses };
      for (const id of ids) if (!(id in next)) next[id] = "queued";
      return { projectStatuses: next };
    }),
  setUploading: (id) => set((s) => ({ projectStatuses: { ...s.projectStatuses, [id]: "uploading" } })),
  setFailed: (id) => set((s) => ({ projectStatuses: { ...s.projectStatuses, [id]: "failed" } })),
  removeProject: (id) =>
    set((s) => {
      if (!(id in s.projectStatuses)) return s;
      const next = { ...s.projectStatuses };
      delete next[id];
      return { projectStatuses: next };
    }),
  getStatus: (id) => get().projectStatuses[id] ?? null,
}));

const statuses = () => useProjectCreationStatusStore.getState();

// ---- what the background work calls outside this module ----

export interface SubtitleGenerationStart {
  projectId: string;
  mediaId: string;
  filePath: string;
  sourceLanguage: string;
  mediaFilename: string;
}

/** The project list as creating, renaming and deleting projects use it. */
export interface ProjectCreationLibrary {
  loadAllProjects(): Promise<void>;
  deleteProjects(a: { ids: string[] }): Promise<void>;
  renameProject(a: { id: string; name: string }): Promise<void>;
}

/** The project list, the transcription pipeline and the waveform service as the queue uses them. */
export interface ProjectCreationServices {
  library: ProjectCreationLibrary;
  /** The application's one creation queue; leaving the projects page does not stop it. */
  queue: ProjectCreationQueue | null;
  initializePipeline(): void | Promise<void>;
  startSubtitleGeneration(request: SubtitleGenerationStart): Promise<unknown>;
  ensureSubtitleMediaArtifacts(a: { projectId: string; mediaAsset: MediaAsset }): void | Promise<void>;
  retryFailedTranslation(projectId: string): Promise<unknown>;
}

/** Whether a media item has sound to transcribe: an audio file, or a video with an audio stream (an unknown count is none). */
export function mediaHasAudio(asset: Pick<MediaAsset, "type" | "audioStreamCount">): boolean {
  return asset.type === "audio" || (asset.type === "video" && (asset.audioStreamCount ?? 0) > 0);
}

/** What the user is told when a new project's video has no sound: nothing to transcribe. */
export const NO_AUDIO_NOTICE = "No transcript will be made. You can add subtitles by hand in the editor.";

const notSetUp = () => Promise.reject(new Error("Project creation is not set up"));

// Until the application's services are composed (see app/composition) only the
// waveform request works; the composition points the rest at the real services.
let services: ProjectCreationServices = {
  library: { loadAllProjects: notSetUp, deleteProjects: notSetUp, renameProject: notSetUp },
  queue: null,
  initializePipeline: () => undefined,
  startSubtitleGeneration: notSetUp,
  retryFailedTranslation: notSetUp,
  ensureSubtitleMediaArtifacts: ({ projectId, mediaAsset }) => {
    if (!mediaHasAudio(mediaAsset) || !mediaAsset.sourcePath) return;
    void generateWaveform(projectId, mediaAsset.id, mediaAsset.sourcePath).catch((error) =>
      console.warn(`Waveform generation failed for media ${mediaAsset.id}:`, error),
    );
  },
};

/** Points the queue at the project list, the transcription pipeline and the waveform service (tests install fakes). */
export function setProjectCreationServices(next: Partial<ProjectCreationServices>): void {
  services = { ...services, ...next };
}

// ---- the queue ----

export interface CreationJob {
  projectId: string;
  file: File;
  sourceLanguage: string;
}

export const ENQUEUE_DELAY_MS = 200;
export const CREATION_SLOTS = 2;

/** Thrown inside a job whose project was deleted; ends the job without a word. */
class ProjectDeleted extends Error {}

export class ProjectCreationQueue {
  queue: CreationJob[] = [];
  activeWorkers = 0;
  /** Projects deleted while their job ran; the job stops before its next step. */
  private readonly deleted = new Set<string>();
  /** Projects whose running job has written something since the deletion began. */
  private readonly running = new Map<string, { wroteAfterDelete: boolean }>();

  enqueue(jobs: readonly CreationJob[]): void {
    this.queue.push(...jobs);
    setTimeout(() => this.fillSlots(), ENQUEUE_DELAY_MS);
  }

  fillSlots(): void {
    while (this.activeWorkers < CREATION_SLOTS && this.queue.length > 0) {
      const job = this.queue.shift()!;
      this.activeWorkers += 1;
      void this.runWorker(job);
    }
  }

  async runWorker(job: CreationJob): Promise<void> {
    try {
      await this.processJob(job);
    } catch (error) {
      console.error("Background project creation failed:", error);
    } finally {
      this.activeWorkers -= 1;
      this.fillSlots();
    }
  }

  /**
   * Forgets the jobs of deleted projects: queued ones go, running ones stop before
   * their next step. Resolves once each running job has stopped.
   */
  cancelProjects(ids: readonly string[]): void {
    const gone = new Set(ids);
    this.queue = this.queue.filter((j) => !gone.has(j.projectId));
    for (const id of ids) {
      statuses().removeProject(id);
      if (this.running.has(id)) this.deleted.add(id);
    }
  }

  /** Runs one step of a job unless its project was deleted; a write after the deletion is undone. */
  private async step<T>(projectId: string, work: () => Promise<T> | T): Promise<T> {
    if (this.deleted.has(projectId)) throw new ProjectDeleted();
    const result = await work();
    if (this.deleted.has(projectId)) {
      this.running.get(projectId)!.wroteAfterDelete = true;
      throw new ProjectDeleted();
    }
    return result;
  }

  async processJob({ projectId, file, sourceLanguage }: CreationJob): Promise<void> {
    this.running.set(projectId, { wroteAfterDelete: false });
    try {
      await this.runSteps({ projectId, file, sourceLanguage });
    } catch (error) {
      if (!(error instanceof ProjectDeleted)) throw error;
      statuses().removeProject(projectId);
      if (this.running.get(projectId)?.wroteAfterDelete) {
        // A write landed after the deletion: delete what it left.
        await deleteStoredProjects({ ids: [projectId] }).catch((e) =>
          console.error(`Failed to delete project ${projectId} again:`, e),
        );
      }
    } finally {
      this.running.delete(projectId);
      this.deleted.delete(projectId);
    }
  }

  private async runSteps({ projectId, file, sourceLanguage }: CreationJob): Promise<void> {
    const { library } = services;
    statuses().setUploading(projectId);
    let asset: MediaAsset;
    try {
      const imported = await this.step(projectId, () => processMediaFiles({ files: [file] }));
      if (imported.length === 0) {
        statuses().removeProject(projectId);
        return;
      }
      asset = await this.step(projectId, () => this.buildAndSaveMediaAsset({ projectId, asset: imported[0]! }));
      const loaded = await this.step(projectId, () => loadStoredProject({ id: projectId }));
      if (!loaded) throw new Error(`Project ${projectId} not found after creation`);
      const placed = this.addElementToProject({ project: loaded, mediaAsset: asset, asset });
      const saved = await this.step(projectId, () => saveProjectStamped({ project: placed }));
      await this.step(projectId, () => {
        services.ensureSubtitleMediaArtifacts({ projectId, mediaAsset: asset });
      });
      await this.step(projectId, () => this.generateThumbnail({ projectId, project: saved, mediaAsset: asset }));
      await this.step(projectId, () => library.loadAllProjects());
    } catch (error) {
      if (error instanceof ProjectDeleted) throw error;
      console.error(`Background project creation failed for ${file.name}:`, error);
      toast.error(`Failed to set up project for ${file.name}`, { description: failureTextOr(error, "Please try again") });
      statuses().removeProject(projectId);
      await library.loadAllProjects().catch(() => {});
      return;
    }

    if (!mediaHasAudio(asset)) {
      // Nothing to transcribe: said once, here, so the empty editor is no surprise. A
      // translation waiting for the transcript would wait for ever, so it goes too.
      toast.warning(`${asset.name} has no audio track`, { description: NO_AUDIO_NOTICE });
      useSubtitleJobStore.getState().removePendingTranslation(projectId);
    } else if (asset.sourcePath) {
      await this.step(projectId, () => this.startTranscription({ projectId, asset, sourceLanguage }));
    }
    statuses().removeProject(projectId);
  }

  /**
   * Starts the transcription and waits for its audio to be uploaded, however long
   * that takes: the proxy ends a transfer that stops moving, and its error is shown.
   */
  private async startTranscription({
    projectId,
    asset,
    sourceLanguage,
  }: {
    projectId: string;
    asset: MediaAsset;
    sourceLanguage: string;
  }): Promise<void> {
    try {
      await services.initializePipeline();
      await services.startSubtitleGeneration({
        projectId,
        mediaId: asset.id,
        filePath: asset.sourcePath,
        sourceLanguage,
        mediaFilename: asset.name,
      });
    } catch (error) {
      console.error("Background transcription failed:", error);
      toast.error("Transcription failed", { description: failureTextOr(error, "Please try again") });
    }
  }

  async buildAndSaveMediaAsset({ projectId, asset }: { projectId: string; asset: MediaAsset }): Promise<MediaAsset> {
    const id = crypto.randomUUID();
    const path = asset.sourcePath || nativePathOf(asset.file);
    if (!path) throw new Error(`Source path is required for media ${asset.name}`);
    const resolved = await resolveSourceMedia(path);
    sourceFileDescriptors.set(asset.file, {
      path: resolved.sourcePath,
      size: resolved.size,
      lastModified: resolved.lastModified,
    });
    const saved: MediaAsset = {
      ...asset,
      id,
      sourcePath: resolved.sourcePath,
      sourceStatus: "resolved",
      url: assetUrl(resolved.sourcePath),
    };
    delete saved.sourceErrorCode;
    await storageAdapter.saveMediaAsset({ projectId, mediaAsset: saved });
    return saved;
  }

  addElementToProject({
    project,
    asset,
  }: {
    project: Project;
    mediaAsset: MediaAsset;
    asset: MediaAsset;
  }): Project {
    const duration = asset.duration ?? 0;
    let tracks = project.tracks;
    let settings = project.settings;
    if (asset.type === "video") {
      const element = { ...createVideoElement({ mediaId: asset.id, name: asset.name, duration, startTime: 0 }), id: crypto.randomUUID() };
      tracks = tracks.map((t) => (t.type === "video" && t.isMain ? { ...t, elements: [...t.elements, element] } : t));
      if (asset.width && asset.height) {
        const size = { width: asset.width, height: asset.height };
        settings = { ...settings, canvasSize: size, originalCanvasSize: settings.originalCanvasSize ?? { ...size } };
      }
      if (asset.fps) settings = { ...settings, fps: asset.fps };
    } else if (asset.type === "audio") {
      const element = { ...createAudioElement({ mediaId: asset.id, name: asset.name, duration, startTime: 0 }), id: crypto.randomUUID() };
      const track: AudioTrack = { id: crypto.randomUUID(), name: "Audio track", type: "audio", elements: [element], muted: false };
      tracks = [...tracks, track];
    }
    return {
      ...project,
      tracks,
      settings,
      metadata: { ...project.metadata, duration: computeTotalDuration({ tracks }) },
    };
  }

  async generateThumbnail({
    projectId,
    project,
    mediaAsset,
  }: {
    projectId: string;
    project: Project;
    mediaAsset: MediaAsset;
  }): Promise<void> {
    try {
      const thumbnail = await renderProjectThumbnail({
        project,
        tracks: project.tracks,
        mediaAssets: [mediaAsset],
        duration: computeTotalDuration({ tracks: project.tracks }),
      });
      if (!thumbnail) return;
      await saveProjectStamped({ project: { ...project, metadata: { ...project.metadata, thumbnail } } });
    } catch (error) {
      console.error(`Thumbnail generation failed for project ${projectId}:`, error);
    }
  }
}

// ---- creating and deleting projects ----

export const useProjectCreationStore = create<{ isCreatingProject: boolean }>()(() => ({ isCreatingProject: false }));

/** The project name for a file name: trimmed, cut before its last dot unless that is the first character. */
export function projectNameFromFileName(fileName: string): string {
  const trimmed = fileName.trim();
  const dot = trimmed.lastIndexOf(".");
  return (dot > 0 ? trimmed.slice(0, dot) : trimmed).trim();
}

/**
 * One project per file, listed at once; the rest of the work is queued. Resolves
 * to the first new project's id, or null when nothing was created.
 */
export async function createProject({
  files,
  sourceLanguage,
  translationLanguage,
  folderId = null,
  queue = services.queue,
}: {
  files: readonly File[];
  sourceLanguage: string;
  translationLanguage: string | null;
  folderId?: string | null;
  queue?: ProjectCreationQueue | null;
}): Promise<string | null> {
  if (files.length === 0) {
    toast.error("Please select at least one file");
    return null;
  }
  useProjectCreationStore.setState({ isCreatingProject: true });
  try {
    if (!queue) throw new Error("Project creation is not set up");
    const made: { projectId: string; file: File }[] = [];
    for (const file of files) {
      const project = await createAndSaveProject({ name: projectNameFromFileName(file.name), sourceLanguage, folderId });
      made.push({ projectId: project.metadata.id, file });
    }
    const ids = made.map((m) => m.projectId);
    statuses().addProjects(ids);
    if (translationLanguage) {
      for (const id of ids) useSubtitleJobStore.getState().setPendingTranslation(id, translationLanguage);
    }
    await services.library.loadAllProjects();
    queue.enqueue(made.map(({ projectId, file }) => ({ projectId, file, sourceLanguage })));
    return ids[0] ?? null;
  } catch (error) {
    console.error("Failed to create project:", error);
    toast.error("Failed to create project", { description: failureTextOr(error, "Please try again") });
    return null;
  } finally {
    useProjectCreationStore.setState({ isCreatingProject: false });
  }
}

/**
 * Deletes projects for good: their queued jobs and waiting translations go first,
 * a running job stops before its next step.
 */
export async function deleteProjects({
  ids,
  queue = services.queue,
}: {
  ids: string[];
  queue?: ProjectCreationQueue | null;
}): Promise<void> {
  queue?.cancelProjects(ids);
  const jobs = useSubtitleJobStore.getState();
  for (const id of ids) if (id in jobs.pendingTranslations) jobs.removePendingTranslation(id);
  await services.library.deleteProjects({ ids });
}

/** Runs a project's failed translation again; a failure is logged. */
export async function retryFailedTranslation(projectId: string): Promise<void> {
  try {
    await services.retryFailedTranslation(projectId);
  } catch (error) {
    console.error(`[projects] Retry translation failed for ${projectId}:`, error);
  }
}

export function renameProject({ id, name }: { id: string; name: string }): Promise<void> {
  return services.library.renameProject({ id, name });
}

