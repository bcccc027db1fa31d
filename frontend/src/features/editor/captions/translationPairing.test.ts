import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { EditorCore } from "@/core/EditorCore";
import { openEditor, stopEditors } from "@/test/testEditor";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { createProjectLock } from "@/services/projectLock";
import { buildSrtText } from "@/services/subtitleExport";
import { TranslationService } from "@/services/translation/translationService";
import { fakeTranslator, groupCues, installFakeEngine } from "@/test/translationTestKit";
import { buildCueEntries } from "@/core/cueEntries";
import type { FakeNative } from "@/test/fakeNative";
import { deleteCue } from "./cueOperations";

const jobs = () => useSubtitleJobStore.getState();
let editor: EditorCore;
let translationTrackId: string;
let fake: FakeNative;

beforeEach(async () => {
  const opened = await openEditor();
  editor = opened.editor;
  fake = opened.fake as FakeNative;
  installFakeEngine(opened.fake);
  const projectId = editor.project.getActive().metadata.id;
  // One clause group of three cues, translated cue by cue.
  const elements = groupCues("g", 0, ["one", "two", "three"]);
  editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "src", name: "Subtitles", type: "text", hidden: false, elements }]);
  const key = subtitleTrackMappingKey(projectId, "media-1");
  jobs().setSubtitleTrackMapping(key, { trackId: "src", jobId: "j", mediaId: "media-1", projectId, mediaFingerprint: "fp", sourceLanguage: "en" });
  const service = new TranslationService({
    editor: () => editor,
    translate: fakeTranslator({ text: () => "un|deux|trois" }).translate,
    withProjectLock: createProjectLock(),
    initialize: () => undefined,
    loadStoredProject: async () => null,
    saveProjectStamped: async ({ project }) => project,
  });
  await service.translateSubtitles(projectId, "fr");
  translationTrackId = jobs().getSubtitleTrackMapping(key)!.translationTrackId!;
});

afterEach(() => {
  stopEditors();
  useSubtitleJobStore.setState({ subtitleTrackMap: {} });
});

/** Each source cue's text with the text of the translation it pairs with ("" for none). */
function pairs(): Record<string, string> {
  const entries = buildCueEntries(editor.timeline.getTracks(), new Map([["src", translationTrackId]]));
  return Object.fromEntries(entries.map((e) => [e.element.content, e.translationElement?.content ?? ""]));
}

const sourceCue = (content: string) => editor.subtitle.getCuesForTrack("src").find((c) => c.content === content)!;

describe("each source cue pairs only with its own translation", () => {
  const cases: { name: string; edit: () => void; expected: Record<string, string> }[] = [
    {
      name: "after a move onto a neighbour, which puts the cue on a new track",
      edit: () =>
        editor.timeline.moveElement({
          sourceTrackId: "src",
          targetTrackId: "moved",
          elementId: sourceCue("two").id,
          newStartTime: 0.5,
          createTrack: { type: "text", index: 1 },
        }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
    {
      name: "after a move past the next cue of the same group",
      edit: () =>
        editor.timeline.moveElement({ sourceTrackId: "src", targetTrackId: "src", elementId: sourceCue("two").id, newStartTime: 3.5 }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
    {
      name: "after a new cue joins the group",
      edit: () => {
        const { id: _id, ...rest } = sourceCue("three");
        editor.timeline.insertElement({ element: { ...rest, content: "four", startTime: 3.5 } as never, placement: { mode: "explicit", trackId: "src" } });
      },
      expected: { one: "un", two: "deux", three: "trois", four: "" },
    },
    {
      name: "after a nudge of a cue's start",
      edit: () => editor.timeline.updateElementStartTime({ elements: [{ trackId: "src", elementId: sourceCue("two").id }], startTime: 1.2 }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
    {
      name: "after a trim of a cue's end",
      edit: () => editor.timeline.resizeElement({ trackId: "src", elementId: sourceCue("one").id, trimStart: 0, trimEnd: 0.5, startTime: 0, duration: 0.5 }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
    {
      name: "after a trim that moves a cue's start",
      edit: () => editor.timeline.resizeElement({ trackId: "src", elementId: sourceCue("three").id, trimStart: 0, trimEnd: 0, startTime: 2.5, duration: 0.5 }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
  ];

  /** Each translation's times, which are those of its source cue. */
  function timesFollow(): void {
    const entries = buildCueEntries(editor.timeline.getTracks(), new Map([["src", translationTrackId]]));
    for (const e of entries) {
      if (!e.translationElement) continue;
      expect([e.translationElement.startTime, e.translationElement.duration], e.element.content).toEqual([e.element.startTime, e.element.duration]);
    }
  }

  it.each(cases)("$name", ({ edit, expected }) => {
    expect(pairs()).toEqual({ one: "un", two: "deux", three: "trois" });
    edit();
    expect(pairs()).toEqual(expected);
    timesFollow();
    // In one step: a single undo puts source and translation back together.
    expect(editor.command.canUndo()).toBe(true);
    // The bilingual file writes each translation under its own cue only.
    const srt = buildSrtText(
      buildCueEntries(editor.timeline.getTracks(), new Map([["src", translationTrackId]])),
      "bilingual",
      { stripTrailingClausePunctuation: false },
    );
    for (const [source, translation] of Object.entries(expected)) {
      expect(srt).toMatch(new RegExp(`(^|\n)${source}\n${translation ? `${translation}\n` : ""}(\n|$)`));
    }
    for (const t of ["un", "deux", "trois"]) expect(srt.split(`\n${t}\n`).length - 1).toBeLessThanOrEqual(1);
    // Undo brings the pairs back as they were.
    editor.command.undo();
    expect(pairs()).toEqual({ one: "un", two: "deux", three: "trois" });
    timesFollow();
    expect(editor.subtitle.getCuesForTrack(translationTrackId).map((c) => [c.startTime, c.duration])).toEqual([[0, 1], [1, 1], [2, 1]]);
    editor.command.redo();
    expect(pairs()).toEqual(expected);
    timesFollow();
  });

  it("a cue moved onto a text track of its own takes its translation along when it is deleted", async () => {
    const two = sourceCue("two");
    editor.timeline.moveElement({ sourceTrackId: "src", targetTrackId: "moved", elementId: two.id, newStartTime: 0.5, createTrack: { type: "text", index: 1 } });
    expect(editor.subtitle.getTrackIdForCue(two.id)).toBe("moved");
    const projectId = editor.project.getActive().metadata.id;
    const ctx = { editor, projectId, trackId: "moved", frameDuration: 1 / 30, timelineEnd: 10 };
    fake.answer("delete_subtitle_cue", (a) => ({
      ok: true,
      elements: (a.elements as { id: string }[]).filter((c) => c.id !== a.targetCueId),
      nextSelectedElementId: null,
      reason: null,
    }));
    await deleteCue(ctx, editor.subtitle.getCue(two.id)!);
    expect(editor.subtitle.getCuesForTrack(translationTrackId).map((c) => c.content)).toEqual(["un", "trois"]);
    expect(pairs()).toEqual({ one: "un", three: "trois" });
  });
});
