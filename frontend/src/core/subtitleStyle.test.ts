import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative } from "@/test/fakeNative";
import {
  applyPresetToCue,
  applyPresetToProjectTracks,
  displayCueText,
  formatSubtitleBackground,
  getDefaultSubtitlePreset,
  parseSubtitleBackground,
  presetFromCueElement,
  translationPreset,
} from "./subtitleStyle";
import { subtitleCueDefaults, type TextElement, type TrackRecord } from "./projectRecord";
import { useSubtitleJobStore } from "./subtitleJobStore";

const cue = (over: Partial<TextElement> = {}): TextElement => ({
  ...subtitleCueDefaults,
  id: "c",
  transform: { scale: 1.5, position: { x: 12, y: 20 }, rotate: 7 },
  opacity: 0.4,
  ...over,
});

describe("default preset and translation gap", () => {
  it.each([
    { height: 1080, y: 378, translated: 454 },
    { height: 0, y: 378, translated: 454 },
    { height: -5, y: 378, translated: 454 },
    { height: 720, y: 252, translated: 302 },
  ])("height $height: subtitles at $y, translations at $translated", ({ height, y, translated }) => {
    const preset = getDefaultSubtitlePreset(height);
    expect(preset).toMatchObject({ positionY: y, opacity: 0.75, backgroundColor: "transparent", fontSize: 65, strokeWidth: 3 });
    expect(translationPreset(preset, height).positionY).toBe(translated);
  });

  it("moves translations of a preset above the centre further up", () => {
    const preset = { ...getDefaultSubtitlePreset(1080), positionY: -378 };
    expect(translationPreset(preset, 1080).positionY).toBe(-454);
    expect(translationPreset({ ...preset, positionY: 0 }, 1080).positionY).toBe(76);
  });
});

describe("background colour rule", () => {
  it.each([
    ["transparent", { enabled: false, colorHex: "#000000", opacity: 0.75 }],
    ["#ff00aa", { enabled: true, colorHex: "#FF00AA", opacity: 1 }],
    ["rgba(255, 0, 0, 0.5)", { enabled: true, colorHex: "#FF0000", opacity: 0.5 }],
    ["RGB( 16,32 , 300 )", { enabled: true, colorHex: "#1020FF", opacity: 1 }],
    ["rgba(0,0,0,1.7)", { enabled: true, colorHex: "#000000", opacity: 1 }],
    ["rgba(0,0,0,-1)", { enabled: true, colorHex: "#000000", opacity: 0 }],
    ["rgba(0,0,0,.25)", { enabled: true, colorHex: "#000000", opacity: 0.25 }],
    ["rgb(1000, 0, 0)", { enabled: true, colorHex: "#000000", opacity: 0.75 }],
    ["#fff", { enabled: true, colorHex: "#000000", opacity: 0.75 }],
    ["blue", { enabled: true, colorHex: "#000000", opacity: 0.75 }],
  ])("reads %j", (text, expected) => {
    expect(parseSubtitleBackground(text, 0.75)).toEqual(expected);
  });

  it.each([
    [{ enabled: true, colorHex: "#FF0000", opacity: 0.5 }, "rgba(255, 0, 0, 0.5)"],
    [{ enabled: true, colorHex: "#0a0B0c", opacity: 1 }, "rgba(10, 11, 12, 1)"],
    [{ enabled: true, colorHex: "#000000", opacity: 0 }, "rgba(0, 0, 0, 0)"],
    [{ enabled: true, colorHex: "#000000", opacity: 0.12345 }, "rgba(0, 0, 0, 0.123)"],
    [{ enabled: true, colorHex: "#000000", opacity: 0.9999 }, "rgba(0, 0, 0, 1)"],
    [{ enabled: true, colorHex: "#000000", opacity: 3 }, "rgba(0, 0, 0, 1)"],
    [{ enabled: true, colorHex: "#000", opacity: 1 }, "transparent"],
    [{ enabled: false, colorHex: "#FF0000", opacity: 1 }, "transparent"],
  ])("writes %j as %j", (background, expected) => {
    expect(formatSubtitleBackground(background)).toBe(expected);
  });

  it("round-trips an rgba box through a preset and a cue", () => {
    const preset = presetFromCueElement(cue({ backgroundColor: "rgba(255, 0, 0, 0.5)" }));
    expect(preset).toMatchObject({ backgroundColor: "#FF0000", opacity: 0.5, positionY: 20, positionX: 0, textAlign: "center" });
    expect(applyPresetToCue(cue(), preset).backgroundColor).toBe("rgba(255, 0, 0, 0.5)");
    expect(presetFromCueElement(cue())).toMatchObject({ backgroundColor: "transparent", opacity: 0.75 });
  });
});

