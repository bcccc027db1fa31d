import { afterEach, describe, expect, it, vi } from "vitest";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import type { TextElement } from "@/core/projectRecord";
import { toTextElementInput, type TextElementInput } from "@/core/subtitleEngine";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { cutTranslation, fromEngineCues, mergeCueDown, replaceAllLiteral, replaceInCues, splitCue, type CueContext } from "./cueOperations";
import { buildCueEntries } from "@/core/cueEntries";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));
afterEach(() => stopEditors());

async function project(src: TextElement[], tr: TextElement[], translationLanguage?: string) {
  const { editor, fake } = await openEditor();
  const projectId = editor.project.getActive().metadata.id;
  editor.timeline.updateTracks([
    ...editor.timeline.getTracks(),
    { id: "src", name: "S", type: "text", elements: src, hidden: false },
    { id: "tr", name: "T", type: "text", elements: tr, hidden: false },
  ]);
  useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, "m"), {
    projectId,
    mediaId: "m",
    jobId: "j",
    trackId: "src",
    translationTrackId: "tr",
    ...(translationLanguage ? { translationLanguage } : {}),
  } as never);
  const ctx: CueContext = { editor, projectId, trackId: "src", translationTrackId: "tr", frameDuration: 1 / 30, timelineEnd: 100 };
  const cues = (id: string) => editor.subtitle.getCuesForTrack(id);
  return { editor, fake, ctx, cues };
}

const input = (c: TextElement, patch: Partial<TextElementInput> = {}): TextElementInput => ({ ...toTextElementInput(c), ...patch });

