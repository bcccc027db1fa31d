// How the projects page shows the list: search, sort, grid or list, selection and
// the open folder. Sort and view survive restarts; the rest lives for one run.
import { createPersistedStore } from "@/stores/createPersistedStore";

export type ProjectSortKey = "createdAt" | "updatedAt" | "name" | "duration";
export type SortOrder = "asc" | "desc";
export type ViewMode = "grid" | "list";

export interface ProjectsViewModeState {
  searchQuery: string;
  sortKey: ProjectSortKey;
  sortOrder: SortOrder;
  viewMode: ViewMode;
  selectedProjectIds: string[];
  lastSelectedProjectId: string | null;
  currentFolderId: string | null;
  isHydrated: boolean;
  setSearchQuery: (a: { query: string }) => void;
  setSortKey: (a: { sortKey: ProjectSortKey }) => void;
  setSortOrder: (a: { sortOrder: SortOrder }) => void;
  toggleSortOrder: () => void;
  setViewMode: (a: { viewMode: ViewMode }) => void;
  setSelectedProjects: (a: { projectIds: string[] }) => void;
  clearSelectedProjects: () => void;
  setProjectSelected: (a: { projectId: string; isSelected: boolean }) => void;
  selectProjectRange: (a: { projectId: string; allProjectIds: readonly string[] }) => void;
  setCurrentFolderId: (a: { folderId: string | null }) => void;
}

type Persisted = Pick<ProjectsViewModeState, "sortKey" | "sortOrder" | "viewMode">;

export const useProjectsViewModeStore = createPersistedStore<ProjectsViewModeState, Persisted>(
  "projects-view-mode",
  (set, get) => ({
    searchQuery: "",
    sortKey: "updatedAt",
    sortOrder: "desc",
    viewMode: "grid",
    selectedProjectIds: [],
    lastSelectedProjectId: null,
    currentFolderId: null,
    isHydrated: false,
    setSearchQuery: ({ query }) => set({ searchQuery: query }),
    setSortKey: ({ sortKey }) => set({ sortKey }),
    setSortOrder: ({ sortOrder }) => set({ sortOrder }),
    toggleSortOrder: () => set((s) => ({ sortOrder: s.sortOrder === "asc" ? "desc" : "asc" })),
    setViewMode: ({ viewMode }) => set({ viewMode }),
    setSelectedProjects: ({ projectIds }) => set({ selectedProjectIds: [...projectIds] }),
    clearSelectedProjects: () => set({ selectedProjectIds: [], lastSelectedProjectId: null }),
    setProjectSelected: ({ projectId, isSelected }) =>
      set((s) => {
        const has = s.selectedProjectIds.includes(projectId);
        if (isSelected) {
          return {
            selectedProjectIds: has ? s.selectedProjectIds : [...s.selectedProjectIds, projectId],
            lastSelectedProjectId: projectId,
          };
        }
        return { selectedProjectIds: s.selectedProjectIds.filter((id) => id !== projectId) };
      }),
    selectProjectRange: ({ projectId, allProjectIds }) => {
      const { lastSelectedProjectId: last, selectedProjectIds } = get();
      const to = allProjectIds.indexOf(projectId);
      const from = last === null ? -1 : allProjectIds.indexOf(last);
      if (from === -1 || to === -1) {
        set({ selectedProjectIds: [projectId], lastSelectedProjectId: projectId });
        return;
      }
      const range = allProjectIds.slice(Math.min(from, to), Math.max(from, to) + 1);
      set({ selectedProjectIds: [...new Set([...selectedProjectIds, ...range])] });
    },
    setCurrentFolderId: ({ folderId }) =>
      set({ currentFolderId: folderId, selectedProjectIds: [], lastSelectedProjectId: null }),
  }),
  {
    version: 0,
    partialize: (s) => ({ sortKey: s.sortKey, sortOrder: s.sortOrder, viewMode: s.viewMode }),
  },
);

{
  const markHydrated = () => useProjectsViewModeStore.setState({ isHydrated: true });
  if (useProjectsViewModeStore.persist.hasHydrated()) markHydrated();
  else useProjectsViewModeStore.persist.onFinishHydration(markHydrated);
}
