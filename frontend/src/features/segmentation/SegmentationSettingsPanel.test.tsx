import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { installFakeNative } from "@/test/fakeNative";

async function renderPanel() {
  vi.resetModules();
  const stored = new Map<string, string>();
  const fake = installFakeNative();
  fake.answer("get_preference", () => null);
  fake.answer("set_preference", ({ key, value }) => {
    stored.set(key as string, value as string);
    return null;
  });
  const settings = await import("@/core/segmentationSettings");
  const { SegmentationSettingsPanel } = await import("./SegmentationSettingsPanel");
  await act(() => new Promise((r) => setTimeout(r, 0)));
  render(<SegmentationSettingsPanel />);
  const store = settings.useSegmentationSettingsStore;
  return {
    store,
    stored: () => JSON.parse(stored.get("tessaline:subtitle-segmentation") ?? "null"),
    setOverride: vi.spyOn(store.getState(), "setCharsPerLineOverride"),
  };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

beforeEach(() => {
  localStorage.clear();
});

describe("SegmentationSettingsPanel", () => {
  it("shows the sections, the note and one row per language with its default", async () => {
    await renderPanel();
    expect(screen.getByText("Lines")).toBeTruthy();
    expect(screen.getByText("Characters")).toBeTruthy();
    expect(screen.getByText("Configure max characters per line for each language. Applies to all new projects.")).toBeTruthy();
    expect(field("Max lines per cue").value).toBe("1");
    expect(field("Japanese").value).toBe("25");
    expect(field("Thai").value).toBe("38");
    expect(screen.getAllByText(/^default: \d+$/)).toHaveLength(21);
    const names = screen.getAllByRole("spinbutton").slice(1).map((el) => el.id.replace("chars-per-line-", ""));
    expect(names.slice(0, 4)).toEqual(["ar", "my", "zh", "en"]); // Arabic, Burmese, Chinese, English
  });

  it.each([
    ["3", 2],
    ["0", 1],
    ["2", 2],
    ["-4", 1],
  ])("lines: typing %s stores %i", async (text, stored) => {
    const { store } = await renderPanel();
    fireEvent.change(field("Max lines per cue"), { target: { value: text } });
    expect(store.getState().maxLines).toBe(stored);
    expect(field("Max lines per cue").value).toBe(String(stored));
  });

  it("lines: a text that is not a number is ignored", async () => {
    const { store } = await renderPanel();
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
    const { store, setOverride } = await renderPanel();
    const input = field("English");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: typed } });
    expect(store.getState().charsPerLineOverrides).toEqual({});
    fireEvent.blur(input);
    expect(input.value).toBe(shown);
    expect(store.getState().charsPerLineOverrides.en).toBe(override);
    expect(setOverride).toHaveBeenCalledTimes(override === undefined ? 0 : 1);
  });

  it("characters: Enter commits and leaves the field; the value is persisted", async () => {
    const { stored } = await renderPanel();
    const input = field("Japanese");
    input.focus();
    fireEvent.change(input, { target: { value: "30" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(document.activeElement).not.toBe(input);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(stored()).toEqual({ state: { maxLines: 1, charsPerLineOverrides: { ja: 30 } }, version: 0 });
  });

  it("characters: an outside change does not overwrite what is being typed, and shows after leaving untouched", async () => {
    const { store } = await renderPanel();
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
