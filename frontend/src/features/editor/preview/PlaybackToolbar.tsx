// The preview's toolbar: progress slider, time codes, jumps, play, subtitle display
// mode, mute and fullscreen. Buttons dispatch the editor's actions.
import { useEffect, useRef } from "react";
import { Captions, Maximize, Minimize, Pause, Play, SkipBack, SkipForward, Volume2, VolumeX } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { clampSnapTime, formatTimeCode } from "@/core/timeCode";
import { cn } from "@/lib/cn";
import { editorActionBus, type EditorActionBus } from "@/lib/editorActionBus";
import { useShortcutText, withShortcut } from "@/services/shortcuts/keybindingsStore";
import { SUBTITLE_DISPLAY_MODE_LABELS, useSubtitleDisplayModeStore } from "@/stores/subtitleDisplayMode";
import { TimeCodeField } from "./TimeCodeField";
import { useNotifierValue } from "../useNotifierValue";

export function PlaybackProgressSlider({ editor, total, fps }: { editor: EditorCore; total: number; fps: number }) {
  const playback = editor.playback;
  const current = useNotifierValue(playback, () => playback.getCurrentTime());
  const scrub = useRef<{ wasPlaying: boolean } | null>(null);
  const snapFps = fps > 0 ? fps : 1;
  // Leaving the panel during a scrub stops it.
  useEffect(
    () => () => {
      if (scrub.current) {
        scrub.current = null;
        playback.setScrubbing({ isScrubbing: false });
      }
    },
    [playback],
  );
  const snap = (raw: number) => clampSnapTime({ rawTime: Number.isFinite(raw) ? raw : 0, duration: total, fps: snapFps });

  const start = () => {
    if (scrub.current) return;
    scrub.current = { wasPlaying: playback.getIsPlaying() };
    playback.setScrubbing({ isScrubbing: true });
    if (scrub.current.wasPlaying) playback.pause();
  };
  const commit = (raw: number | null) => {
    const started = scrub.current;
    scrub.current = null;
    if (total <= 0) {
      playback.setScrubbing({ isScrubbing: false });
      return;
    }
    const time = raw === null ? playback.getCurrentTime() : snap(raw);
    playback.seek({ time });
    editor.project.setTimelineViewState({ viewState: { ...editor.project.getTimelineViewState(), playheadTime: time } });
    playback.setScrubbing({ isScrubbing: false });
    if (started?.wasPlaying && time < total) playback.play();
  };

  return (
    <input
      type="range"
      aria-label="Playback progress"
      className="h-1.5 w-full cursor-pointer accent-primary disabled:cursor-default"
      min={0}
      max={Math.max(total, 1)}
      step={1 / Math.max(1, fps)}
      value={total > 0 ? Math.min(total, current) : 0}
      disabled={total <= 0}
      onPointerDown={start}
      onKeyDown={(e) => {
        if (e.key.startsWith("Arrow") || e.key === "Home" || e.key === "End" || e.key.startsWith("Page")) start();
      }}
      onChange={(e) => {
        if (!scrub.current) start();
        if (total > 0) playback.seek({ time: snap(Number(e.target.value)) });
      }}
      onPointerUp={(e) => commit(Number((e.target as HTMLInputElement).value))}
      onKeyUp={(e) => {
        if (scrub.current) commit(Number((e.target as HTMLInputElement).value));
      }}
      onBlur={() => {
        if (scrub.current) commit(null);
      }}
    />
  );
}

function CurrentTime({ editor, fps, total }: { editor: EditorCore; fps: number; total: number }) {
  const playback = editor.playback;
  const playing = useNotifierValue(playback, () => playback.getIsPlaying());
  const current = useNotifierValue(playback, () => playback.getCurrentTime());
  const timeFps = fps > 0 ? fps : 30;
  return (
    <div className="flex items-center gap-1 text-xs text-muted-foreground">
      {playing ? (
        <span data-testid="current-time" className="px-1 font-mono tabular-nums text-foreground">
          {formatTimeCode({ timeInSeconds: current, format: "HH:MM:SS:FF", fps: timeFps })}
        </span>
      ) : (
        <TimeCodeField
          time={current}
          fps={timeFps}
          total={total}
          className="text-foreground"
          onCommit={(time) => playback.seek({ time })}
        />
      )}
      <span>/</span>
      <span data-testid="total-time" className="font-mono tabular-nums">
        {formatTimeCode({ timeInSeconds: total, format: "HH:MM:SS:FF", fps: timeFps })}
      </span>
    </div>
  );
}

