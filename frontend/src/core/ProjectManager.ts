// The open project: opening, editing, saving and closing it. The list of stored
// projects is the project library's (ProjectLibrary).
import { clearRenderCaches } from "@/native/commands";
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";
import type { MediaAsset } from "./mediaRecord";
import { failureTextOr } from "./NativeStorageAdapter";
import { createAndSaveProject, loadStoredProject, renderProjectThumbnail, saveProjectStamped } from "./projectOperations";
import {
  computeTotalDuration,
  DEFAULT_TIMELINE_VIEW_STATE,
  type ClauseGroupRecord,
  type Project,
  type ProjectMetadata,
  type ProjectSettings,
  type TimelineViewState,
  type TrackRecord,
} from "./projectRecord";
import { updateProjectSettingsEdit } from "./timelineCommands";
import { markOpenStep } from "./openMarks";
import { placeOnCanvas, shownCanvasFor } from "./shownCanvas";
import { linkUnlinkedTranslations } from "./cueEntries";
import { useSubtitleJobStore } from "./subtitleJobStore";

// How long after the user chose a project its early read stays good for its load.
const PREFETCH_VALID_MS = 1000;

export class ProjectManager extends ChangeNotifier {
  private active: Project | null = null;
  private loadAbortController: AbortController | null = null;
  // A stored project whose read began when the user chose it (prefetchProject).
  private prefetched: { id: string; at: number; project: Promise<Project | null>; media: Promise<MediaAsset[]> } | null = null;

  constructor(private readonly editor: EditorCore) {
    super();
  }

  // ---- accessors ----

  getActive(): Project {
    if (!this.active) throw new Error("No active project");
    return this.active;
  }
  getActiveOrNull(): Project | null {
    return this.active;
  }
  getTracks(): TrackRecord[] {
    return this.active?.tracks ?? EMPTY_TRACKS;
  }
  getBookmarks(): number[] {
    return this.active?.bookmarks ?? [];
  }
  getTimelineViewState(): TimelineViewState {
    return this.active?.timelineViewState ?? { ...DEFAULT_TIMELINE_VIEW_STATE };
  }
  /** Whether stored projects are being read (see `ProjectLibrary.getIsLoading`). */
  getIsLoading(): boolean {
    return this.editor.library.getIsLoading();
  }

  updateTracks({ tracks }: { tracks: TrackRecord[] }): void {
    if (!this.active) return;
    this.active = {
      ...this.active,
      tracks,
      metadata: { ...this.active.metadata, duration: computeTotalDuration({ tracks }), updatedAt: new Date() },
    };
    this.notify();
  }

  updateBookmarks({ bookmarks }: { bookmarks: number[] }): void {
    if (!this.active) return;
    this.active = { ...this.active, bookmarks, metadata: { ...this.active.metadata, updatedAt: new Date() } };
    this.notify();
  }

  setTimelineViewState({ viewState }: { viewState: TimelineViewState }): void {
    if (!this.active) return;
    this.active = { ...this.active, timelineViewState: viewState };
    this.editor.save.markDirty();
  }

  getClauseGroupsForMedia(mediaId: string): ClauseGroupRecord[] {
    return this.editor.subtitle.getClauseGroupsForMedia(mediaId);
  }

  setClauseGroupsForMedia({ mediaId, records }: { mediaId: string; records: ClauseGroupRecord[] }): void {
    if (!this.active) return;
    this.editor.subtitle.setClauseGroupsForMedia({ mediaId, records });
  }

  updateSettings({ settings, pushHistory = true }: { settings: Partial<ProjectSettings>; pushHistory?: boolean }): void {
    if (!this.active) return;
    const command = updateProjectSettingsEdit(this.editor, settings);
    if (pushHistory) this.editor.command.execute({ command });
    else command.execute();
  }

  /** Installs settings on the open project (used by the settings edit and its undo). */
  applySettings(settings: ProjectSettings, updatedAt: Date): void {
    if (!this.active) return;
    this.active = { ...this.active, settings, metadata: { ...this.active.metadata, updatedAt } };
    this.notify();
    this.editor.save.markDirty();
  }

  updateThumbnail({ thumbnail }: { thumbnail: string }): void {
    if (!this.active) return;
    this.active = { ...this.active, metadata: { ...this.active.metadata, thumbnail, updatedAt: new Date() } };
    this.notify();
    this.editor.library.upsert(this.active.metadata);
    this.editor.save.markDirty();
  }

  // ---- the open project ----

  private install(project: Project | null): void {
    this.editor.command.clear();
    this.active = project;
  }

