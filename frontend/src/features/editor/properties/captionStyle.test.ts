import { afterEach, describe, expect, it, vi } from "vitest";
import { cue, openEditor, stopEditors } from "@/core/testEditor";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSubtitleStyleStore } from "@/core/subtitleStyle";
import { persistAndApplyStyle, positionPercent, positionYFromPercent, shownStyle } from "./captionStyle";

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
});
