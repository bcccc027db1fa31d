import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { cue } from "@/test/testEditor";
import type { TextElement, TrackRecord } from "@/core/projectRecord";
import { getDefaultSubtitlePreset } from "@/core/subtitleStyle";
import type { SegmentationConfigInput } from "@/core/subtitleEngine";
import {
  PartialTranslationError,
  applyTranslationsToGroups,
  buildGroupRequests,
  buildTimingGrid,
  buildTranslationCacheGroups,
  fitTranslationToGroup,
  groupCuesByClauseGroup,
  joinGroupText,
  placeTranslationTrack,
  relativeCue,
  runPool,
  upsertTranslationCache,
  translationPositionY,
} from "./translationEngine";
import { groupCues, installFakeEngine } from "@/test/translationTestKit";

const config: SegmentationConfigInput = { sourceLanguage: "fr", maxLines: 1, maxCharsPerLine: 42 };
let fake: FakeNative;

beforeEach(() => {
  fake = installFakeNative();
  installFakeEngine(fake);
});

const ids = (buckets: TextElement[][]) => buckets.map((b) => b.map((c) => c.id));

describe("clause-group buckets", () => {
  it.each<[string, Partial<TextElement>[], string[][]]>([
    ["no clause fields: one bucket per cue", [{}, {}, {}], [["c0"], ["c1"], ["c2"]]],
    [
      "ids first, indices otherwise, in order of first key",
      [{ clauseGroupId: "a" }, { clauseGroupIndex: 1 }, { clauseGroupId: "a" }, { clauseGroupIndex: 1, clauseGroupId: "" }],
      [["c0", "c2"], ["c1", "c3"]],
    ],
    [
      "a null index counts as present and as index 0",
      [{ clauseGroupIndex: null as unknown as number }, {}, { clauseGroupIndex: 0 }],
      [["c0", "c1", "c2"]],
    ],
    ["a null id counts as present", [{ clauseGroupId: null as unknown as string }, { clauseGroupIndex: 2 }], [["c0"], ["c1"]]],
  ])("%s", (_name, fields, expected) => {
    const cues = fields.map((f, i) => {
      const c = cue(`c${i}`, i, 1) as TextElement & Record<string, unknown>;
      delete c.clauseGroupId;
      delete c.clauseGroupIndex;
      return { ...c, ...f } as TextElement;
    });
    expect(ids(groupCuesByClauseGroup(cues))).toEqual(expected);
  });

  it("joins group texts, without a call for an empty group, and requests every bucket", async () => {
    expect(await joinGroupText([])).toBe("");
    expect(fake.callsOf("join_cue_texts")).toHaveLength(0);
    const buckets = [groupCues("a", 0, ["Hello", "world"]), groupCues("b", 2, [""])];
    const { requests, diagnostics } = await buildGroupRequests(buckets);
    expect(requests).toEqual([
      { text: "Hello world", groupIndex: 0 },
      { text: "", groupIndex: 1 },
    ]);
    expect(diagnostics[0]).toMatchObject({ clauseGroupId: "a", cueIds: ["a-0", "a-1"], cueStartTimes: [0, 1] });
  });
});

