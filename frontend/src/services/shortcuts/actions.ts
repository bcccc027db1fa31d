// The editor's named actions, each in one place: its description and category (the
// shortcuts dialog lists them), its default keys, what a key press passes along and
// what it does. Keys, toolbar buttons and menus dispatch these names on the editor
// action bus; the editor page installs the handlers while it shows a project.
import { editorActionBus, type EditorActionArgs, type EditorActionBus } from "@/lib/editorActionBus";
import type { PlaybackModeChange } from "@/core/PlaybackManager";
import type { TrackRecord } from "@/core/projectRecord";
import type { ElementRef } from "@/core/timelineCommands";
import { useSubtitleDisplayModeStore } from "@/stores/subtitleDisplayMode";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSnappingStore } from "@/stores/snappingStore";
import { isTextEntry } from "./focusedControl";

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

/** The part of the editor core that the actions use. */
export interface ShortcutEditor {
  playback: {
    toggle(): void;
    pause(): void;
    seek(a: { time: number }): void;
    toggleMute(): void;
    getCurrentTime(): number;
    getIsPlaying(): boolean;
    onModeChange(listener: (change: PlaybackModeChange) => void): () => void;
  };
  timeline: {
    getTracks(): TrackRecord[];
    getTotalDuration(): number;
    toggleElementsMuted(a: { elements: ElementRef[] }): void;
    toggleBookmark(a: { time: number }): void;
  };
  selection: {
    setSelectedElements(a: { elements: ElementRef[] }): void;
    clearSelection(): void;
    getSelectedElements(): ElementRef[];
  };
  command: { undo(): void; redo(): void };
  project: { getActiveOrNull(): { metadata: { id: string }; settings: { fps: number } } | null };
}

export interface ActionInfo {
  action: EditorAction;
  description: string;
  category: ActionCategory;
  defaultKeys: readonly string[];
  /** The {seconds} a key press passes along; also how far the action moves when given none. */
  keypressArgs?: { readonly seconds: number };
  perform: (editor: ShortcutEditor, args: EditorActionArgs) => void;
}

const SEEK = Object.freeze({ seconds: 1 });
const JUMP = Object.freeze({ seconds: 5 });

const total = (editor: ShortcutEditor) => Math.max(0, editor.timeline.getTotalDuration() || 0);
const now = (editor: ShortcutEditor) => editor.playback.getCurrentTime();
const seek = (editor: ShortcutEditor, time: number) => editor.playback.seek({ time });
const clamp = (editor: ShortcutEditor, time: number) => Math.max(0, Math.min(total(editor), time));
const frame = (editor: ShortcutEditor) => 1 / Math.max(1, editor.project.getActiveOrNull()?.settings.fps ?? 30);

function secondsOf(args: EditorActionArgs, fallback: { seconds: number }): number {
  const s = args?.seconds;
  return typeof s === "number" && Number.isFinite(s) ? s : fallback.seconds;
}

function hasTranslationTrack(editor: ShortcutEditor): boolean {
  const project = editor.project.getActiveOrNull();
  if (!project) return false;
  const ids = useSubtitleJobStore.getState().getTranslationTrackIdsForProject(project.metadata.id);
  return editor.timeline.getTracks().some((t) => ids.has(t.id));
}

