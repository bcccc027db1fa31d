import { afterEach, describe, expect, it, vi } from "vitest";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "./subtitleJobStore";
import { getProjectStyle, translationPositionY, useSubtitleStyleStore } from "./subtitleStyle";
import { addTranslationCue, setCaptionStyle } from "./subtitleEdits";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));
afterEach(() => stopEditors());

async function withTracks() {
  const { editor } = await openEditor();
  const project = editor.project.getActive();
  const projectId = project.metadata.id;
  project.settings.canvasSize = { width: 1280, height: 720 };
  const at = (y: number) => ({ transform: { ...cue("x", 0, 1).transform, position: { x: 0, y } } });
  editor.timeline.updateTracks([
    ...editor.timeline.getTracks(),
    { id: "src", name: "S", type: "text", elements: [cue("low", 1, 1, at(200)), cue("high", 3, 1, at(-200))], hidden: false },
    { id: "tr", name: "T", type: "text", elements: [cue("t0", 0, 1), cue("t5", 5, 1)], hidden: false },
  ]);
  useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, "m"), {
    projectId,
    mediaId: "m",
    jobId: "j",
    trackId: "src",
    translationTrackId: "tr",
  } as never);
  editor.command.clear();
  return { editor, projectId };
}

describe("a cue's first translation", () => {
  it.each([
    ["below the centre", "low", 1],
    ["above the centre", "high", -1],
  ])("a cue %s gets its translation on its own side, in time order, as one step", async (_, id, side) => {
    const { editor, projectId } = await withTracks();
    const source = editor.subtitle.getCue(id)!;
    addTranslationCue(editor, { projectId, trackId: "tr", source, content: "traduit" });
    const cues = editor.subtitle.getCuesForTrack("tr");
    const made = cues.find((c) => c.sourceCueId === id)!;
    const y = Math.abs(translationPositionY(720, getProjectStyle(projectId, { width: 1280, height: 720 })));
    expect(made).toMatchObject({ name: "Translation", content: "traduit", startTime: source.startTime, duration: source.duration });
    expect(made.id).not.toBe(id);
    expect(made.transform.position.y).toBe(side * y);
    expect(cues.map((c) => c.startTime)).toEqual([0, source.startTime, 5]);
    editor.command.undo();
    expect(editor.subtitle.getCuesForTrack("tr").map((c) => c.id)).toEqual(["t0", "t5"]);
    expect(editor.command.canUndo()).toBe(false);
    editor.command.redo();
    expect(editor.subtitle.getCuesForTrack("tr").map((c) => c.id)).toContain(made.id);
  });
});

describe("caption style gestures", () => {
  it("live changes stay out of the history until committed; the commit is one step back to the style before them", async () => {
    const { editor, projectId } = await withTracks();
    const style = (positionY: number) => ({ ...getProjectStyle(projectId, { width: 1280, height: 720 }), positionY });
    const stored = () => useSubtitleStyleStore.getState().projectStyles[projectId]?.positionY;
    const cueY = () => editor.subtitle.getCue("low")!.transform.position.y;
    setCaptionStyle(editor, projectId, style(100), { live: false });
    editor.timeline.updateElements({ updates: [{ trackId: "src", elementId: "high", updates: { content: "typed" } }] });
    setCaptionStyle(editor, projectId, style(150), { live: true });
    setCaptionStyle(editor, projectId, style(160), { live: true });
    // Only the preset moves while the slider is dragged; an undo meanwhile takes the step before.
    expect([stored(), cueY()]).toEqual([160, 100]);
    editor.command.undo();
    expect([stored(), cueY(), editor.subtitle.getCue("high")!.content]).toEqual([160, 100, "high"]);
    editor.command.redo();
    setCaptionStyle(editor, projectId, style(170), { live: true });
    setCaptionStyle(editor, projectId, style(170), { live: false });
    expect([stored(), cueY()]).toEqual([170, 170]);
    editor.command.undo();
    expect([stored(), cueY(), editor.subtitle.getCue("high")!.content]).toEqual([100, 100, "typed"]);
    editor.command.redo();
    expect([stored(), cueY()]).toEqual([170, 170]);
  });
});