describe("timing grid", () => {
  const el = (i: number, start: number, duration: number, content = "x") => cue(`e${i}`, start, duration, { content });
  const shape = (slots: ReturnType<typeof buildTimingGrid>) =>
    slots.map((s) => [s.template.id, +s.start.toFixed(6), +s.duration.toFixed(6)]);

  it("gives each element its own slot when the count matches, none for nothing", () => {
    const els = [el(0, 0, 1), el(1, 2, 3)];
    expect(shape(buildTimingGrid(els, 2))).toEqual([["e0", 0, 1], ["e1", 2, 3]]);
    expect(buildTimingGrid([], 3)).toEqual([]);
    expect(buildTimingGrid(els, 0)).toEqual([]);
  });

  it("merges 5 cues into 2 slots (2 and 3 cues)", () => {
    const els = [0, 1, 2, 3, 4].map((i) => el(i, i, 0.5));
    expect(shape(buildTimingGrid(els, 2))).toEqual([["e0", 0, 1.5], ["e2", 2, 2.5]]);
  });

  it("shares extra slots by characters without white space: 10 and 30 characters, six segments -> 2 and 4", () => {
    const els = [el(0, 0, 2, "abcde fghij"), el(1, 2, 4, "a".repeat(15) + "  \n" + "b".repeat(15))];
    const grid = buildTimingGrid(els, 6);
    expect(grid.map((s) => s.template.id)).toEqual(["e0", "e0", "e1", "e1", "e1", "e1"]);
    expect(shape(grid).slice(0, 3)).toEqual([["e0", 0, 1], ["e0", 1, 1], ["e1", 2, 1]]);
  });

  it.each([
    ["equal weights: the later cue gets the odd slot", ["ab", "cd"], 3, [1, 2]],
    ["three equal weights, two extra: the two later cues", ["a", "b", "c"], 5, [1, 2, 2]],
    ["empty texts weigh 1", ["", "", "abc"], 4, [1, 1, 2]],
  ])("%s", (_n, texts, count, perElement) => {
    const grid = buildTimingGrid(texts.map((t, i) => el(i, i, 1, t)), count);
    expect(texts.map((_, i) => grid.filter((s) => s.template.id === `e${i}`).length)).toEqual(perElement);
  });

  it("leaves the rest of an element's duration to its last slot", () => {
    const grid = buildTimingGrid([el(0, 1, 1)], 3);
    expect(grid.map((s) => s.start)).toEqual([1, 1 + 1 / 3, 1 + 2 / 3]);
    expect(grid[2]!.duration).toBeCloseTo(1 - 2 / 3, 12);
    expect(grid.reduce((a, s) => a + s.duration, 0)).toBeCloseTo(1, 12);
  });
});

describe("fitting a translation to a group", () => {
  const bucket = (n: number, text = "un deux trois quatre") => groupCues("g", 0, Array.from({ length: n }, () => text));

  it.each<[string, number, string, string[], string[] | null]>([
    ["no cues: no segments", 0, "a|b", [], null],
    ["one cue, one segment", 1, "Bonjour tout le monde", ["Bonjour tout le monde"], null],
    ["one cue, nothing segmented: the whole text", 1, "|", ["|"], null],
    ["fewer segments than cues: aligned to the count", 3, "un deux trois", ["un", "deux", "trois"], null],
    ["aligner short of the count: the segments", 3, "un deux", ["un deux"], null],
    ["more segments than cues: the source split to match", 1, "a|b|c", ["a", "b", "c"], ["un", "deux", "trois quatre"]],
  ])("%s", async (_n, n, text, segments, split) => {
    const fit = await fitTranslationToGroup(text, n === 0 ? [] : bucket(n), config, config);
    expect(fit).toEqual({ segments, sourceSplit: split });
  });

  it("keeps only as many segments as the source split could give", async () => {
    const fit = await fitTranslationToGroup("a|b|c|d", groupCues("g", 0, ["deux mots"]), config, null);
    expect(fit).toEqual({ segments: ["a", "b"], sourceSplit: ["deux", "mots"] });
    expect(fake.callsOf("align_text_to_count")[0]!.args.config).toEqual(config);
  });
});

