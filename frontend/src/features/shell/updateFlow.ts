import { toast } from "sonner";
import { UpdateService } from "@/services/UpdateService";
import { useUpdateStore } from "@/stores/updateStore";
import { restartApp } from "@/native/shell";
import { runFlushHooks } from "@/core/userSession";
import { errorText } from "@/native/channel";

let checked: Promise<void> | null = null;

/** The update check at start; runs at most once per page load. */
export function runUpdateCheck(): Promise<void> {
  if (!checked) checked = check();
  return checked;
}

async function check(): Promise<void> {
  const store = useUpdateStore.getState();
  store.setStatus("checking");
  try {
    const result = await UpdateService.checkForUpdate();
    if (result.available) {
      useUpdateStore.getState().setUpdateInfo(result.update);
      useUpdateStore.getState().setStatus("available");
    } else {
      useUpdateStore.getState().setStatus("idle");
    }
  } catch (error) {
    console.error("Update check failed:", error);
    useUpdateStore.getState().setStatus("idle");
  }
}

let installing = false;

/** The update button's click: download, install, save pending work and restart. */
export async function installUpdate(): Promise<void> {
  if (installing) return;
  installing = true;
  const store = useUpdateStore.getState();
  store.setStatus("downloading");
  try {
    await UpdateService.downloadAndInstall();
    toast.success("Update installed. Restarting...");
    await runFlushHooks();
    await restartApp();
  } catch (error) {
    console.error("Update failed:", error);
    useUpdateStore.getState().setError(errorText(error, "Update failed"));
    toast.error("Update failed. Please try again later.");
  } finally {
    installing = false;
  }
}

/** For tests. */
export function resetUpdateFlowForTests(): void {
  checked = null;
  installing = false;
}