export const ACTIONS: readonly ActionInfo[] = Object.freeze([
  {
    action: "toggle-play",
    description: "Play/Pause",
    category: "playback",
    defaultKeys: ["space", "k"],
    perform: (editor) => editor.playback.toggle(),
  },
  {
    action: "stop-playback",
    description: "Stop playback",
    category: "playback",
    defaultKeys: [],
    perform: (editor) => {
      if (editor.playback.getIsPlaying()) editor.playback.pause();
      seek(editor, 0);
    },
  },
  {
    action: "toggle-mute",
    description: "Mute/unmute audio",
    category: "playback",
    defaultKeys: ["m"],
    perform: (editor) => editor.playback.toggleMute(),
  },
  {
    action: "cycle-subtitle-display-mode",
    description: "Cycle subtitle display (Original / Translation / Both)",
    category: "playback",
    defaultKeys: ["c"],
    perform: (editor) => useSubtitleDisplayModeStore.getState().cycle(hasTranslationTrack(editor)),
  },
  {
    action: "seek-forward",
    description: "Seek forward 1 second",
    category: "playback",
    defaultKeys: ["l"],
    keypressArgs: SEEK,
    perform: (editor, args) => seek(editor, Math.min(total(editor), now(editor) + secondsOf(args, SEEK))),
  },
  {
    action: "seek-backward",
    description: "Seek backward 1 second",
    category: "playback",
    defaultKeys: ["j"],
    keypressArgs: SEEK,
    perform: (editor, args) => seek(editor, Math.max(0, now(editor) - secondsOf(args, SEEK))),
  },
  {
    action: "frame-step-forward",
    description: "Frame step forward",
    category: "navigation",
    defaultKeys: ["right"],
    perform: (editor) => seek(editor, clamp(editor, now(editor) + frame(editor))),
  },
  {
    action: "frame-step-backward",
    description: "Frame step backward",
    category: "navigation",
    defaultKeys: ["left"],
    perform: (editor) => seek(editor, clamp(editor, now(editor) - frame(editor))),
  },
  {
    action: "jump-forward",
    description: "Jump forward 5 seconds",
    category: "navigation",
    defaultKeys: ["shift+right"],
    keypressArgs: JUMP,
    perform: (editor, args) => seek(editor, Math.min(total(editor), now(editor) + secondsOf(args, JUMP))),
  },
  {
    action: "jump-backward",
    description: "Jump backward 5 seconds",
    category: "navigation",
    defaultKeys: ["shift+left"],
    keypressArgs: JUMP,
    perform: (editor, args) => seek(editor, Math.max(0, now(editor) - secondsOf(args, JUMP))),
  },
  {
    action: "goto-start",
    description: "Go to timeline start",
    category: "navigation",
    defaultKeys: ["home", "enter"],
    perform: (editor) => seek(editor, 0),
  },
  {
    action: "goto-end",
    description: "Go to timeline end",
    category: "navigation",
    defaultKeys: ["end"],
    perform: (editor) => seek(editor, total(editor)),
  },
  {
    action: "toggle-snapping",
    description: "Toggle snapping",
    category: "editing",
    defaultKeys: ["n"],
    perform: () => useSnappingStore.getState().toggleSnapping(),
  },
  {
    action: "select-all",
    description: "Select all elements",
    category: "selection",
    defaultKeys: [],
    perform: (editor) =>
      editor.selection.setSelectedElements({
        elements: editor.timeline
          .getTracks()
          .flatMap((t) => t.elements.map((e) => ({ trackId: t.id, elementId: e.id }))),
      }),
  },
  {
    action: "toggle-elements-muted-selected",
    description: "Mute/unmute selected elements",
    category: "selection",
    defaultKeys: [],
    perform: (editor) => {
      const elements = editor.selection.getSelectedElements();
      if (elements.length) editor.timeline.toggleElementsMuted({ elements });
    },
  },
  {
    action: "toggle-bookmark",
    description: "Toggle bookmark at playhead",
    category: "timeline",
    defaultKeys: [],
    perform: (editor) => editor.timeline.toggleBookmark({ time: now(editor) }),
  },
  { action: "undo", description: "Undo", category: "history", defaultKeys: ["ctrl+z"], perform: (editor) => editor.command.undo() },
  {
    action: "redo",
    description: "Redo",
    category: "history",
    defaultKeys: ["ctrl+shift+z"],
    perform: (editor) => editor.command.redo(),
  },
] satisfies ActionInfo[]);

const BY_ACTION = new Map(ACTIONS.map((a) => [a.action, a]));

export function isEditorAction(value: unknown): value is EditorAction {
  return typeof value === "string" && BY_ACTION.has(value as EditorAction);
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
  const args = BY_ACTION.get(action)?.keypressArgs;
  return args ? { ...args } : undefined;
}

/** Subscribes every action's handler on the bus; the returned function removes them again. */
export function installEditorActionHandlers(
  editor: ShortcutEditor,
  bus: EditorActionBus = editorActionBus,
): () => void {
  const off = ACTIONS.map((info) => bus.subscribe(info.action, (args) => info.perform(editor, args)));
  // Starting playback clears the selection and takes focus off buttons and the like.
  off.push(
    editor.playback.onModeChange(({ previous, current }) => {
      if (current !== "playing" || previous === "playing") return;
      editor.selection.clearSelection();
      const active = document.activeElement;
      if (active instanceof HTMLElement && active !== document.body && !isTextEntry(active)) active.blur();
    }),
  );
  return () => {
    for (const f of off) f();
  };
}