  /** Gives the open project the shown size of its primary video as its canvas when it has that video's stored size. */
  private adoptShownCanvas(): boolean {
    const project = this.active;
    if (!project) return false;
    const tracks = this.editor.timeline.getTracks();
    const to = shownCanvasFor(project, tracks, this.editor.media.getAssets());
    if (!to) return false;
    const from = project.settings.canvasSize;
    this.editor.timeline.updateTracks(placeOnCanvas(tracks, from, to));
    const original = project.settings.originalCanvasSize;
    const sameAsOld = original && original.width === from.width && original.height === from.height;
    this.applySettings({ ...this.active!.settings, canvasSize: to, originalCanvasSize: sameAsOld ? { ...to } : original }, new Date());
    return true;
  }

  private resetPlayback(): void {
    this.editor.playback.pause();
    this.editor.playback.seek({ time: 0 });
  }

  async createNewProject({
    name,
    sourceLanguage = "auto",
    translationLanguage = "es",
    folderId,
  }: {
    name: string;
    sourceLanguage?: string;
    translationLanguage?: string;
    folderId?: string | null;
  }): Promise<string> {
    this.dropPrefetch();
    try {
      await this.editor.library.ensureStorageMigrations();
      this.resetPlayback();
      const project = await createAndSaveProject({ name, sourceLanguage, translationLanguage, folderId });
      this.install(project);
      this.editor.subtitle.hydrateFromProject(project);
      this.notify();
      this.editor.media.clearAllAssets();
      this.editor.library.upsert(project.metadata);
      this.backgroundThumbnail(project.metadata.id);
      return project.metadata.id;
    } catch (error) {
      this.editor.notices.report({ kind: "create-failed", error });
      throw error;
    }
  }

  /**
   * Starts reading a stored project that the user has just chosen to open, so that
   * the read goes on while the page changes to the editor; the `loadProject` of that
   * id that follows within PREFETCH_VALID_MS takes it. Only once the storage is
   * prepared (before, the record could still be migrated).
   */
  prefetchProject({ id }: { id: string }): void {
    // A press and the click that follows it ask for the same read: it is made once.
    const current = this.prefetched;
    if (current?.id === id && performance.now() - current.at <= PREFETCH_VALID_MS) return;
    this.prefetched = null;
    if (!this.editor.library.isStorageReady() || this.active) return;
    const project = loadStoredProject({ id });
    const media = this.editor.media.readProjectMedia({ projectId: id });
    project.catch(() => {});
    this.prefetched = { id, at: performance.now(), project, media };
  }

  /** Stored projects may change: an early read of one is stale from here on. */
  dropPrefetch(): void {
    this.prefetched = null;
  }

  private takePrefetched(id: string) {
    const taken = this.prefetched;
    this.prefetched = null;
    if (!taken || taken.id !== id || performance.now() - taken.at > PREFETCH_VALID_MS) return null;
    return taken;
  }

  async loadProject({ id }: { id: string }): Promise<void> {
    this.loadAbortController?.abort();
    const controller = new AbortController();
    this.loadAbortController = controller;
    const aborted = () => controller.signal.aborted;
    this.editor.library.beginProjectLoad();
    this.resetPlayback();
    this.editor.save.pause();
    let relinked = false;
    try {
      await this.editor.library.ensureStorageMigrations();
      if (aborted()) return;
      this.editor.media.clearAllAssets();
      // The renderer's caches of the last project go while the record is read, and the
      // media items are read beside it: once the record is in, nothing waits between
      // it and the editor's first frame.
      const prefetched = this.takePrefetched(id);
      const media = prefetched?.media ?? this.editor.media.readProjectMedia({ projectId: id });
      let [, project] = await Promise.all([clearRenderCaches(), prefetched?.project ?? loadStoredProject({ id })]);
      if (aborted()) return;
      markOpenStep("project");
      if (!project) throw new Error(`Project with id ${id} not found`);
      const linked = linkedTranslations(project);
      if (linked) relinked = true;
      project = linked ?? project;
      this.install(project);
      this.editor.subtitle.hydrateFromProject(project);
      this.notify();
      markOpenStep("hydrated");
      await this.editor.media.loadProjectMedia({ projectId: id, read: media });
      markOpenStep("media");
      if (aborted()) return;
      // A canvas taken from a video's stored size (before sizes were the shown ones)
      // takes the shown size; its thumbnail is made again on the new canvas.
      const canvasAdopted = this.adoptShownCanvas();
      if (canvasAdopted) relinked = true;
      if (!project.metadata.thumbnail || canvasAdopted) this.backgroundThumbnail(id);
    } catch (error) {
      if (aborted()) return;
      console.error("Failed to load project:", error);
      throw error;
    } finally {
      if (!aborted()) {
        if (this.loadAbortController === controller) this.loadAbortController = null;
        this.editor.library.endProjectLoad();
        this.notify();
        this.editor.save.resume();
        // Translations linked to their cues on opening are saved with the project.
        if (relinked && this.active) this.editor.save.markDirty();
      }
    }
  }

