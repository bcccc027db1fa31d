// The user's key bindings, kept in the preferences as "tessaline:tessaline-keybindings".
import { createPersistedStore } from "@/stores/createPersistedStore";
import { defaultKeybindings, isEditorAction, type EditorAction, type Keybindings } from "./actions";
import { getKeybindingString, shortcutText } from "./keyString";

export const KEYBINDINGS_STORE_NAME = "tessaline-keybindings";
export const KEYBINDINGS_VERSION = 6;

export interface KeybindingConflict {
  key: string;
  existingAction: EditorAction;
  newAction: EditorAction;
}

export interface KeybindingsState {
  keybindings: Keybindings;
  isCustomized: boolean;
  keybindingsEnabled: boolean;
  isRecording: boolean;
  updateKeybinding: (key: string, action: EditorAction) => void;
  removeKeybinding: (key: string) => void;
  resetToDefaults: () => void;
  enableKeybindings: () => void;
  disableKeybindings: () => void;
  importKeybindings: (map: Keybindings) => void;
  exportKeybindings: () => Keybindings;
  validateKeybinding: (key: string, action: EditorAction) => KeybindingConflict | null;
  setIsRecording: (value: boolean) => void;
  getKeybindingsForAction: (action: EditorAction) => string[];
  getKeybindingString: (event: KeyboardEvent) => string | null;
}

type PersistedKeybindings = Pick<KeybindingsState, "keybindings" | "isCustomized">;

const asMap = (value: unknown): Record<string, unknown> =>
  value && typeof value === "object" && !Array.isArray(value) ? { ...(value as Record<string, unknown>) } : {};

/** The step registered for a version; versions without one are only raised. */
const STEPS: Readonly<Record<number, (map: Record<string, unknown>) => Record<string, unknown>>> = {
  2: (map) => map,
  3: (map) => Object.fromEntries(Object.entries(map).filter(([, action]) => isEditorAction(action))),
  4: (map) => Object.fromEntries(Object.entries(map).filter(([, action]) => action !== "select-all")),
  5: (map) => {
    const next = { ...map };
    if (next["ctrl+y"] === "redo") delete next["ctrl+y"];
    return next;
  },
};

/** A stored state of another version, brought up to the current one. */
export function migrateKeybindings(persisted: unknown, version: number): PersistedKeybindings {
  const state = asMap(persisted);
  let map = asMap(state.keybindings);
  const from = Number.isFinite(version) ? Math.max(0, Math.floor(version)) : 0;
  for (let v = from; v < KEYBINDINGS_VERSION; v++) map = STEPS[v]?.(map) ?? map;
  // Whatever still names no action can never run.
  const keybindings = Object.fromEntries(Object.entries(map).filter(([, a]) => isEditorAction(a))) as Keybindings;
  return { keybindings, isCustomized: state.isCustomized === true };
}

export function createKeybindingsStore() {
  return createPersistedStore<KeybindingsState, PersistedKeybindings>(
    KEYBINDINGS_STORE_NAME,
    (set, get) => ({
      keybindings: defaultKeybindings(),
      isCustomized: false,
      keybindingsEnabled: true,
      isRecording: false,
      updateKeybinding: (key, action) =>
        set((s) => ({ keybindings: { ...s.keybindings, [key]: action }, isCustomized: true })),
      removeKeybinding: (key) =>
        set((s) => {
          const next = { ...s.keybindings };
          delete next[key];
          return { keybindings: next, isCustomized: true };
        }),
      resetToDefaults: () => set({ keybindings: defaultKeybindings(), isCustomized: false }),
      enableKeybindings: () => set({ keybindingsEnabled: true }),
      disableKeybindings: () => set({ keybindingsEnabled: false }),
      importKeybindings: (map) => {
        for (const key of Object.keys(map)) {
          if (!key) throw new Error(`Invalid key format: ${key}`);
        }
        set({ keybindings: { ...map }, isCustomized: true });
      },
      exportKeybindings: () => ({ ...get().keybindings }),
      validateKeybinding: (key, action) => {
        const existing = get().keybindings[key];
        return existing && existing !== action ? { key, existingAction: existing, newAction: action } : null;
      },
      setIsRecording: (value) => set({ isRecording: value }),
      getKeybindingsForAction: (action) =>
        Object.entries(get().keybindings)
          .filter(([, a]) => a === action)
          .map(([key]) => key),
      getKeybindingString: (event) => getKeybindingString(event),
    }),
    {
      version: KEYBINDINGS_VERSION,
      partialize: (s) => ({ keybindings: s.keybindings, isCustomized: s.isCustomized }),
      migrate: migrateKeybindings,
    },
  );
}

export const useKeybindingsStore = createKeybindingsStore();

/** The first key bound to an action, if any. */
function boundKey(keybindings: Keybindings, action: EditorAction): string | undefined {
  return Object.keys(keybindings).find((key) => keybindings[key] === action);
}

/** The key the user has bound to an action (the first, when several are). */
export function useBoundKey(action: EditorAction): string | undefined {
  return useKeybindingsStore((s) => boundKey(s.keybindings, action));
}

/** The user's key for an action as a title shows it ("Ctrl+Z"), or null when none is bound. */
export function useShortcutText(action: EditorAction): string | null {
  const key = useBoundKey(action);
  return key === undefined ? null : shortcutText(key);
}

/** A button's title with its key in parentheses: "Undo (Ctrl+Z)", or "Undo" without a key. */
export const withShortcut = (title: string, shortcut: string | null) => (shortcut ? `${title} (${shortcut})` : title);
