// The job service's side of a stored project.
import { backendJsonRequest } from "@/native/commands";
import { useAuthStore } from "@/stores/authStore";
import { jobServiceUrl } from "./config";

/** Deletes the job service's copy of a project's subtitle work. */
export function deleteJobServiceProject(projectId: string): Promise<unknown> {
  return backendJsonRequest({
    baseUrl: jobServiceUrl,
    path: `/subtitles/projects/${encodeURIComponent(projectId)}`,
    method: "DELETE",
    authToken: useAuthStore.getState().session?.access_token ?? null,
  });
}
