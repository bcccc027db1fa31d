import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { EditorCore } from "@/core/EditorCore";
import type { TextElement, TextTrack } from "@/core/projectRecord";
import { openEditor, stopEditors } from "@/test/testEditor";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import { getDefaultSubtitlePreset } from "@/core/subtitleStyle";
import type { SubtitleBlockOutput, TimedTokenInput } from "@/core/subtitleEngine";
import type { FakeNative } from "@/test/fakeNative";
import { createProjectLock } from "./projectLock";
import { ReSegmentationService, envelopeKey, type WordTimings } from "./resegmentation";
import { buildSubtitleCues } from "./transcription/subtitleApply";
import { installFakeEngine } from "@/test/translationTestKit";

const jobs = () => useSubtitleJobStore.getState();
const SENTENCES = [
  "Hello world.",
  "This sentence is long enough to need two lines at forty two.",
  "A third one follows here.",
];

/** Word tokens 0.4 s long every 0.5 s. */
function tokens(sentences: string[]): TimedTokenInput[] {
  const words = sentences.join(" ").split(" ");
  return words.map((token, i) => ({ token, type: "word", start: i * 0.5, end: i * 0.5 + 0.4, confidence: 1, rawType: "word" }) as TimedTokenInput);
}

/** One clause group per sentence ("cg-{n}"), cut greedily at the configured characters per line. */
function blocksFor(args: Record<string, unknown>): SubtitleBlockOutput[] {
  const max = (args.config as { maxCharsPerLine: number }).maxCharsPerLine;
  const blocks: SubtitleBlockOutput[] = [];
  let sentence: TimedTokenInput[] = [];
  let si = 0;
  const flush = () => {
    let line: TimedTokenInput[] = [];
    const emit = () => {
      if (line.length === 0) return;
      blocks.push({
        lines: [line.map((t) => t.token).join(" ")],
        startTime: line[0]!.start,
        endTime: line[line.length - 1]!.end,
        sentenceIndex: si,
        clauseGroupIndex: si,
        clauseGroupId: `cg-${si}`,
      });
      line = [];
    };
    for (const t of sentence) {
      if (line.length > 0 && [...line, t].map((x) => x.token).join(" ").length > max) emit();
      line.push(t);
    }
    emit();
    sentence = [];
    si++;
  };
  for (const t of args.tokens as TimedTokenInput[]) {
    sentence.push(t);
    if (t.token.endsWith(".")) flush();
  }
  if (sentence.length) flush();
  return blocks;
}

let editor: EditorCore;
let fake: FakeNative;
let projectId: string;
let words: WordTimings;
const KEY = () => `${projectId}:media-1`;

beforeEach(async () => {
  ({ editor, fake } = await openEditor());
  installFakeEngine(fake);
  fake.answer("build_subtitle_blocks_from_timed_tokens", blocksFor);
  projectId = editor.project.getActive().metadata.id;
  words = { tokens: tokens(SENTENCES) };
  useSegmentationSettingsStore.setState({ maxLines: 1, charsPerLineOverrides: {} });
});

afterEach(() => {
  stopEditors();
  useSubtitleJobStore.setState({ subtitleTrackMap: {} });
  useSegmentationSettingsStore.setState({ maxLines: 1, charsPerLineOverrides: {} });
});

function service() {
  return new ReSegmentationService({
    editor: () => editor,
    withProjectLock: createProjectLock(),
    initialize: () => undefined,
    getWordTimings: async () => words,
    resolveJobLanguage: async () => "en-GB",
    buildSubtitleCues: buildSubtitleCues,
  });
}

/**
 * The project as the job left it at 42 characters, with its groups renamed "old-{n}"
 * (revision 3, a speaker); the third group's record lies elsewhere in time, and the
 * second's edges are `shiftMs` off its cues.
 */
function applyJob(mapping: Partial<SubtitleTrackMapping> = {}, shiftMs = 0): TextElement[] {
  const blocks = blocksFor({ tokens: words.tokens, config: { maxCharsPerLine: 42 } });
  const cues = buildSubtitleCues(blocks, getDefaultSubtitlePreset(1080)).map((c) => ({
    ...c,
    clauseGroupId: c.clauseGroupId!.replace("cg", "old"),
  }));
  editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "src", name: "Subtitles", type: "text", hidden: false, elements: cues }]);
  const records = [0, 1, 2].map((si) => {
    const group = cues.filter((c) => c.sentenceIndex === si);
    const start = group[0]!.startTime;
    const end = group.at(-1)!.startTime + group.at(-1)!.duration;
    return { id: `old-${si}`, mediaId: "media-1", envelope: si === 2 ? { start: start + 100, end: end + 100 } : si === 1 ? { start: start - shiftMs / 1000, end: end + shiftMs / 1000 } : { start, end }, sentenceIndex: si, revision: 3, speakerId: "spk" };
  });
  editor.project.setClauseGroupsForMedia({ mediaId: "media-1", records });
  jobs().setSubtitleTrackMapping(KEY(), {
    trackId: "src",
    jobId: "job-1",
    mediaId: "media-1",
    projectId,
    mediaFingerprint: "fp",
    sourceLanguage: "auto",
    ...mapping,
  });
  return cues;
}

