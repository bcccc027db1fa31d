// Which subtitle tracks the preview draws: the source, the translation, both or
// none. Held in memory for the page's lifetime; every start begins with "both".
import { create } from "zustand";

export type SubtitleDisplayMode = "original" | "translation" | "both" | "hidden";

export const SUBTITLE_DISPLAY_MODE_LABELS: Readonly<Record<SubtitleDisplayMode, string>> = Object.freeze({
  original: "Original",
  translation: "Translation",
  both: "Both",
  hidden: "Off",
});

const WITH_TRANSLATION: readonly SubtitleDisplayMode[] = ["original", "translation", "both"];
const WITHOUT_TRANSLATION: readonly SubtitleDisplayMode[] = ["original", "hidden"];

/** The mode after `mode` on the ring for a project with or without a translation track. */
export function nextSubtitleDisplayMode(mode: SubtitleDisplayMode, hasTranslationTrack: boolean): SubtitleDisplayMode {
  const ring = hasTranslationTrack ? WITH_TRANSLATION : WITHOUT_TRANSLATION;
  const index = ring.indexOf(mode);
  if (index < 0) return "original";
  return ring[(index + 1) % ring.length]!;
}

export interface SubtitleDisplayModeState {
  mode: SubtitleDisplayMode;
  setMode: (mode: SubtitleDisplayMode) => void;
  cycle: (hasTranslationTrack: boolean) => void;
}

export const useSubtitleDisplayModeStore = create<SubtitleDisplayModeState>()((set) => ({
  mode: "both",
  setMode: (mode) => set({ mode }),
  cycle: (hasTranslationTrack) => set((s) => ({ mode: nextSubtitleDisplayMode(s.mode, hasTranslationTrack) })),
}));
