// The editor's named actions: what a key or a toolbar button can ask the editor to do.

export type EditorAction =
  | "toggle-play"
  | "stop-playback"
  | "toggle-mute"
  | "cycle-subtitle-display-mode"
  | "seek-forward"
  | "seek-backward"
  | "frame-step-forward"
  | "frame-step-backward"
  | "jump-forward"
  | "jump-backward"
  | "goto-start"
  | "goto-end"
  | "toggle-snapping"
  | "select-all"
  | "toggle-elements-muted-selected"
  | "toggle-bookmark"
  | "undo"
  | "redo";

export type ActionCategory = "playback" | "navigation" | "editing" | "selection" | "timeline" | "history";

export interface ActionInfo {
  action: EditorAction;
  description: string;
  category: ActionCategory;
  defaultKeys: readonly string[];
  /** Whether the action takes {seconds}. */
  takesSeconds?: boolean;
}

export const ACTIONS: readonly ActionInfo[] = Object.freeze([
  { action: "toggle-play", description: "Play/Pause", category: "playback", defaultKeys: ["space", "k"] },
  { action: "stop-playback", description: "Stop playback", category: "playback", defaultKeys: [] },
  { action: "toggle-mute", description: "Mute/unmute audio", category: "playback", defaultKeys: ["m"] },
  {
    action: "cycle-subtitle-display-mode",
    description: "Cycle subtitle display (Original / Translation / Both)",
    category: "playback",
    defaultKeys: ["c"],
  },
  { action: "seek-forward", description: "Seek forward 1 second", category: "playback", defaultKeys: ["l"], takesSeconds: true },
  { action: "seek-backward", description: "Seek backward 1 second", category: "playback", defaultKeys: ["j"], takesSeconds: true },
  { action: "frame-step-forward", description: "Frame step forward", category: "navigation", defaultKeys: ["right"] },
  { action: "frame-step-backward", description: "Frame step backward", category: "navigation", defaultKeys: ["left"] },
  { action: "jump-forward", description: "Jump forward 5 seconds", category: "navigation", defaultKeys: ["shift+right"], takesSeconds: true },
  { action: "jump-backward", description: "Jump backward 5 seconds", category: "navigation", defaultKeys: ["shift+left"], takesSeconds: true },
  { action: "goto-start", description: "Go to timeline start", category: "navigation", defaultKeys: ["home", "enter"] },
  { action: "goto-end", description: "Go to timeline end", category: "navigation", defaultKeys: ["end"] },
  { action: "toggle-snapping", description: "Toggle snapping", category: "editing", defaultKeys: ["n"] },
  { action: "select-all", description: "Select all elements", category: "selection", defaultKeys: [] },
  {
    action: "toggle-elements-muted-selected",
    description: "Mute/unmute selected elements",
    category: "selection",
    defaultKeys: [],
  },
  { action: "toggle-bookmark", description: "Toggle bookmark at playhead", category: "timeline", defaultKeys: [] },
  { action: "undo", description: "Undo", category: "history", defaultKeys: ["ctrl+z"] },
  { action: "redo", description: "Redo", category: "history", defaultKeys: ["ctrl+shift+z"] },
] satisfies ActionInfo[]);

const BY_ACTION = new Map(ACTIONS.map((a) => [a.action, a]));

export function isEditorAction(value: unknown): value is EditorAction {
  return typeof value === "string" && BY_ACTION.has(value as EditorAction);
}

export function actionInfo(action: EditorAction): ActionInfo {
  return BY_ACTION.get(action)!;
}

export type Keybindings = Record<string, EditorAction>;

/** The default map: every default key of the table (16 entries). */
export function defaultKeybindings(): Keybindings {
  const map: Keybindings = {};
  for (const info of ACTIONS) for (const key of info.defaultKeys) map[key] = info.action;
  return map;
}

/** The seconds a key press passes along with its action. */
export function keypressArgs(action: EditorAction): { seconds: number } | undefined {
  if (action === "seek-forward" || action === "seek-backward") return { seconds: 1 };
  if (action === "jump-forward" || action === "jump-backward") return { seconds: 5 };
  return undefined;
}
