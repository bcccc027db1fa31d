// Prepares the signed-in user's storage once per coordinator; callers that
// arrive while it runs wait for the same run. A failed run is forgotten so the
// next call tries again.
import { ensureFilesystemLayout } from "@/native/commands";

export interface MigrationState {
  isMigrating: boolean;
  fromVersion: number | null;
  toVersion: number | null;
  projectName: string | null;
}

export const IDLE_MIGRATION_STATE: Readonly<MigrationState> = Object.freeze({
  isMigrating: false,
  fromVersion: null,
  toVersion: null,
  projectName: null,
});

export class MigrationCoordinator {
  private migrationPromise: Promise<void> | null = null;
  private migrationState: MigrationState = { ...IDLE_MIGRATION_STATE };
  private done = false;

  /** Whether the storage was prepared (a run finished without failing). */
  isDone(): boolean {
    return this.done;
  }

  getState(): MigrationState {
    return this.migrationState;
  }

  async ensureMigrations({ onProgress }: { onProgress?: (state: MigrationState) => void } = {}): Promise<void> {
    if (this.migrationPromise) return this.migrationPromise;
    const run = (async () => {
      this.migrationState = { ...IDLE_MIGRATION_STATE };
      onProgress?.(this.migrationState);
      await ensureFilesystemLayout();
    })();
    this.migrationPromise = run;
    run.then(
      () => {
        if (this.migrationPromise === run) this.done = true;
      },
      () => {},
    );
    try {
      await run;
    } catch (error) {
      if (this.migrationPromise === run) this.migrationPromise = null;
      throw error;
    }
  }
}
