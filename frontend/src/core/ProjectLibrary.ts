// The signed-in user's stored projects as the projects page lists them, and the
// preparation of the storage that every read of a project waits for.
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";
import { IDLE_MIGRATION_STATE, MigrationCoordinator, type MigrationState } from "./MigrationCoordinator";
import type { UnreadableProject } from "./NativeStorageAdapter";
import {
  deleteStoredProjects,
  duplicateStoredProjects,
  listStoredProjects,
  loadStoredProject,
  renameStoredProject,
  saveProjectStamped,
} from "./projectOperations";
import type { ProjectMetadata } from "./projectRecord";

export class ProjectLibrary extends ChangeNotifier {
  private savedProjects: ProjectMetadata[] = [];
  private unreadableProjects: UnreadableProject[] = [];
  private isLoading = true;
  private isInitialized = false;
  private migrationCoordinator = new MigrationCoordinator();

  constructor(private readonly editor: Pick<EditorCore, "project" | "notices">) {
    super();
  }

  // ---- accessors ----

  getSavedProjects(): ProjectMetadata[] {
    return this.savedProjects;
  }
  /** Stored projects that could not be read when the list was last loaded, with the reason. */
  getUnreadableProjects(): UnreadableProject[] {
    return this.unreadableProjects;
  }
  /** Whether stored projects are being read: the list, or a project opened before the list was read. */
  getIsLoading(): boolean {
    return this.isLoading;
  }
  getIsInitialized(): boolean {
    return this.isInitialized;
  }
  getMigrationState(): MigrationState {
    return this.migrationCoordinator?.getState() ?? IDLE_MIGRATION_STATE;
  }

  // ---- the storage ----

  async ensureStorageMigrations(): Promise<void> {
    await this.migrationCoordinator.ensureMigrations({ onProgress: () => this.notify() });
  }

  /** Whether the storage is prepared (before, a stored record could still be migrated). */
  isStorageReady(): boolean {
    return this.migrationCoordinator.isDone();
  }

  /** The open project's load marks the storage busy until the list has been read once. */
  beginProjectLoad(): void {
    if (this.isInitialized) return;
    this.isLoading = true;
    this.notify();
  }

  endProjectLoad(): void {
    this.isLoading = false;
    this.notify();
  }

  // ---- the list ----

  async loadAllProjects(): Promise<void> {
    if (!this.isInitialized) {
      this.isLoading = true;
      this.notify();
    }
    let ok = false;
    try {
      await this.ensureStorageMigrations();
      const { projects, unreadable } = await listStoredProjects();
      this.savedProjects = projects;
      this.unreadableProjects = unreadable;
      ok = true;
      this.notify();
      if (unreadable.length > 0) this.editor.notices.report({ kind: "unreadable-projects", ids: unreadable.map((u) => u.id) });
    } catch (error) {
      console.error("Failed to load projects:", error);
    } finally {
      this.isLoading = false;
      if (ok) this.isInitialized = true;
      this.notify();
    }
  }

  /** Puts a project's listing in the list, first if it is new. */
  upsert(metadata: ProjectMetadata, notify = true): void {
    const at = this.savedProjects.findIndex((p) => p.id === metadata.id);
    if (at === -1) this.savedProjects = [metadata, ...this.savedProjects];
    else this.savedProjects = this.savedProjects.map((p, i) => (i === at ? metadata : p));
    if (notify) this.notify();
  }

  async deleteProjects({ ids }: { ids: string[] }): Promise<void> {
    this.editor.project.dropPrefetch();
    try {
      const deleted = await deleteStoredProjects({ ids });
      if (deleted.length === 0) return;
      const gone = new Set(deleted);
      this.savedProjects = this.savedProjects.filter((p) => !gone.has(p.id));
      this.editor.project.forgetDeleted(gone);
      this.notify();
    } catch (error) {
      console.error("Failed to delete projects:", error);
    }
  }

  async renameProject({ id, name }: { id: string; name: string }): Promise<void> {
    this.editor.project.dropPrefetch();
    try {
      const renamed = await renameStoredProject({ id, name });
      if (!renamed) {
        this.editor.notices.report({ kind: "rename-missing" });
        return;
      }
      this.editor.project.takeRename(renamed.metadata);
      this.upsert(renamed.metadata);
    } catch (error) {
      console.error("Failed to rename project:", error);
      this.editor.notices.report({ kind: "rename-failed", error });
    }
  }

  async duplicateProjects({ ids }: { ids: string[] }): Promise<string[]> {
    this.editor.project.dropPrefetch();
    try {
      const result = await duplicateStoredProjects({ ids, savedProjects: this.savedProjects });
      if (result.missingProjectIds.length > 0) {
        this.editor.notices.report({ kind: "duplicate-missing", count: result.missingProjectIds.length });
        throw new Error(`Projects not found: ${result.missingProjectIds.join(", ")}`);
      }
      if (result.newProjectIds.length === 0) return [];
      for (const p of result.newProjects) this.upsert(p.metadata, false);
      this.notify();
      return result.newProjectIds;
    } catch (error) {
      console.error("Failed to duplicate projects:", error);
      this.editor.notices.report({ kind: "duplicate-failed", error });
      throw error;
    }
  }

  async moveProjectsToFolder({ ids, folderId }: { ids: string[]; folderId: string | null }): Promise<void> {
    this.editor.project.dropPrefetch();
    try {
      for (const id of ids) {
        const project = await loadStoredProject({ id });
        if (!project) continue;
        const stamped = await saveProjectStamped({
          project: { ...project, metadata: { ...project.metadata, folderId, updatedAt: new Date() } },
        });
        this.upsert(stamped.metadata, false);
      }
    } catch (error) {
      console.error("Failed to move projects to folder:", error);
    } finally {
      this.notify();
    }
  }

  getFilteredAndSortedProjects({
    searchQuery,
    sortOption,
    folderId,
  }: {
    searchQuery: string;
    sortOption: string;
    folderId?: string | null;
  }): ProjectMetadata[] {
    let list = this.savedProjects;
    if (folderId === null) list = list.filter((p) => !p.folderId);
    else if (folderId !== undefined) list = list.filter((p) => p.folderId === folderId);
    const query = searchQuery.toLowerCase();
    if (query) list = list.filter((p) => p.name.toLowerCase().includes(query));
    const dash = sortOption.lastIndexOf("-");
    const key = (dash === -1 ? sortOption : sortOption.slice(0, dash)) as keyof ProjectMetadata;
    const ascending = dash !== -1 && sortOption.slice(dash + 1) === "asc";
    const value = (p: ProjectMetadata) => {
      const v = p[key];
      return v instanceof Date ? v.getTime() : v;
    };
    return [...list].sort((a, b) => {
      const x = value(a) as number | string;
      const y = value(b) as number | string;
      const order = x < y ? -1 : x > y ? 1 : 0;
      return ascending ? order : -order;
    });
  }

  resetForUserChange(): void {
    this.savedProjects = [];
    this.unreadableProjects = [];
    this.isLoading = true;
    this.isInitialized = false;
    this.migrationCoordinator = new MigrationCoordinator();
    this.notify();
  }
}