  /** Writes the open project; resolves to whether it was saved (a failure is shown, never thrown). */
  private lastSaveError: string | null = null;

  /** The message of the last failed save; null after a save succeeded. */
  getLastSaveError(): string | null {
    return this.lastSaveError;
  }

  async saveCurrentProject(): Promise<boolean> {
    this.dropPrefetch();
    const taken = this.active;
    if (!taken) return true;
    try {
      const project: Project = {
        ...taken,
        tracks: this.editor.subtitle.projectToTracks(taken.tracks),
        clauseGroups: this.editor.subtitle.serializeClauseGroups(),
      };
      const stamped = await saveProjectStamped({ project });
      if (this.active === taken) this.active = stamped;
      this.editor.library.upsert(stamped.metadata, false);
      this.lastSaveError = null;
      return true;
    } catch (error) {
      this.lastSaveError = failureTextOr(error, "Unknown error");
      console.error("Failed to save project:", error);
      this.editor.notices.report({ kind: "save-failed", error });
      return false;
    }
  }

  /** Stored projects were deleted: the open one among them is closed. */
  forgetDeleted(ids: ReadonlySet<string>): void {
    if (!this.active || !ids.has(this.active.metadata.id)) return;
    this.install(null);
    this.editor.subtitle.reset();
    this.editor.media.clearAllAssets();
    this.notify();
  }

  closeProject(): void {
    this.resetPlayback();
    this.install(null);
    this.editor.subtitle.reset();
    this.notify();
    this.editor.media.clearAllAssets();
  }

  /** A stored project was renamed: the open one takes its new name. */
  takeRename(metadata: Pick<ProjectMetadata, "id" | "name" | "updatedAt">): void {
    if (this.active?.metadata.id !== metadata.id) return;
    this.active = {
      ...this.active,
      metadata: { ...this.active.metadata, name: metadata.name, updatedAt: metadata.updatedAt },
    };
    this.notify();
  }

  /** Before leaving the editor; resolves to whether the open project was saved. */
  async prepareExit(): Promise<boolean> {
    if (!this.active) return true;
    this.resetPlayback();
    this.active = {
      ...this.active,
      timelineViewState: { ...DEFAULT_TIMELINE_VIEW_STATE, ...this.active.timelineViewState, playheadTime: 0 },
    };
    this.notify();
    try {
      await this.updateThumbnailFromTimeline();
    } catch (error) {
      console.error("Failed to generate project thumbnail on exit:", error);
    }
    return this.saveCurrentProject();
  }

  async updateThumbnailFromTimeline(): Promise<boolean> {
    const project = this.active;
    if (!project) return false;
    const thumbnail = await renderProjectThumbnail({
      project,
      tracks: this.editor.timeline.getTracks(),
      mediaAssets: this.editor.media.getAssets(),
      duration: this.editor.timeline.getTotalDuration(),
    });
    if (!thumbnail) return false;
    this.updateThumbnail({ thumbnail });
    return true;
  }

  async generateAndPersistThumbnail(): Promise<boolean> {
    if (!this.active) return false;
    if (!(await this.updateThumbnailFromTimeline())) return false;
    await this.saveCurrentProject();
    return true;
  }

  private backgroundThumbnail(projectId: string): void {
    if (this.active?.metadata.id !== projectId) return;
    if (this.editor.timeline.getTotalDuration() === 0) return;
    void this.generateAndPersistThumbnail().catch((error) => console.error("Failed to generate project thumbnail:", error));
  }

  resetForUserChange(): void {
    this.dropPrefetch();
    this.loadAbortController?.abort();
    this.loadAbortController = null;
    this.resetPlayback();
    this.install(null);
    this.editor.media.clearAllAssets();
    this.editor.subtitle.reset();
    this.notify();
  }
}

const EMPTY_TRACKS: TrackRecord[] = [];

/** The project with its translations linked to their source cues (see `linkUnlinkedTranslations`), or null. */
function linkedTranslations(project: Project): Project | null {
  const map = new Map<string, string>();
  for (const m of Object.values(useSubtitleJobStore.getState().subtitleTrackMap)) {
    if (m && m.projectId === project.metadata.id && m.translationTrackId) map.set(m.trackId, m.translationTrackId);
  }
  if (map.size === 0) return null;
  const tracks = linkUnlinkedTranslations(project.tracks, map);
  return tracks ? { ...project, tracks } : null;
}