describe("cues from translations", () => {
  const tConfig = config;

  it("one 3 s cue and three segments: three 1 s source cues paired with three 1 s translation cues", async () => {
    const source = [cue("s", 10, 3, { content: "one two three", clauseGroupId: "g", name: "Subtitle 4" })];
    const out = await applyTranslationsToGroups({
      buckets: [source],
      translations: new Map([[0, "un|deux|trois"]]),
      translationConfig: tConfig,
      sourceConfig: tConfig,
      translationY: 454,
    });
    const span = (c: TextElement) => [c.startTime, c.duration];
    expect(out.sourceElements.map(span)).toEqual([[10, 1], [11, 1], [12, 1]]);
    expect(out.sourceElements.map((c) => [c.name, c.content])).toEqual([
      ["Subtitle 4", "one"],
      ["Subtitle 4", "two"],
      ["Subtitle 4", "three"],
    ]);
    expect(out.translationElements.map(span)).toEqual([[10, 1], [11, 1], [12, 1]]);
    expect(out.translationElements.map((c) => c.name)).toEqual(["Translation 1", "Translation 2", "Translation 3"]);
    expect(out.translationElements.every((c) => c.transform.position.y === 454 && c.clauseGroupId === "g")).toBe(true);
    expect(new Set([...out.sourceElements, ...out.translationElements].map((c) => c.id)).size).toBe(6);
  });

  it("fewer segments than cues: each goes with the cue it was made for, for that cue's time; a blank translation keeps the source without a cue", async () => {
    const a = groupCues("a", 0, ["x", "y", "z"]);
    const b = groupCues("b", 5, ["w"]);
    const out = await applyTranslationsToGroups({
      buckets: [a, b],
      translations: new Map([
        [0, "seul"],
        [1, "   "],
      ]),
      translationConfig: tConfig,
      sourceConfig: tConfig,
      translationY: 454,
    });
    expect(out.sourceElements).toEqual([...a, ...b]);
    expect(out.translationElements.map((c) => [c.content, c.startTime, c.duration, c.sourceCueId])).toEqual([["seul", 0, 1, "a-0"]]);
  });

  // Each expected translation with the position of its cue among the source cues after the fit.
  it.each<[string, string[], string, [string, number][], string[]]>([
    ["a group with a blank middle cue", ["x", "", "z"], "un deux", [["un", 0], ["deux", 2]], ["x", "", "z"]],
    ["a blank first cue", ["", "y"], "un deux", [["un deux", 1]], ["", "y"]],
    ["more segments than cues with text: only those are split", ["x y", " "], "un|deux", [["un", 0], ["deux", 1]], ["x", "y", " "]],
    ["a group of blank cues", ["", " "], "un", [], ["", " "]],
  ])("cues without text receive nothing: %s", async (_name, texts, translated, expected, sourceAfter) => {
    const out = await applyTranslationsToGroups({
      buckets: [groupCues("a", 0, texts)],
      translations: new Map([[0, translated]]),
      translationConfig: tConfig,
      sourceConfig: tConfig,
      translationY: 454,
    });
    expect(out.sourceElements.map((c) => c.content)).toEqual(sourceAfter);
    const at = (id: string | undefined) => out.sourceElements.findIndex((c) => c.id === id);
    expect(out.translationElements.map((c) => [c.content, at(c.sourceCueId)])).toEqual(expected);
  });
});

describe("placement", () => {
  const track = (id: string, name = id): TrackRecord => ({ id, name, type: "text", hidden: false, elements: [] });

  it.each([
    [1080, undefined, 454],
    [0, undefined, 454],
    [1080, { ...getDefaultSubtitlePreset(1080), positionY: -378 }, -454],
    [720, undefined, Math.round(0.42 * 720)],
  ])("translation cues on a canvas of %s go to the preset's side: %s -> %s", (h, preset, y) => {
    expect(translationPositionY(h, preset)).toBe(y);
  });

  it("holds each source cue off the next, its translation following it", () => {
    const source = [cue("a1", 0, 3), cue("b1", 2, 1)];
    const translation = [cue("ta", 0, 3, { sourceCueId: "a1" }), cue("tb", 2, 1, { sourceCueId: "b1" })];
    const placed = placeTranslationTrack({ tracks: [track("src")], sourceTrackId: "src", sourceElements: source, translationElements: translation });
    const spans = (i: number) => placed.tracks[i]!.elements.map((c) => [c.id, c.startTime, c.startTime + c.duration]);
    expect(spans(0)).toEqual([["a1", 0, 2], ["b1", 2, 3]]);
    expect(spans(1)).toEqual([["ta", 0, 2], ["tb", 2, 3]]);
  });

  it('inserts a "Translation" track right after its source, or reuses the mapped one', () => {
    const tracks = [track("v"), track("src"), track("other")];
    const t = [cue("t", 0, 1)];
    const s = [cue("s", 0, 1)];
    const placed = placeTranslationTrack({ tracks, sourceTrackId: "src", sourceElements: s, translationElements: t });
    expect(placed.tracks.map((x) => x.name)).toEqual(["v", "src", "Translation", "other"]);
    expect(placed.tracks[1]!.elements).toBe(s);
    expect(placed.tracks[2]).toMatchObject({ id: placed.translationTrackId, type: "text", elements: t });
    const again = placeTranslationTrack({
      tracks: placed.tracks,
      sourceTrackId: "src",
      translationTrackId: placed.translationTrackId,
      sourceElements: s,
      translationElements: [],
    });
    expect(again.tracks).toHaveLength(4);
    expect(again.translationTrackId).toBe(placed.translationTrackId);
    expect(placeTranslationTrack({ tracks, sourceTrackId: "gone", sourceElements: s, translationElements: t }).tracks.at(-1)!.name).toBe(
      "Translation",
    );
  });
});

