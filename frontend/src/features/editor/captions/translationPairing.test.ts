import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { EditorCore } from "@/core/EditorCore";
import { openEditor, stopEditors } from "@/test/testEditor";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { createProjectLock } from "@/services/projectLock";
import { buildSrtText } from "@/services/subtitleExport";
import { TranslationService } from "@/services/translation/translationService";
import { fakeTranslator, groupCues, installFakeEngine } from "@/test/translationTestKit";
import { buildCueEntries } from "@/core/cueEntries";

const jobs = () => useSubtitleJobStore.getState();
let editor: EditorCore;
let translationTrackId: string;

beforeEach(async () => {
  const opened = await openEditor();
  editor = opened.editor;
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
      expected: { one: "un", two: "", three: "trois" },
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
      name: "after a trim that moves a cue's start",
      edit: () => editor.timeline.resizeElement({ trackId: "src", elementId: sourceCue("three").id, trimStart: 0, trimEnd: 0, startTime: 2.5, duration: 0.5 }),
      expected: { one: "un", two: "deux", three: "trois" },
    },
  ];

  it.each(cases)("$name", ({ edit, expected }) => {
    expect(pairs()).toEqual({ one: "un", two: "deux", three: "trois" });
    edit();
    expect(pairs()).toEqual(expected);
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
  });
});
