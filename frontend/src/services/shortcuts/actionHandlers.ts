// What the editor's actions do. The editor page installs these while it shows a project.
import { editorActionBus, type EditorActionArgs, type EditorActionBus } from "@/lib/editorActionBus";
import type { PlaybackModeChange } from "@/core/PlaybackManager";
import type { TrackRecord } from "@/core/projectRecord";
import type { ElementRef } from "@/core/timelineCommands";
import { useSubtitleDisplayModeStore } from "@/stores/subtitleDisplayMode";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSnappingStore } from "@/stores/snappingStore";
import type { EditorAction } from "./actions";
import { isTextEntry } from "./keyHandler";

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

function secondsOf(args: EditorActionArgs, fallback: number): number {
  const s = args?.seconds;
  return typeof s === "number" && Number.isFinite(s) ? s : fallback;
}

function hasTranslationTrack(editor: ShortcutEditor): boolean {
  const project = editor.project.getActiveOrNull();
  if (!project) return false;
  const ids = useSubtitleJobStore.getState().getTranslationTrackIdsForProject(project.metadata.id);
  return editor.timeline.getTracks().some((t) => ids.has(t.id));
}

export function installEditorActionHandlers(
  editor: ShortcutEditor,
  bus: EditorActionBus = editorActionBus,
): () => void {
  const total = () => Math.max(0, editor.timeline.getTotalDuration() || 0);
  const now = () => editor.playback.getCurrentTime();
  const clamp = (t: number) => Math.max(0, Math.min(total(), t));
  const frame = () => 1 / Math.max(1, editor.project.getActiveOrNull()?.settings.fps ?? 30);
  const seek = (time: number) => editor.playback.seek({ time });

  const handlers: Record<EditorAction, (args: EditorActionArgs) => void> = {
    "toggle-play": () => editor.playback.toggle(),
    "stop-playback": () => {
      if (editor.playback.getIsPlaying()) editor.playback.pause();
      seek(0);
    },
    "toggle-mute": () => editor.playback.toggleMute(),
    "cycle-subtitle-display-mode": () => useSubtitleDisplayModeStore.getState().cycle(hasTranslationTrack(editor)),
    "seek-forward": (args) => seek(Math.min(total(), now() + secondsOf(args, 1))),
    "jump-forward": (args) => seek(Math.min(total(), now() + secondsOf(args, 5))),
    "seek-backward": (args) => seek(Math.max(0, now() - secondsOf(args, 1))),
    "jump-backward": (args) => seek(Math.max(0, now() - secondsOf(args, 5))),
    "frame-step-forward": () => seek(clamp(now() + frame())),
    "frame-step-backward": () => seek(clamp(now() - frame())),
    "goto-start": () => seek(0),
    "goto-end": () => seek(total()),
    "toggle-snapping": () => useSnappingStore.getState().toggleSnapping(),
    "select-all": () =>
      editor.selection.setSelectedElements({
        elements: editor.timeline
          .getTracks()
          .flatMap((t) => t.elements.map((e) => ({ trackId: t.id, elementId: e.id }))),
      }),
    "toggle-elements-muted-selected": () => {
      const elements = editor.selection.getSelectedElements();
      if (elements.length) editor.timeline.toggleElementsMuted({ elements });
    },
    "toggle-bookmark": () => editor.timeline.toggleBookmark({ time: now() }),
    undo: () => editor.command.undo(),
    redo: () => editor.command.redo(),
  };

  const off = Object.entries(handlers).map(([action, handler]) => bus.subscribe(action, (args) => handler(args)));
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