const track = (id: string | undefined) => editor.timeline.getTracks().find((t) => t.id === id) as TextTrack | undefined;
const src = () => track("src")!.elements;
const groupOf = (cues: TextElement[], id: string) => cues.filter((c) => c.clauseGroupId === id);
const end = (c: TextElement) => c.startTime + c.duration;

describe("re-segmentation", () => {
  it("from 42 to 30 characters gives more, shorter cues; unchanged spans keep their ids and records", async () => {
    const before = applyJob();
    editor.timeline.addTrack({ type: "text" }); // an undoable step before the run
    useSegmentationSettingsStore.getState().setCharsPerLineOverride("en", 30);
    expect(await service().reSegmentProject(projectId)).toBe(1);
    const after = src();
    expect(after.length).toBeGreaterThan(before.length);
    expect(Math.max(...after.map((c) => c.content.length))).toBeLessThanOrEqual(30);
    expect([...new Set(after.map((c) => c.clauseGroupId))]).toEqual(["old-0", "old-1", "cg-2"]);
    const records = editor.project.getClauseGroupsForMedia("media-1");
    expect(records.map((r) => [r.id, r.revision, r.speakerId])).toEqual([
      ["old-0", 3, "spk"],
      ["old-1", 3, "spk"],
      ["cg-2", 0, undefined],
    ]);
    expect(envelopeKey(records[1]!.envelope)).toBe(envelopeKey({ start: 1, end: 6.9 }));
    expect(jobs().getSubtitleTrackMapping(KEY())!.sourceLanguage).toBe("en");
    // The run empties the edit history: no step may bring back the old cues.
    expect(editor.command.canUndo()).toBe(false);
  });

  it("pours a corrected text into the group's new cues, dropping surplus cues and stretching the last", async () => {
    applyJob();
    const corrected = src().map((c) =>
      c.clauseGroupId === "old-1" ? { ...c, content: c.name === "Subtitle 2" ? "Short fix." : "" } : c,
    );
    const wordy = corrected.map((c) => (c.clauseGroupId === "old-0" ? { ...c, content: "Hi there, big wide world." } : c));
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: wordy });
    useSegmentationSettingsStore.getState().setCharsPerLineOverride("en", 30);
    await service().reSegmentProject(projectId);
    const g1 = groupOf(src(), "old-1");
    expect(g1.map((c) => c.content)).toEqual(["Short fix."]);
    expect([g1[0]!.startTime, +end(g1[0]!).toFixed(9)]).toEqual([1, 6.9]);
    // A single new cue takes the whole corrected text.
    expect(groupOf(src(), "old-0").map((c) => c.content)).toEqual(["Hi there, big wide world."]);
    // A group whose id is new has no current text and keeps the engine's.
    expect(groupOf(src(), "cg-2").map((c) => c.content).join(" ")).toBe(SENTENCES[2]);
  });

  it("keeps the id, record and correction of a group whose edges the engine moved by a few milliseconds", async () => {
    applyJob({}, 10);
    const corrected = src().map((c) => (c.clauseGroupId === "old-1" ? { ...c, content: c.name === "Subtitle 2" ? "Short fix." : "" } : c));
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: corrected });
    useSegmentationSettingsStore.getState().setCharsPerLineOverride("en", 30);
    await service().reSegmentProject(projectId);
    const g1 = groupOf(src(), "old-1");
    expect(g1.map((c) => c.content)).toEqual(["Short fix."]);
    // The cues keep the engine's new timing; the record follows them.
    expect([g1[0]!.startTime, +end(g1[0]!).toFixed(9)]).toEqual([1, 6.9]);
    const record = editor.project.getClauseGroupsForMedia("media-1").find((r) => r.id === "old-1")!;
    expect([record.revision, record.speakerId, envelopeKey(record.envelope)]).toEqual([3, "spk", "1000:6900"]);
  });

  it("keeps a translation, re-fitted to the new source cues, rewrites its cache and prunes vanished groups", async () => {
    const cues = applyJob();
    // One translation cue over each group.
    const translation = SENTENCES.map((text, si) => {
      const group = groupOf(cues, `old-${si}`);
      return { ...group[0]!, id: `t-${si}`, content: `[fr] ${text}`, duration: end(group.at(-1)!) - group[0]!.startTime };
    });
    editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "tr", name: "Translation", type: "text", hidden: false, elements: translation }]);
    const cached = (id: string) => ({ clauseGroupId: id, sourceCues: [], translationCues: [{ text: "x", relativeStart: 0, relativeEnd: 1 }] });
    jobs().setSubtitleTrackMapping(KEY(), {
      ...jobs().getSubtitleTrackMapping(KEY())!,
      translationTrackId: "tr",
      translationLanguage: "fr",
      translationCache: [
        { targetLanguage: "de", groups: [cached("old-0"), cached("old-2")] },
        { targetLanguage: "fr", groups: [cached("old-0")] },
      ],
    });
    useSegmentationSettingsStore.getState().setCharsPerLineOverride("en", 30);
    await service().reSegmentProject(projectId);
    const m = jobs().getSubtitleTrackMapping(KEY())!;
    expect(m).toMatchObject({ translationTrackId: "tr", translationLanguage: "fr" });
    const tr = track("tr")!.elements;
    for (const id of ["old-0", "old-1"]) {
      const s = groupOf(src(), id);
      const t = groupOf(tr, id);
      expect(t.map((c) => [c.startTime, c.duration])).toEqual(s.map((c) => [c.startTime, c.duration]));
    }
    expect(groupOf(tr, "old-1").map((c) => c.content).join(" ")).toBe(`[fr] ${SENTENCES[1]}`);
    expect(tr.every((c) => c.transform.position.y === 454)).toBe(true);
    // The group whose id changed has no translation text any more.
    expect(groupOf(tr, "cg-2")).toEqual([]);
    expect(m.translationCache!.map((e) => e.targetLanguage)).toEqual(["de", "fr"]);
    expect(m.translationCache![0]!.groups.map((g) => g.clauseGroupId)).toEqual(["old-0"]);
    expect(m.translationCache![1]!.groups.map((g) => [g.clauseGroupId, g.translationCues.length])).toEqual([
      ["old-0", 1],
      ["old-1", groupOf(src(), "old-1").length],
      ["cg-2", 0],
    ]);
  });

  it("drops the translation of a project whose translation track was deleted, with that language's cache entry", async () => {
    applyJob({
      translationTrackId: "gone",
      translationLanguage: "fr",
      translationCache: [
        { targetLanguage: "fr", groups: [] },
        { targetLanguage: "de", groups: [] },
      ],
    });
    await service().reSegmentProject(projectId);
    const m = jobs().getSubtitleTrackMapping(KEY())!;
    expect("translationTrackId" in m || "translationLanguage" in m).toBe(false);
    expect(m.translationCache!.map((e) => e.targetLanguage)).toEqual(["de"]);
  });

  it("leaves a mapping whose job yields no blocks untouched and uncounted", async () => {
    applyJob();
    const tracks = editor.timeline.getTracks();
    const mapping = jobs().getSubtitleTrackMapping(KEY());
    editor.timeline.addTrack({ type: "text" });
    words = { tokens: [] };
    expect(await service().reSegmentProject(projectId)).toBe(0);
    expect(jobs().getSubtitleTrackMapping(KEY())).toBe(mapping);
    expect(src()).toBe(tracks.find((t) => t.id === "src")!.elements);
    expect(editor.command.canUndo()).toBe(true);
  });

  it("fits a matching group's new cues onto the old envelope", async () => {
    const { fitCuesToEnvelope, sameGroupByOverlap } = await import("./resegmentation");
    const c = (id: string, s: number, d: number) => ({ id, startTime: s, duration: d }) as TextElement;
    const span = (cs: TextElement[]) => cs.map((x) => [+x.startTime.toFixed(9), +x.duration.toFixed(9)]);
    expect(span(fitCuesToEnvelope([c("a", 1, 1)], { start: 2, end: 5 }))).toEqual([[2, 3]]);
    expect(span(fitCuesToEnvelope([c("a", 0, 1), c("b", 1, 1)], { start: 10, end: 14 }))).toEqual([[10, 2], [12, 2]]);
    expect(span(fitCuesToEnvelope([c("a", 3, 0), c("b", 3, 0)], { start: 0, end: 2 }))).toEqual([[0, 1], [1, 1]]);
    expect(span(fitCuesToEnvelope([c("a", 0, 1), c("b", 1, 1)], { start: 4, end: 4 }))).toEqual([[0, 1], [1, 1]]);
    const rec = (id: string, start: number, end: number) => ({ id, mediaId: "m", envelope: { start, end }, sentenceIndex: 0, revision: 0 });
    const olds = [rec("a", 0, 4), rec("b", 4, 8)];
    expect(sameGroupByOverlap({ start: 0.1, end: 4.01 }, olds, new Set())?.id).toBe("a");
    expect(sameGroupByOverlap({ start: 0.1, end: 4.01 }, olds, new Set(["a"]))).toBeNull();
    expect(sameGroupByOverlap({ start: 2, end: 6 }, olds, new Set())?.id).toBe("a");
    expect(sameGroupByOverlap({ start: 1, end: 11 }, olds, new Set())).toBeNull();
  });
});
