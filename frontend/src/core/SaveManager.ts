// Autosave: any change of the timeline or the cue store marks the open project
// dirty, and a save follows once changes have paused for `debounceMs`. At most
// one save runs at a time. A save that fails leaves the project dirty, so the
// window-close guard still sees unsaved work and the next change tries again.
import type { EditorCore } from "./EditorCore";

export class SaveManager {
  private isPaused = false;
  private isSaving = false;
  private hasPendingSave = false;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private unsubscribeHandlers: (() => void)[] = [];
  private currentSave: Promise<boolean> | null = null;

  constructor(
    private readonly editor: EditorCore,
    readonly debounceMs = 800,
  ) {}

  start(): void {
    if (this.unsubscribeHandlers.length > 0) return;
    this.unsubscribeHandlers.push(
      this.editor.timeline.subscribe(() => this.markDirty()),
      this.editor.subtitle.subscribe({}, () => this.markDirty()),
    );
  }

  stop(): void {
    for (const off of this.unsubscribeHandlers) off();
    this.unsubscribeHandlers = [];
    this.clearTimer();
  }

  pause(): void {
    this.isPaused = true;
  }

  resume(): void {
    this.isPaused = false;
    if (this.hasPendingSave) this.queueSave();
  }

  markDirty({ force = false }: { force?: boolean } = {}): void {
    if (this.isPaused && !force) return;
    this.hasPendingSave = true;
    this.queueSave();
  }

  queueSave(): void {
    if (this.isSaving) return;
    this.clearTimer();
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow().catch((error) => console.error("Failed to save project:", error));
    }, this.debounceMs);
  }

  /** Saves what is pending; resolves to whether the open project is now saved. */
  async saveNow(): Promise<boolean> {
    if (this.isSaving) return this.currentSave ?? false;
    if (!this.hasPendingSave) return true;
    const project = this.editor.project;
    if (!project.getActiveOrNull()) {
      this.hasPendingSave = false;
      this.clearTimer();
      return true;
    }
    if (project.getIsLoading() || this.editor.library.getMigrationState().isMigrating) return false;
    this.isSaving = true;
    this.hasPendingSave = false;
    this.clearTimer();
    const run = (async () => {
      let saved = false;
      try {
        saved = await project.saveCurrentProject();
      } finally {
        this.isSaving = false;
        this.currentSave = null;
        const changedMeanwhile = this.hasPendingSave;
        if (!saved) this.hasPendingSave = true;
        if (changedMeanwhile) this.queueSave();
      }
      return saved;
    })();
    this.currentSave = run;
    return run;
  }

  /** Saves now, after any save in flight; resolves to whether everything is saved. */
  async flush(): Promise<boolean> {
    if (this.currentSave) await this.currentSave;
    this.hasPendingSave = true;
    this.clearTimer();
    return this.saveNow();
  }

  getIsDirty(): boolean {
    return this.hasPendingSave || this.isSaving;
  }

  private clearTimer(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }
}