describe("the cache", () => {
  it("keeps relative times within 0..1 of the source envelope, both 0 for an empty envelope", () => {
    expect(relativeCue(cue("a", 1, 2, { content: "x" }), { start: 2, end: 4 })).toEqual({ text: "x", relativeStart: 0, relativeEnd: 0.5 });
    expect(relativeCue(cue("a", 5, 2), { start: 5, end: 5 })).toMatchObject({ relativeStart: 0, relativeEnd: 0 });
    expect(relativeCue(cue("a", 4, 9), { start: 2, end: 6 })).toMatchObject({ relativeStart: 0.5, relativeEnd: 1 });
  });

  it("builds groups from the tracks by clause group id", () => {
    const source: TrackRecord = { id: "s", name: "s", type: "text", hidden: false, elements: [...groupCues("a", 0, ["x", "y"]), cue("n", 9, 1)] };
    const translation: TrackRecord = { id: "t", name: "t", type: "text", hidden: false, elements: [cue("t", 0, 2, { content: "xy", clauseGroupId: "a" })] };
    expect(buildTranslationCacheGroups(source, translation)).toEqual([
      {
        clauseGroupId: "a",
        sourceCues: [
          { text: "x", relativeStart: 0, relativeEnd: 0.5 },
          { text: "y", relativeStart: 0.5, relativeEnd: 1 },
        ],
        translationCues: [{ text: "xy", relativeStart: 0, relativeEnd: 1 }],
      },
    ]);
    expect(buildTranslationCacheGroups(null, translation)).toEqual([]);
  });

  it("replaces a language, appends it newest, and evicts the oldest beyond three with a log", () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const e = (lang: string, n = 0) => ({ targetLanguage: lang, groups: Array.from({ length: n }, () => ({ clauseGroupId: lang, sourceCues: [], translationCues: [] })) });
    let cache = upsertTranslationCache(undefined, e("fr"));
    cache = upsertTranslationCache(cache, e("de"));
    cache = upsertTranslationCache(cache, e("fr", 1));
    expect(cache.map((x) => x.targetLanguage)).toEqual(["de", "fr"]);
    cache = upsertTranslationCache(cache, e("es"));
    cache = upsertTranslationCache(cache, e("it"));
    expect(cache.map((x) => x.targetLanguage)).toEqual(["fr", "es", "it"]);
    expect(info.mock.calls.map((c) => c.join(" "))).toEqual(['[subtitle] Evicting cached translation for "de" (3)']);
    info.mockRestore();
  });
});

describe("pool and errors", () => {
  it("runs at most `limit` at once and records each outcome at its position", async () => {
    let running = 0;
    let peak = 0;
    const outcomes = await runPool([1, 2, 3, 4, 5], 2, async (n) => {
      running++;
      peak = Math.max(peak, running);
      await new Promise((r) => setTimeout(r, 1));
      running--;
      if (n === 3) throw new Error("three");
      return n * 10;
    });
    expect(peak).toBe(2);
    expect(outcomes.map((o) => (o.ok ? o.value : (o.error as Error).message))).toEqual([10, 20, "three", 40, 50]);
    expect(await runPool([], 3, async () => 1)).toEqual([]);
  });

  it("words a partial translation exactly", () => {
    const error = new PartialTranslationError(22, 25, [3, 7, 9]);
    expect(error.name).toBe("PartialTranslationError");
    expect(error.message).toBe("Translation partially completed: 22 of 25 groups succeeded. 3 groups failed.");
  });
});
