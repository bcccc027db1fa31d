import { checkUpdater, downloadAndInstallUpdate, onUpdaterProgress } from "@/native/shell";
import type { UpdaterProgressEvent } from "@/native/types";
import type { UpdateInfo } from "@/stores/updateStore";

export type UpdateCheck = { available: true; update: UpdateInfo } | { available: false; update: null };

let lastFound: UpdateInfo | null = null;

export const UpdateService = {
  async checkForUpdate(): Promise<UpdateCheck> {
    try {
      const result = await checkUpdater();
      if (!result || typeof result.version !== "string") {
        lastFound = null;
        return { available: false, update: null };
      }
      lastFound = { version: result.version, body: result.body ?? null, date: result.date ?? null };
      return { available: true, update: lastFound };
    } catch (error) {
      console.error("Failed to check for update:", error);
      return { available: false, update: null };
    }
  },

  /** Downloads, verifies and installs the update of the last check, reporting progress. */
  async downloadAndInstall(onProgress?: (event: UpdaterProgressEvent) => void): Promise<void> {
    if (!lastFound) throw new Error("No update available to install");
    const unlisten = onProgress ? await onUpdaterProgress((e) => onProgress(e.payload)) : null;
    try {
      await downloadAndInstallUpdate();
    } finally {
      unlisten?.();
    }
  },
};

/** For tests. */
export function forgetFoundUpdateForTests(): void {
  lastFound = null;
}
