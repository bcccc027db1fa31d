import { create } from "zustand";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "error";

export interface UpdateInfo {
  version: string;
  body: string | null;
  date: string | null;
}

export interface UpdateState {
  status: UpdateStatus;
  updateInfo: UpdateInfo | null;
  error: string | null;
  setStatus: (status: UpdateStatus) => void;
  setUpdateInfo: (info: UpdateInfo | null) => void;
  /** Also sets the status "error" (a null error leaves the status as it is). */
  setError: (error: string | null) => void;
  reset: () => void;
}

export const useUpdateStore = create<UpdateState>()((set) => ({
  status: "idle",
  updateInfo: null,
  error: null,
  setStatus: (status) => set({ status }),
  setUpdateInfo: (updateInfo) => set({ updateInfo }),
  setError: (error) => set(error === null ? { error } : { error, status: "error" }),
  reset: () => set({ status: "idle", updateInfo: null, error: null }),
}));
