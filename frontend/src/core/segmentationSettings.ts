// The user's segmentation settings (lines per cue, characters per line per
// language), kept in the preferences, and the configuration handed to the
// segmentation engine with every segmentation, translation fitting and
// re-segmentation.
import { createPersistedStore } from "@/stores/createPersistedStore";
import type { SegmentationConfigInput } from "./subtitleEngine";
import { DEFAULT_MAX_CHARS_PER_LINE, getDefaultMaxCharsPerLine, normalizeLanguageCode } from "./languages";

export interface SegmentationSettingsPersisted {
  maxLines: number;
  charsPerLineOverrides: Record<string, number>;
}

export interface SegmentationSettingsState extends SegmentationSettingsPersisted {
  getMaxCharsPerLine: (language: string) => number;
  setMaxLines: (n: number) => void;
  setCharsPerLineOverride: (code: string, n: number) => void;
  resetCharsPerLineOverride: (code: string) => void;
}

/** Characters per line for a language under the given overrides. */
export function maxCharsPerLineFor(language: string, overrides: Record<string, number>): number {
  if (language === "auto") return DEFAULT_MAX_CHARS_PER_LINE;
  const normalized = normalizeLanguageCode(language);
  const code = normalized ?? language;
  const override = overrides && Object.prototype.hasOwnProperty.call(overrides, code) ? overrides[code] : undefined;
  if (typeof override === "number") return override;
  return normalized ? getDefaultMaxCharsPerLine(normalized) : DEFAULT_MAX_CHARS_PER_LINE;
}

export const SEGMENTATION_SETTINGS_STORE_NAME = "subtitle-segmentation";

export const useSegmentationSettingsStore = createPersistedStore<
  SegmentationSettingsState,
  SegmentationSettingsPersisted
>(
  SEGMENTATION_SETTINGS_STORE_NAME,
  (set, get) => ({
    maxLines: 1,
    charsPerLineOverrides: {},
    getMaxCharsPerLine: (language) => maxCharsPerLineFor(language, get().charsPerLineOverrides),
    setMaxLines: (n) => set({ maxLines: n }),
    setCharsPerLineOverride: (code, n) =>
      set((state) => ({ charsPerLineOverrides: { ...state.charsPerLineOverrides, [code]: n } })),
    resetCharsPerLineOverride: (code) =>
      set((state) => {
        if (!Object.prototype.hasOwnProperty.call(state.charsPerLineOverrides, code)) return {};
        const next = { ...state.charsPerLineOverrides };
        delete next[code];
        return { charsPerLineOverrides: next };
      }),
  }),
  {
    partialize: (state) => ({ maxLines: state.maxLines, charsPerLineOverrides: state.charsPerLineOverrides }),
  },
);

export function getMaxCharsPerLine(language: string): number {
  return useSegmentationSettingsStore.getState().getMaxCharsPerLine(language);
}

/** The engine configuration for a language, read from the settings at the moment of the call. */
export function buildSegmentationConfig(language: string): SegmentationConfigInput {
  const state = useSegmentationSettingsStore.getState();
  return {
    sourceLanguage: language,
    maxLines: state.maxLines,
    maxCharsPerLine: state.getMaxCharsPerLine(language),
  };
}
