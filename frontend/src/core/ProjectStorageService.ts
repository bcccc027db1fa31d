// Whole-project operations over the storage adapter.
import { deleteProjectArtifacts } from "@/native/commands";
import { deleteJobServiceProject } from "@/remote/jobServiceProjects";
import { resetWaveformFields } from "./mediaRecord";
import { storageAdapter, type NativeStorageAdapter } from "./NativeStorageAdapter";
import type { Project } from "./projectRecord";

export function createProjectStorageService(adapter: NativeStorageAdapter) {
  return {
    loadProject: async ({ id }: { id: string }): Promise<Project | null> =>
      (await adapter.loadProject({ id }))?.project ?? null,
    saveProject: ({ project }: { project: Project }) => adapter.saveProject({ project }),
    loadAllProjectsMetadata: () => adapter.loadAllProjectsMetadata(),
    loadProjectListing: () => adapter.loadProjectListing(),

    async deleteProjectAndMedia({ id }: { id: string }): Promise<void> {
      const remote = deleteJobServiceProject(id).catch((error) => {
        console.warn(`Subtitle artifact cleanup failed for project ${id}`, error);
      });
      const results = await Promise.allSettled([
        adapter.deleteProjectMedia({ projectId: id }),
        adapter.deleteProject({ id }),
        deleteProjectArtifacts(id),
        remote,
      ]);
      const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
      if (failed) throw failed.reason;
    },

    async loadProjectsByIds({ ids }: { ids: string[] }): Promise<{ projectId: string; project: Project | null }[]> {
      return Promise.all(
        ids.map(async (projectId) => ({ projectId, project: (await adapter.loadProject({ id: projectId }))?.project ?? null })),
      );
    },

    async copyMediaAssetsBetweenProjects({
      sourceProjectId,
      targetProjectId,
    }: {
      sourceProjectId: string;
      targetProjectId: string;
    }): Promise<void> {
      const assets = await adapter.loadAllMediaAssets({ projectId: sourceProjectId });
      await Promise.all(
        assets.map((asset) =>
          adapter.saveMediaAsset({ projectId: targetProjectId, mediaAsset: resetWaveformFields(asset) }),
        ),
      );
    },
  };
}

export const projectStorageService = createProjectStorageService(storageAdapter);
