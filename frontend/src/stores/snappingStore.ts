// Whether timeline edges snap; in memory only, on at every start of the editor.
import { create } from "zustand";

export interface SnappingState {
  snappingEnabled: boolean;
  toggleSnapping: () => void;
}

export const useSnappingStore = create<SnappingState>()((set) => ({
  snappingEnabled: true,
  toggleSnapping: () => set((s) => ({ snappingEnabled: !s.snappingEnabled })),
}));
