import { afterEach, describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { defaultKeybindings, type Keybindings } from "@/services/shortcuts/actions";
import { useKeybindingsStore } from "@/services/shortcuts/keybindingsStore";
import { openEditor, stopEditors } from "@/test/testEditor";
import { HistoryButtons } from "./captions/HistoryButtons";
import { PlaybackToolbar } from "./preview/PlaybackToolbar";

describe("toolbar titles", () => {
  afterEach(() => {
    useKeybindingsStore.setState({ keybindings: defaultKeybindings(), isCustomized: false });
    stopEditors();
  });

  const withoutKeys = (map: Keybindings, ...keys: string[]) => Object.fromEntries(Object.entries(map).filter(([k]) => !keys.includes(k)));

  it.each<[string, Keybindings, string[]]>([
    [
      "the default keys",
      defaultKeybindings(),
      ["Undo (Ctrl+Z)", "Redo (Ctrl+Shift+Z)", "Jump backward 5 seconds (Shift+←)", "Play", "Jump forward 5 seconds (Shift+→)", "Subtitles: Both (C to toggle)", "Mute (M)", "Enter fullscreen"],
    ],
    [
      "keys the user bound instead",
      { ...withoutKeys(defaultKeybindings(), "ctrl+z", "shift+left", "m", "c"), "alt+u": "undo", "ctrl+left": "jump-backward", "/": "toggle-mute", v: "cycle-subtitle-display-mode" },
      ["Undo (Alt+U)", "Redo (Ctrl+Shift+Z)", "Jump backward 5 seconds (Ctrl+←)", "Play", "Jump forward 5 seconds (Shift+→)", "Subtitles: Both (V to toggle)", "Mute (/)", "Enter fullscreen"],
    ],
    [
      "bindings removed",
      withoutKeys(defaultKeybindings(), "ctrl+shift+z", "shift+right", "m", "c"),
      ["Undo (Ctrl+Z)", "Redo", "Jump backward 5 seconds (Shift+←)", "Play", "Jump forward 5 seconds", "Subtitles: Both", "Mute", "Enter fullscreen"],
    ],
  ])("show %s", async (_label, keybindings, expected) => {
    const { editor } = await openEditor();
    render(
      <>
        <HistoryButtons editor={editor} canUndo canRedo />
        <PlaybackToolbar editor={editor} fps={25} total={10} hasTranslationTrack={false} isFullscreen={false} onToggleFullscreen={() => {}} />
      </>,
    );
    act(() => useKeybindingsStore.setState({ keybindings }));
    const titles = [...document.querySelectorAll("button[title]")]
      .map((b) => b.getAttribute("title"))
      .filter((t) => t !== "Click to edit time");
    expect(titles).toEqual(expected);
  });
});
