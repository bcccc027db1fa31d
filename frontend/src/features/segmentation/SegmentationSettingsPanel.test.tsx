import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { SegmentationSettingsPanel } from "./SegmentationSettingsPanel";

// What reaches the preferences is checked in the page test; here the store is the boundary.
function renderPanel() {
  const store = useSegmentationSettingsStore;
  render(<SegmentationSettingsPanel />);
  return { store, setOverride: vi.spyOn(store.getState(), "setCharsPerLineOverride") };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

const { setCharsPerLineOverride } = useSegmentationSettingsStore.getState();

beforeEach(() => {
  // Spies live on the state object, which later states copy: put the real operation back.
  useSegmentationSettingsStore.setState({ maxLines: 1, charsPerLineOverrides: {}, setCharsPerLineOverride });
});

// The first render pays for warming up React and the DOM, which is slow on a busy machine.
describe("SegmentationSettingsPanel", { timeout: 15_000 }, () => {
  it("shows the sections, the note and one row per language with its default", () => {
    renderPanel();
    expect(screen.getByText("Lines")).toBeTruthy();
    expect(screen.getByText("Characters")).toBeTruthy();
    expect(screen.getByText("Configure max characters per line for each language. Applies to all new projects.")).toBeTruthy();
    expect(field("Max lines per cue").value).toBe("1");
    expect(field("Japanese").value).toBe("25");
    expect(field("Thai").value).toBe("38");
    expect(screen.getAllByText(/^default: \d+$/)).toHaveLength(21);
    const names = [...document.querySelectorAll("input[id^=chars-per-line-]")].map((el) => el.id.replace("chars-per-line-", ""));
    expect(names.slice(0, 4)).toEqual(["ar", "my", "zh", "en"]); // Arabic, Burmese, Chinese, English
  });

  it.each([
    ["3", 2],
    ["0", 1],
    ["2", 2],
    ["-4", 1],
  ])("lines: typing %s stores %i", async (text, stored) => {
    const { store } = renderPanel();
    fireEvent.change(field("Max lines per cue"), { target: { value: text } });
    expect(store.getState().maxLines).toBe(stored);
    expect(field("Max lines per cue").value).toBe(String(stored));
  });

  it("lines: a text that is not a number is ignored", () => {
    const { store } = renderPanel();
    store.getState().setMaxLines(2);
    fireEvent.change(field("Max lines per cue"), { target: { value: "" } });
    expect(store.getState().maxLines).toBe(2);
  });

  it.each([
    { typed: "100", shown: "80", override: 80 },
    { typed: "5", shown: "10", override: 10 },
    { typed: "33", shown: "33", override: 33 },
    { typed: "", shown: "42", override: undefined },
    { typed: "42", shown: "42", override: undefined },
  ])("characters: $typed on leaving shows $shown and stores $override", async ({ typed, shown, override }) => {
    const { store, setOverride } = renderPanel();
    const input = field("English");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: typed } });
    expect(store.getState().charsPerLineOverrides).toEqual({});
    fireEvent.blur(input);
    expect(input.value).toBe(shown);
    expect(store.getState().charsPerLineOverrides.en).toBe(override);
    expect(setOverride).toHaveBeenCalledTimes(override === undefined ? 0 : 1);
  });

  it("characters: Enter commits and leaves the field", () => {
    const { store } = renderPanel();
    const input = field("Japanese");
    input.focus();
    fireEvent.change(input, { target: { value: "30" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(document.activeElement).not.toBe(input);
    expect(store.getState().charsPerLineOverrides).toEqual({ ja: 30 });
  });

  it("characters: an outside change does not overwrite what is being typed, and shows after leaving untouched", () => {
    const { store } = renderPanel();
    const input = field("Korean");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "2" } });
    act(() => store.getState().setCharsPerLineOverride("ko", 50));
    expect(input.value).toBe("2");
    fireEvent.change(input, { target: { value: "20" } });
    fireEvent.blur(input);
    expect(store.getState().charsPerLineOverrides.ko).toBe(20);

    act(() => store.getState().setCharsPerLineOverride("ko", 60));
    expect(input.value).toBe("60");
  });
});