describe("cue operations", () => {
  it("splits a 4 s cue at 1 s and cuts its translation after a quarter, as one undo step", async () => {
    const source = cue("a", 0, 4, { content: "one two three four", clauseGroupId: "g" });
    const t = await project([source], [cue("t", 0, 4, { content: "ab cd ef gh ij kl mn op", clauseGroupId: "g", sourceCueId: "a" })]);
    t.fake.answer("split_subtitle_cue_at_caret", () => ({
      ok: true,
      elements: [input(source, { duration: 1, content: "one" }), input(source, { id: "b", startTime: 1, duration: 3, content: "two three four" })],
      nextSelectedElementId: "b",
      reason: null,
    }));
    await expect(splitCue(t.ctx, source, 3)).resolves.toBe(true);
    const tr = t.cues("tr").map((c) => [c.content, c.startTime, c.duration, c.sourceCueId]);
    // 23 characters * 1 / 4 = 5.75 -> 6, a word break; each part with its cue and its times.
    expect(tr).toEqual([
      ["ab cd", 0, 1, "a"],
      ["ef gh ij kl mn op", 1, 3, "b"],
    ]);
    expect(t.editor.selection.getSelectedElements()).toEqual([{ trackId: "src", elementId: "b" }]);
    t.editor.command.undo();
    expect(t.cues("src").map((c) => c.id)).toEqual(["a"]);
    expect(t.cues("tr").map((c) => c.content)).toEqual(["ab cd ef gh ij kl mn op"]);
  });

  it("passes the caret as a count of characters, so an emoji before it does not move the split", async () => {
    const source = cue("a", 0, 2, { content: "😀 hi there" });
    const t = await project([source], []);
    t.fake.answer("split_subtitle_cue_at_caret", { ok: false, elements: [], nextSelectedElementId: null, reason: "invalid_caret" });
    await splitCue(t.ctx, source, 6);
    expect(t.fake.callsOf("split_subtitle_cue_at_caret")[0]!.args.caretIndex).toBe(5);
  });

  it("carries outline and width over by id, from the target for a new cue", () => {
    const sent = [cue("a", 0, 2, { strokeWidth: 5, strokeColor: "#111111", maxWidth: 70 })];
    const back = fromEngineCues([input(sent[0]!, { duration: 1 }), input(sent[0]!, { id: "new", startTime: 1 })], sent, sent[0]!);
    expect(back.map((c) => [c.id, c.strokeWidth, c.strokeColor, c.maxWidth])).toEqual([
      ["a", 5, "#111111", 70],
      ["new", 5, "#111111", 70],
    ]);
  });

  it("merging across clause groups redistributes both groups' translations over the merged group", async () => {
    const a = cue("a", 0, 1, { content: "Hello", clauseGroupId: "g1" });
    const b = cue("b", 1, 1, { content: "world", clauseGroupId: "g2" });
    const c = cue("c", 2, 1, { content: "again", clauseGroupId: "g2" });
    const t = await project([a, b, c], [
      cue("t1", 0, 1, { content: "Bonjour", clauseGroupId: "g1" }),
      cue("t2", 1, 2, { content: "le monde encore", clauseGroupId: "g2" }),
    ], "fr");
    t.fake.answer("merge_subtitle_cue_down", {
      ok: true,
      elements: [input(a, { duration: 2, content: "Hello world", clauseGroupId: "g1" }), input(c, { clauseGroupId: "g1" })],
      nextSelectedElementId: "a",
      reason: null,
    });
    t.fake.answer("join_cue_texts", ({ texts }) => (texts as string[]).join(" "));
    t.fake.answer("align_text_to_count", () => ["Bonjour le monde", "encore"]);
    await expect(mergeCueDown(t.ctx, a)).resolves.toBe(true);
    expect(t.fake.callsOf("join_cue_texts")[0]!.args).toEqual({ texts: ["Bonjour", "le monde encore"] });
    expect(t.fake.callsOf("align_text_to_count")[0]!.args).toMatchObject({ text: "Bonjour le monde encore", targetCount: 2 });
    expect(t.cues("tr").map((x) => [x.content, x.startTime, x.duration, x.clauseGroupId])).toEqual([
      ["Bonjour le monde", 0, 2, "g1"],
      ["encore", 2, 1, "g1"],
    ]);
  });

  it("merging within one group joins the two translations with a blank", async () => {
    const a = cue("a", 0, 1, { content: "Hi" });
    const b = cue("b", 1, 1, { content: "there" });
    const t = await project([a, b], [cue("t1", 0, 1, { content: "Salut" }), cue("t2", 1, 1, { content: "toi" })]);
    t.fake.answer("merge_subtitle_cue_down", { ok: true, elements: [input(a, { duration: 2, content: "Hi there" })], nextSelectedElementId: "a", reason: null });
    await mergeCueDown(t.ctx, a);
    expect(t.cues("tr").map((x) => [x.id, x.content, x.startTime, x.duration])).toEqual([["t1", "Salut toi", 0, 2]]);
  });

  it("replaces literally: $& stays $&, one undo step for all cues", async () => {
    expect(replaceAllLiteral("a.b A.B", "a.b", "$&$1")).toBe("$&$1 $&$1");
    const t = await project([cue("a", 0, 1, { content: "cost: X" }), cue("b", 1, 1, { content: "x and x " })], []);
    const listed = buildCueEntries(t.editor.timeline.getTracks(), new Map([["src", "tr"]]));
    expect(replaceInCues(t.editor, listed, "x", "$&", true)).toBe(2);
    expect(t.cues("src").map((c) => c.content)).toEqual(["cost: $&", "$& and $&"]);
    t.editor.command.undo();
    expect(t.cues("src").map((c) => c.content)).toEqual(["cost: X", "x and x "]);
  });

  // The cut after round(length * d1 / d) characters moves to the nearest word break.
  it.each([
    ["a quarter", "ab cd ef gh", 1, 4, undefined, ["ab", "cd ef gh"]],
    ["white space at the cut", "ab cd", 2, 4, undefined, ["ab", "cd"]],
    ["no duration", "ab cd", 0, 0, undefined, ["ab", "cd"]],
    // "Hello f" of "Hello from the stand-in service." (7 of 32): 37 * 7 / 32 -> 8, inside "Hello".
    ["inside the second word", "[it] Hello from the stand-in service.", 7, 32, "it", ["[it] Hello", "from the stand-in service."]],
    // "Hello from" (10 of 32): 37 * 10 / 32 -> 12, inside "from".
    ["inside the third word", "[it] Hello from the stand-in service.", 10, 32, "it", ["[it] Hello", "from the stand-in service."]],
    ["a hyphen, which is no break between words", "ab stand-in", 7, 11, undefined, ["ab", "stand-in"]],
    ["a text of one word", "Bonjour", 1, 4, "fr", ["Bonjour", ""]],
    ["a text of one word, at its end", "Bonjour", 4, 4, "fr", ["Bonjour", ""]],
    ["one word and its punctuation", "de:", 1, 2, "de", ["de:", ""]],
    ["a word and punctuation after a blank", "Bonjour !", 1, 2, "fr", ["Bonjour !", ""]],
    ["an early cut, which keeps a word in the first part", "ab cd", 0.1, 4, undefined, ["ab", "cd"]],
    ["Japanese, at the segmenter's word breaks", "今日は良い天気です", 1, 2, "ja", ["今日は良い", "天気です"]],
    ["Japanese, never inside a word", "今日は良い天気です", 6.5, 9, "ja", ["今日は良い天気", "です"]],
    ["Thai", "สวัสดีครับ", 1, 2, "th", ["สวัสดี", "ครับ"]],
    ["Chinese", "我们今天去公园", 1, 4, "zh", ["我们", "今天去公园"]],
    ["characters outside the Basic Multilingual Plane", "😀😀 ab cd", 1.3, 2, undefined, ["😀😀 ab", "cd"]],
  ] as const)("cuts a translation at %s", (_n, text, d1, d, language, parts) => {
    expect(cutTranslation(text, d1, d, language)).toEqual(parts);
  });
});