describe("applying presets", () => {
  it("styles a cue and keeps its own opacity, scale and rotation", () => {
    const preset = { ...getDefaultSubtitlePreset(1080), fontFamily: "Inter", fontSize: 40, backgroundColor: "#112233", opacity: 0.6 };
    const out = applyPresetToCue(cue({ textAlign: "left", content: "Hello" }), preset);
    expect(out).toMatchObject({
      content: "Hello", fontFamily: "Inter", fontSize: 40, textAlign: "center", opacity: 0.4,
      backgroundColor: "rgba(17, 34, 51, 0.6)", transform: { scale: 1.5, position: { x: 0, y: 378 }, rotate: 7 },
    });
  });

  beforeEach(() => {
    useSubtitleJobStore.setState({ subtitleTrackMap: {} });
  });

  it("changes the project's subtitle and translation tracks only", () => {
    installFakeNative();
    const text = (id: string): TrackRecord => ({ id, name: "", type: "text", hidden: false, elements: [cue()] });
    const tracks = [text("src"), text("tr"), text("free")];
    useSubtitleJobStore.setState({
      subtitleTrackMap: {
        "p1:m": { trackId: "src", translationTrackId: "tr", jobId: "j", mediaId: "m", projectId: "p1", mediaFingerprint: "f", sourceLanguage: "en" },
        "p2:m": { trackId: "free", jobId: "j", mediaId: "m", projectId: "p2", mediaFingerprint: "f", sourceLanguage: "en" },
      },
    });
    const preset = getDefaultSubtitlePreset(1080);
    const out = applyPresetToProjectTracks({ projectId: "p1", tracks, preset, canvasHeight: 1080 });
    const y = (t: TrackRecord) => (t.elements[0] as TextElement).transform.position.y;
    expect(out.map(y)).toEqual([378, 454, 20]);
    expect(out[2]).toBe(tracks[2]);
    expect(applyPresetToProjectTracks({ projectId: "p3", tracks, preset, canvasHeight: 1080 })).toBe(tracks);
  });
});

describe("style and display stores", () => {
  it("answers the default preset until a project's style is set, and stores only the styles", async () => {
    const fake = installFakeNative();
    const stored = new Map<string, string>();
    fake.answer("get_preference", () => null);
    fake.answer("set_preference", ({ key, value }) => {
      stored.set(key as string, value as string);
      return null;
    });
    vi.resetModules();
    const m = await import("./subtitleStyle");
    await new Promise((r) => setTimeout(r, 0));
    expect(m.getProjectStyle("p1", { width: 1280, height: 720 }).positionY).toBe(252);
    const style = { ...m.getDefaultSubtitlePreset(1080), fontSize: 48 };
    m.setProjectStyle("p1", style);
    m.useSubtitleDisplayStore.getState().setStripTrailingClausePunctuation(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(m.getProjectStyle("p1", { width: 1280, height: 720 })).toEqual(style);
    expect(JSON.parse(stored.get("tessaline:subtitle-style")!)).toEqual({ state: { projectStyles: { p1: style } }, version: 0 });
    expect(stored.get("tessaline:subtitle-display")).toBe('{"state":{"stripTrailingClausePunctuation":false},"version":0}');
  });
});

describe("displayCueText", () => {
  it.each([
    ["Hello, ", "Hello"],
    ["Hello,", "Hello"],
    ["，", ""],
    ["a; :", "a"],
    ["一、二、 ", "一、二"],
    ["end：", "end"],
    ["Wait...", "Wait..."],
    ["Why?  ", "Why?"],
    ["a,b", "a,b"],
    ["", ""],
  ])("%j shows as %j", (text, shown) => {
    expect(displayCueText(text, { stripTrailingClausePunctuation: true })).toBe(shown);
    expect(displayCueText(text, { stripTrailingClausePunctuation: false })).toBe(text);
  });
});
