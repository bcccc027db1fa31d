// The notifications for what the open project and the project library report.
import { toast } from "sonner";
import { failureText } from "@/core/NativeStorageAdapter";
import type { ProjectNotice, ProjectNotices } from "@/core/projectNotices";

const messageOr = (error: unknown, fallback: string) => {
  const text = error === undefined || error === null ? "" : failureText(error);
  return text || fallback;
};

export function showProjectNotice(notice: ProjectNotice): void {
  switch (notice.kind) {
    case "create-failed":
      toast.error("Failed to save new project", { description: messageOr(notice.error, "Please try again") });
      return;
    case "save-failed":
      toast.error("Failed to save project", { description: messageOr(notice.error, "Please try again") });
      return;
    case "unreadable-projects":
      toast.error("Some projects could not be read", { description: notice.ids.join(", ") });
      return;
    case "rename-missing":
      toast.error("Project not found", { description: "Please try again" });
      return;
    case "rename-failed":
      toast.error("Failed to rename project", { description: messageOr(notice.error, "Please try again") });
      return;
    case "duplicate-missing":
      if (notice.count === 1) toast.error("Project not found", { description: "Please try again" });
      else toast.error("Projects not found", { description: "Some projects could not be found" });
      return;
    case "duplicate-failed":
      toast.error("Failed to duplicate projects", { description: messageOr(notice.error, "Please try again") });
      return;
  }
}

/** Shows each notice the editor core reports; returns the way to stop. */
export function showProjectNotices(notices: ProjectNotices): () => void {
  return notices.subscribe(showProjectNotice);
}