function ToolButton({
  title,
  pressed,
  onClick,
  children,
  className,
}: {
  title: string;
  pressed?: boolean;
  onClick: () => void;
  children: React.ReactNode;
  className?: string;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={pressed}
      onClick={onClick}
      className={cn(
        "inline-flex size-8 items-center justify-center rounded-md text-foreground hover:bg-muted focus-visible:outline-2 focus-visible:outline-primary",
        className,
      )}
    >
      {children}
    </button>
  );
}

export function PlaybackToolbar({
  editor,
  fps,
  total,
  hasTranslationTrack,
  isFullscreen,
  onToggleFullscreen,
  bus = editorActionBus,
}: {
  editor: EditorCore;
  fps: number;
  total: number;
  hasTranslationTrack: boolean;
  isFullscreen: boolean;
  onToggleFullscreen: () => void;
  bus?: EditorActionBus;
}) {
  const playback = editor.playback;
  const playing = useNotifierValue(playback, () => playback.getIsPlaying());
  const muted = useNotifierValue(playback, () => playback.isMuted());
  const mode = useSubtitleDisplayModeStore((s) => s.mode);
  const modeKey = useShortcutText("cycle-subtitle-display-mode");
  const modeTitle = `Subtitles: ${SUBTITLE_DISPLAY_MODE_LABELS[mode]}${modeKey ? ` (${modeKey} ${hasTranslationTrack ? "to cycle" : "to toggle"})` : ""}`;
  const jumpBackKey = useShortcutText("jump-backward");
  const jumpForwardKey = useShortcutText("jump-forward");
  const muteKey = useShortcutText("toggle-mute");
  const dispatch = (action: string, args?: Record<string, unknown>) => bus.dispatch(action, args, "toolbar");

  return (
    <div className="flex flex-col gap-1 border-t border-border px-3 py-2" data-testid="playback-toolbar">
      <PlaybackProgressSlider editor={editor} total={total} fps={fps} />
      <div className="flex items-center gap-2">
        <CurrentTime editor={editor} fps={fps} total={total} />
        <div className="flex flex-1 items-center justify-center gap-1">
          <ToolButton title={withShortcut("Jump backward 5 seconds", jumpBackKey)} onClick={() => dispatch("jump-backward", { seconds: 5 })}>
            <SkipBack className="size-4" />
          </ToolButton>
          <ToolButton title={playing ? "Pause" : "Play"} onClick={() => dispatch("toggle-play")}>
            {playing ? <Pause className="size-4" /> : <Play className="size-4" />}
          </ToolButton>
          <ToolButton title={withShortcut("Jump forward 5 seconds", jumpForwardKey)} onClick={() => dispatch("jump-forward", { seconds: 5 })}>
            <SkipForward className="size-4" />
          </ToolButton>
        </div>
        <ToolButton
          title={modeTitle}
          pressed={mode !== "both"}
          onClick={() => dispatch("cycle-subtitle-display-mode")}
          className={cn(mode === "hidden" && "opacity-40", (mode === "original" || mode === "translation") && "bg-primary/15 text-primary")}
        >
          <Captions className="size-4" />
        </ToolButton>
        <ToolButton title={withShortcut(muted ? "Unmute" : "Mute", muteKey)} pressed={muted} onClick={() => dispatch("toggle-mute")}>
          {muted ? <VolumeX className="size-4" /> : <Volume2 className="size-4" />}
        </ToolButton>
        <ToolButton title={isFullscreen ? "Exit fullscreen" : "Enter fullscreen"} onClick={onToggleFullscreen}>
          {isFullscreen ? <Minimize className="size-4" /> : <Maximize className="size-4" />}
        </ToolButton>
      </div>
    </div>
  );
}
