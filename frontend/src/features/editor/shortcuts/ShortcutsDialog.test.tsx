import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { toast } from "sonner";
import { defaultKeybindings } from "@/services/shortcuts/actions";
import { useKeybindingsStore } from "@/services/shortcuts/keybindingsStore";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { conflictMessage, shortcutEntries } from "./shortcutEntries";

describe("shortcut entries", () => {
  it("lists bound actions by category, then description, without select-all", () => {
    const entries = shortcutEntries({ ...defaultKeybindings(), a: "select-all", b: "toggle-bookmark" });
    expect(entries.map((e) => `${e.category}/${e.description}`)).toEqual([
      "editing/Toggle snapping",
      "history/Redo",
      "history/Undo",
      "navigation/Frame step backward",
      "navigation/Frame step forward",
      "navigation/Go to timeline end",
      "navigation/Go to timeline start",
      "navigation/Jump backward 5 seconds",
      "navigation/Jump forward 5 seconds",
      "playback/Cycle subtitle display (Original / Translation / Both)",
      "playback/Mute/unmute audio",
      "playback/Play/Pause",
      "playback/Seek backward 1 second",
      "playback/Seek forward 1 second",
      "timeline/Toggle bookmark at playhead",
    ]);
  });

  it("names both sides of a conflict", () => {
    expect(conflictMessage("k", "toggle-play")).toBe('Key "k" is already bound to "toggle-play"');
  });
});

describe("shortcuts dialog", () => {
  beforeEach(() => {
    useKeybindingsStore.setState({ keybindings: defaultKeybindings(), isCustomized: false, isRecording: false });
  });

  const row = (action: string) => document.querySelector(`[data-action="${action}"]`) as HTMLElement;

  it("shows key caps, records a new key and refuses a bound one", async () => {
    const error = vi.spyOn(toast, "error").mockImplementation(() => "");
    render(<ShortcutsDialog open onOpenChange={() => {}} />);
    expect(within(row("redo")).getAllByRole("button")[0]!.textContent).toBe("CtrlShiftz");
    expect(within(row("goto-start")).getByText("or")).toBeInTheDocument();

    fireEvent.click(within(row("undo")).getByTitle("Click to edit shortcut"));
    expect(useKeybindingsStore.getState().isRecording).toBe(true);
    fireEvent.keyDown(window, { key: "k", code: "KeyK" });
    expect(error).toHaveBeenCalledWith('Key "k" is already bound to "toggle-play"');
    expect(useKeybindingsStore.getState().isRecording).toBe(false);
    expect(useKeybindingsStore.getState().keybindings).toEqual(defaultKeybindings());

    fireEvent.click(within(row("undo")).getByTitle("Click to edit shortcut"));
    fireEvent.keyDown(window, { key: "u", code: "KeyU", ctrlKey: true });
    const map = useKeybindingsStore.getState().keybindings;
    expect(map["ctrl+u"]).toBe("undo");
    expect(map["ctrl+z"]).toBeUndefined();
    expect(useKeybindingsStore.getState().isCustomized).toBe(true);

    fireEvent.click(screen.getByText("Reset to default"));
    expect(Object.keys(useKeybindingsStore.getState().keybindings)).toHaveLength(16);
    expect(useKeybindingsStore.getState().isCustomized).toBe(false);
  });
});
