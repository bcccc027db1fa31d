import { describe, expect, it, vi } from "vitest";
import { installFakeNative } from "@/test/fakeNative";
import {
  LANGUAGE_TABLE,
  SETTINGS_LANGUAGES,
  SOURCE_LANGUAGES,
  TRANSLATION_TARGET_LANGUAGES,
  normalizeLanguageCode,
} from "./languages";
import { maxCharsPerLineFor } from "./segmentationSettings";

describe("normalizeLanguageCode", () => {
  it.each([
    ["en", "en"],
    ["EN", "en"],
    ["en-GB", "en"],
    ["en_US", "en"],
    ["eng", "en"],
    ["cmn-Hans", "zh"],
    ["cmn", "zh"],
    ["tgl", "fil"],
    ["tl", "fil"],
    ["zsm", "ms"],
    ["bur", "my"],
    ["jpn", "ja"],
    ["pt-BR_x", "pt"],
    ["zh_Hant-TW", null], // a "-" wins over an earlier "_", and "zh_hant" is no code
    ["fil-PH", "fil"],
    ["xx-YY", null],
    ["", null],
    ["-en", null],
    ["english", null],
    ["constructor", null],
  ])("%j -> %j", (text, expected) => {
    expect(normalizeLanguageCode(text)).toBe(expected);
  });
});

describe("language lists", () => {
  it("holds the 25 table rows in order", () => {
    expect(LANGUAGE_TABLE.map((r) => r.code).join(" ")).toBe(
      "en es it fr de pt ru ja zh th ko ar hi vi tr nl pl sv uk id lo fil ms km my",
    );
  });

  it("offers Auto Detect and 21 source languages in table order, 21 settings rows by name, 18 targets", () => {
    expect(SOURCE_LANGUAGES[0]).toEqual({ code: "auto", name: "Auto Detect" });
    expect(SOURCE_LANGUAGES.slice(1).map((l) => l.code).join(" ")).toBe(
      "en es it fr de pt ru ja zh th ko ar hi vi tr id lo fil ms km my",
    );
    expect(SETTINGS_LANGUAGES.map((l) => l.name)).toEqual(
      [...SOURCE_LANGUAGES.slice(1)].map((l) => l.name).sort((a, b) => a.localeCompare(b)),
    );
    expect(SETTINGS_LANGUAGES[0]!.name).toBe("Arabic");
    expect(TRANSLATION_TARGET_LANGUAGES.map((l) => l.code)).not.toEqual(expect.arrayContaining(["lo"]));
    expect(TRANSLATION_TARGET_LANGUAGES).toHaveLength(18);
    expect(TRANSLATION_TARGET_LANGUAGES.some((l) => ["auto", "lo", "km", "my", "nl"].includes(l.code))).toBe(false);
  });
});

describe("characters per line", () => {
  it.each([
    ["auto", {}, 42],
    ["auto", { auto: 20 }, 42],
    ["ja", {}, 25],
    ["ja-JP", { ja: 30 }, 30],
    ["jpn", { ja: 30 }, 30],
    ["id", {}, 42],
    ["th", {}, 38],
    ["RU", {}, 38],
    ["ko", { zh: 12 }, 25],
    ["nl", {}, 42],
    ["xx", {}, 42],
    ["xx", { xx: 33 }, 33],
  ])("%s with %j -> %i", (language, overrides, expected) => {
    expect(maxCharsPerLineFor(language, overrides as Record<string, number>)).toBe(expected);
  });
});

describe("segmentation settings store", () => {
  async function loadStore() {
    vi.resetModules();
    return import("./segmentationSettings");
  }

  it("stores exactly the two persisted fields after a change", async () => {
    const fake = installFakeNative();
    const stored = new Map<string, string>();
    fake.answer("get_preference", () => null);
    fake.answer("set_preference", ({ key, value }) => {
      stored.set(key as string, value as string);
      return null;
    });
    const m = await loadStore();
    await new Promise((r) => setTimeout(r, 0));
    m.useSegmentationSettingsStore.getState().setMaxLines(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(stored.get("tessaline:subtitle-segmentation")).toBe(
      '{"state":{"maxLines":2,"charsPerLineOverrides":{}},"version":0}',
    );
  });

  it("builds the engine configuration from the settings at the moment of the call", async () => {
    installFakeNative();
    const m = await loadStore();
    const store = m.useSegmentationSettingsStore;
    expect(m.buildSegmentationConfig("ja-JP")).toEqual({ sourceLanguage: "ja-JP", maxLines: 1, maxCharsPerLine: 25 });
    store.getState().setMaxLines(2);
    store.getState().setCharsPerLineOverride("ja", 18);
    expect(m.buildSegmentationConfig("ja-JP")).toEqual({ sourceLanguage: "ja-JP", maxLines: 2, maxCharsPerLine: 18 });
    expect(m.getMaxCharsPerLine("ja")).toBe(18);
    store.getState().resetCharsPerLineOverride("ja");
    expect(m.buildSegmentationConfig("auto")).toEqual({ sourceLanguage: "auto", maxLines: 2, maxCharsPerLine: 42 });
    expect(store.getState().charsPerLineOverrides).toEqual({});
  });

  it("ignores a stored value of another version", async () => {
    const fake = installFakeNative();
    fake.answer("get_preference", () => JSON.stringify({ state: { maxLines: 2 }, version: 3 }));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const m = await loadStore();
    await new Promise((r) => setTimeout(r, 0));
    expect(m.useSegmentationSettingsStore.getState().maxLines).toBe(1);
    expect(error).toHaveBeenCalledWith("State loaded from storage couldn't be migrated since no migrate function was provided");
  });
});
