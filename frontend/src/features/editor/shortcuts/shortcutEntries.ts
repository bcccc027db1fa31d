import { ACTIONS, type ActionCategory, type EditorAction, type Keybindings } from "@/services/shortcuts/actions";

export interface ShortcutEntry {
  action: EditorAction;
  description: string;
  category: ActionCategory;
  keys: string[];
}

/** The dialog's entries: bound actions except select-all, by category, then description. */
export function shortcutEntries(keybindings: Keybindings): ShortcutEntry[] {
  const entries: ShortcutEntry[] = [];
  for (const info of ACTIONS) {
    if (info.action === "select-all") continue;
    const keys = Object.keys(keybindings).filter((k) => keybindings[k] === info.action);
    if (keys.length === 0) continue;
    entries.push({ action: info.action, description: info.description, category: info.category, keys });
  }
  const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return entries.sort((a, b) => cmp(a.category, b.category) || cmp(a.description, b.description));
}

export const conflictMessage = (key: string, existingAction: string) => `Key "${key}" is already bound to "${existingAction}"`;
