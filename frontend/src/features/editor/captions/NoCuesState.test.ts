import { afterEach, describe, expect, it } from "vitest";
import { createTrack, createVideoElement, type TextElement, type TrackRecord } from "@/core/projectRecord";
import { getDefaultSubtitlePreset } from "@/core/subtitleStyle";
import { openEditor, stopEditors } from "@/test/testEditor";
import { addCueByHand, isSilentVideoProject } from "./NoCuesState";

afterEach(stopEditors);

describe("isSilentVideoProject", () => {
  it.each([
    ["a video without audio streams", [{ type: "video", audioStreamCount: 0 }], true],
    ["a video whose stream count is unknown", [{ type: "video" }], true],
    ["a video with sound", [{ type: "video", audioStreamCount: 1 }], false],
    ["a silent video beside an audio file", [{ type: "video", audioStreamCount: 0 }, { type: "audio" }], false],
    ["an audio file", [{ type: "audio" }], false],
    ["no media", [], false],
  ] as const)("%s: %s", (_, assets, silent) => {
    expect(isSilentVideoProject(assets)).toBe(silent);
  });
});

describe("addCueByHand", () => {
  /** A project whose main track holds a 12 s silent video at 25 fps, the playhead at `at`. */
  async function silentProject(at: number) {
    const { editor } = await openEditor();
    const project = editor.project.getActive();
    editor.project.updateSettings({ settings: { ...project.settings, fps: 25, canvasSize: { width: 1280, height: 720 } }, pushHistory: false });
    const main = { ...(createTrack({ id: "main", type: "video", name: "Main" }) as Extract<TrackRecord, { type: "video" }>), isMain: true };
    const clip = { ...createVideoElement({ mediaId: "m1", name: "silent.mp4", duration: 12, startTime: 0 }), id: "clip" };
    editor.timeline.updateTracks([{ ...main, elements: [clip] }]);
    editor.playback.seek({ time: at });
    return editor;
  }
  const texts = (tracks: TrackRecord[]) => tracks.filter((t) => t.type === "text") as Extract<TrackRecord, { type: "text" }>[];

  it.each([
    ["mid-way, on the nearest frame, for 5 s", 3.01, 3, 5],
    ["near the end, up to the end", 10, 10, 2],
    ["at the end, from the start", 12, 0, 5],
  ])("at the playhead %s", async (_, at, start, duration) => {
    const editor = await silentProject(at);
    const added = addCueByHand(editor)!;
    const [track] = texts(editor.timeline.getTracks());
    expect(track).toMatchObject({ id: added.trackId, name: "Subtitles" });
    expect(track!.elements).toHaveLength(1);
    const cue = track!.elements[0] as TextElement;
    expect(cue).toMatchObject({ id: added.cueId, content: "", startTime: start });
    expect(cue.duration).toBeCloseTo(duration, 9);
  });

  it("puts the cue above the main track in the project's style, selected, as one undo step; the next goes on the same track", async () => {
    const editor = await silentProject(0);
    const first = addCueByHand(editor)!;
    const tracks = editor.timeline.getTracks();
    expect(tracks.map((t) => t.type)).toEqual(["text", "video"]);
    const preset = getDefaultSubtitlePreset(720);
    const cue = tracks[0]!.elements[0] as TextElement;
    expect(cue.fontSize).toBe(preset.fontSize);
    expect(cue.transform.position.y).toBe(preset.positionY);
    expect(editor.selection.getSelectedElements()).toEqual([{ trackId: first.trackId, elementId: first.cueId }]);

    editor.command.undo();
    expect(texts(editor.timeline.getTracks())).toEqual([]);
    editor.command.redo();
    expect(texts(editor.timeline.getTracks()).map((t) => t.id)).toEqual([first.trackId]);

    // Emptied again (the cue deleted), the track takes the next cue.
    editor.timeline.replaceTextTrackElements({ trackId: first.trackId, elements: [], pushHistory: true });
    const second = addCueByHand(editor)!;
    expect(second.trackId).toBe(first.trackId);
    expect(texts(editor.timeline.getTracks())).toHaveLength(1);
  });
});
