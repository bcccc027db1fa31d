import { afterEach, describe, expect, it, vi } from "vitest";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSubtitleStyleStore } from "@/core/subtitleStyle";
import { firstSubtitleCueOf, persistAndApplyStyle, positionPercent, positionYFromPercent, shownStyle, subtitleCueCountOf } from "./captionStyle";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));
afterEach(() => stopEditors());

describe("caption style", () => {
  it("Position Y 85 % on a 1080 canvas stores 378 and puts translations at 454, as one undo step", async () => {
    const { editor } = await openEditor();
    const project = editor.project.getActive();
    const projectId = project.metadata.id;
    const height = 1080;
    project.settings.canvasSize = { width: 1920, height };
    editor.timeline.updateTracks([
      ...editor.timeline.getTracks(),
      { id: "src", name: "S", type: "text", elements: [cue("a", 0, 1, { fontSize: 65 })], hidden: false },
      { id: "tr", name: "T", type: "text", elements: [cue("t", 0, 1)], hidden: false },
    ]);
    useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, "m"), {
      projectId,
      mediaId: "m",
      jobId: "j",
      trackId: "src",
      translationTrackId: "tr",
    } as never);
    const shown = shownStyle(editor, projectId, project.settings.canvasSize);
    expect(shown.fontSize).toBe(60);
    expect(positionYFromPercent(85, height)).toBe(378);
    expect(positionPercent(378, height)).toBe(85);
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...shown, positionY: 378 }, pushHistory: true });
    expect(useSubtitleStyleStore.getState().projectStyles[projectId]!.positionY).toBe(378);
    const y = (id: string) => editor.subtitle.getCuesForTrack(id)[0]!.transform.position.y;
    expect([y("src"), y("tr")]).toEqual([378, 454]);
    expect(editor.subtitle.getCuesForTrack("src")[0]!.fontSize).toBe(60);
    editor.command.undo();
    expect(editor.subtitle.getCuesForTrack("src")[0]!.fontSize).toBe(65);
  });
  it("the count and the first cue span every mapped track, an empty first one included", async () => {
    const { editor } = await openEditor();
    const projectId = editor.project.getActive().metadata.id;
    editor.timeline.updateTracks([
      ...editor.timeline.getTracks(),
      { id: "empty", name: "E", type: "text", elements: [], hidden: false },
      { id: "src", name: "S", type: "text", elements: [cue("b", 2, 1), cue("c", 4, 1)], hidden: false },
      { id: "unmapped", name: "U", type: "text", elements: [cue("u", 0, 1)], hidden: false },
    ]);
    const map = (mediaId: string, trackId: string) =>
      useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, mediaId), { projectId, mediaId, jobId: "j" + mediaId, trackId } as never);
    expect([subtitleCueCountOf(editor, projectId), firstSubtitleCueOf(editor, projectId)]).toEqual([0, undefined]);
    map("m1", "empty");
    map("m2", "src");
    expect(subtitleCueCountOf(editor, projectId)).toBe(2);
    expect(firstSubtitleCueOf(editor, projectId)?.id).toBe("b");
  });

  it("undo and redo of a style change take the panel's style along with the cues", async () => {
    const { editor } = await openEditor();
    const project = editor.project.getActive();
    const projectId = project.metadata.id;
    project.settings.canvasSize = { width: 1280, height: 720 };
    editor.timeline.updateTracks([
      ...editor.timeline.getTracks(),
      { id: "src", name: "S", type: "text", elements: [cue("a", 0, 1), cue("b", 1, 1)], hidden: false },
    ]);
    useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, "m"), {
      projectId,
      mediaId: "m",
      jobId: "j",
      trackId: "src",
    } as never);
    const canvas = project.settings.canvasSize;
    const at = (percent: number) => positionYFromPercent(percent, 720);
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...shownStyle(editor, projectId, canvas), positionY: at(85) }, pushHistory: true });
    // A slider drag: live values first, then one step on release.
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...shownStyle(editor, projectId, canvas), positionY: at(75) }, pushHistory: false });
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...shownStyle(editor, projectId, canvas), positionY: at(70) }, pushHistory: false });
    persistAndApplyStyle(editor, projectId, { nextStyle: shownStyle(editor, projectId, canvas), pushHistory: true });
    const cueY = () => editor.subtitle.getCuesForTrack("src").map((c) => c.transform.position.y);
    const panelY = () => shownStyle(editor, projectId, canvas).positionY;
    expect([panelY(), ...cueY()]).toEqual([at(70), at(70), at(70)]);
    editor.command.undo();
    expect([panelY(), ...cueY()]).toEqual([at(85), at(85), at(85)]);
    editor.command.redo();
    expect([panelY(), ...cueY()]).toEqual([at(70), at(70), at(70)]);
    editor.command.undo();
    editor.command.undo();
    // Before the first change the project had no style of its own: the panel reads the cues again.
    expect(panelY()).toBe(cueY()[0]);
  });
});
