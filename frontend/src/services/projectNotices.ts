// The notifications for what the open project and the project library report.
import { toast } from "sonner";
import { failureTextOr } from "@/core/NativeStorageAdapter";
import type { ProjectNotice, ProjectNotices } from "@/core/projectNotices";

export function showProjectNotice(notice: ProjectNotice): void {
  switch (notice.kind) {
    case "create-failed":
      toast.error("Failed to save new project", { description: failureTextOr(notice.error, "Please try again") });
      return;
    case "save-failed":
      toast.error("Failed to save project", { description: failureTextOr(notice.error, "Please try again") });
      return;
    case "unreadable-projects":
      toast.error("Some projects could not be read", { description: notice.ids.join(", ") });
      return;
    case "rename-missing":
      toast.error("Project not found", { description: "Please try again" });
      return;
    case "rename-failed":
      toast.error("Failed to rename project", { description: failureTextOr(notice.error, "Please try again") });
      return;
    case "duplicate-missing":
      if (notice.count === 1) toast.error("Project not found", { description: "Please try again" });
      else toast.error("Projects not found", { description: "Some projects could not be found" });
      return;
    case "duplicate-failed":
      toast.error("Failed to duplicate projects", { description: failureTextOr(notice.error, "Please try again") });
      return;
  }
}

/** Shows each notice the editor core reports; returns the way to stop. */
export function showProjectNotices(notices: ProjectNotices): () => void {
  return notices.subscribe(showProjectNotice);
}
