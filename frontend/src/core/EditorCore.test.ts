import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { EditorCore } from "./EditorCore";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import { createVideoElement, createAudioElement, type TextElement, type TrackRecord } from "./projectRecord";
import type { MediaAsset } from "./mediaRecord";
import { useSubtitleJobStore } from "./subtitleJobStore";

afterEach(stopEditors);

const ids = (tracks: TrackRecord[]) => tracks.map((t) => `${t.type}:${t.elements.map((e) => e.id).join(",")}`);
const text = (content: string, startTime: number, duration = 2) =>
  ({ ...cue("x", startTime, duration, { content }), id: undefined }) as unknown as TextElement;

function addVideoAsset(editor: EditorCore, extra: Partial<MediaAsset> = {}) {
  const asset = { id: "m1", name: "clip.mp4", type: "video", sourcePath: "/v.mp4", sourceStatus: "resolved", width: 1280, height: 720, fps: 25, file: new File([], "clip.mp4"), ...extra } as MediaAsset;
  (editor.media as unknown as { assets: MediaAsset[] }).assets = [asset];
  return asset;
}

describe("history", () => {
  it("records edits, undoes and redoes with the same ids; a new edit empties the redo stack", async () => {
    const { editor } = await openEditor();
    const id = editor.timeline.addTrack({ type: "audio" });
    expect(editor.timeline.getTrackById({ trackId: id })?.type).toBe("audio");
    editor.command.undo();
    expect(editor.timeline.getTrackById({ trackId: id })).toBeNull();
    expect(editor.command.canRedo()).toBe(true);
    editor.command.redo();
    expect(editor.timeline.getTrackById({ trackId: id })).not.toBeNull();
    editor.command.undo();
    editor.timeline.addTrack({ type: "text" });
    expect(editor.command.canRedo()).toBe(false);
  });

  it("an edit with pushHistory false leaves both lists alone (the live-edit convention)", async () => {
    const { editor } = await openEditor();
    const c = editor.timeline.insertElement({ element: text("hello", 0), placement: { mode: "auto" } });
    const trackId = c.getTrackId()!;
    editor.command.clear();
    for (const d of [3, 4]) editor.timeline.updateElementDuration({ trackId, elementId: c.getElementId(), duration: d, pushHistory: false });
    expect(editor.command.canUndo()).toBe(false);
    editor.timeline.updateElementDuration({ trackId, elementId: c.getElementId(), duration: 2, pushHistory: false });
    editor.timeline.updateElementDuration({ trackId, elementId: c.getElementId(), duration: 6 });
    editor.command.undo();
    expect(editor.subtitle.getCue(c.getElementId())?.duration).toBe(2);
    expect(editor.command.canUndo()).toBe(false);
  });

  it("adding a video track returns the main track and adds nothing; removing the main track changes nothing", async () => {
    const { editor } = await openEditor();
    const before = editor.timeline.getTracks();
    const main = before[0]!;
    expect(editor.timeline.addTrack({ type: "video" })).toBe(main.id);
    editor.timeline.removeTrack({ trackId: main.id });
    expect(editor.timeline.getTracks()).toHaveLength(1);
    editor.command.undo();
    editor.command.undo();
    expect(editor.timeline.getTracks().map((t) => t.id)).toEqual([main.id]);
  });
});

describe("inserting", () => {
  it("refuses a second visual clip but keeps the refused edit's history slot", async () => {
    const { editor } = await openEditor();
    addVideoAsset(editor);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const v = createVideoElement({ mediaId: "m1", name: "clip", duration: 10, startTime: 0 });
    editor.timeline.insertElement({ element: v, placement: { mode: "auto" } });
    const tracks = editor.timeline.getTracks();
    editor.timeline.insertElement({ element: { ...v }, placement: { mode: "auto" } });
    expect(error.mock.calls.at(-1)?.[1]).toBe("Only one visual clip is allowed in the timeline");
    expect(editor.timeline.getTracks()).toBe(tracks);
    editor.command.undo();
    expect(ids(editor.timeline.getTracks())).toEqual(ids(tracks));
  });

  it.each([
    [{ mode: "explicit", trackId: "nope" }, "text", "Track not found: nope"],
    [{ mode: "auto", trackType: "audio" }, "text", "text elements cannot be placed on audio tracks"],
    [{ mode: "auto" }, "empty", "Text element must have content"],
  ] as const)("placement %o of a %s element is refused with %s", async (placement, kind, message) => {
    const { editor } = await openEditor();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const before = editor.timeline.getTracks();
    editor.timeline.insertElement({ element: text(kind === "empty" ? "" : "x", 0), placement });
    expect(error.mock.calls.at(-1)?.[1]).toBe(message);
    expect(editor.timeline.getTracks()).toBe(before);
  });

  it("throws when a visual clip has no main track to go to", async () => {
    const { editor } = await openEditor();
    editor.project.updateTracks({ tracks: [] });
    expect(() =>
      editor.timeline.insertElement({ element: createVideoElement({ mediaId: "m", name: "v", duration: 1, startTime: 0 }), placement: { mode: "auto" } }),
    ).toThrow("Main video track is missing");
  });

  it("the first visual clip sets canvas and fps without history; undo keeps them", async () => {
    const { editor } = await openEditor();
    addVideoAsset(editor);
    editor.timeline.insertElement({ element: createVideoElement({ mediaId: "m1", name: "v", duration: 4, startTime: 2 }), placement: { mode: "auto" } });
    const s = editor.project.getActive().settings;
    expect([s.canvasSize, s.originalCanvasSize, s.fps]).toEqual([{ width: 1280, height: 720 }, { width: 1280, height: 720 }, 25]);
    expect(editor.timeline.getTracks()[0]!.elements[0]!.startTime).toBe(0);
    editor.command.undo();
    expect(editor.command.canUndo()).toBe(false);
    expect(editor.timeline.getTotalDuration()).toBe(0);
    expect(editor.project.getActive().settings.fps).toBe(25);
  });

  it("puts text on the first free text track, else a new Text track above the first video track", async () => {
    const { editor } = await openEditor();
    const a = editor.timeline.insertElement({ element: text("a", 0), placement: { mode: "auto" } });
    const b = editor.timeline.insertElement({ element: text("b", 5), placement: { mode: "auto" } });
    expect(b.getTrackId()).toBe(a.getTrackId());
    const c = editor.timeline.insertElement({ element: text("c", 1), placement: { mode: "auto" } });
    const tracks = editor.timeline.getTracks();
    expect(c.getTrackId()).not.toBe(a.getTrackId());
    expect(tracks.map((t) => t.type)).toEqual(["text", "text", "video"]);
    expect(tracks[1]!.id).toBe(c.getTrackId());
    expect(tracks[1]!.name).toBe("Text track");
    // The cues live in the cue store.
    expect(editor.subtitle.getCue(c.getElementId())?.content).toBe("c");
  });
});

describe("moving and muting", () => {
  it("moving the only element of a track removes the track; a new audio track above text is sorted last", async () => {
    const { editor } = await openEditor();
    const t = editor.timeline.insertElement({ element: text("a", 0), placement: { mode: "auto" } });
    const au = editor.timeline.insertElement({ element: createAudioElement({ mediaId: "m", name: "a", duration: 3, startTime: 0 }), placement: { mode: "auto" } });
    editor.timeline.moveElement({ sourceTrackId: au.getTrackId()!, targetTrackId: "new", elementId: au.getElementId(), newStartTime: 1, createTrack: { type: "audio", index: 0 } });
    const tracks = editor.timeline.getTracks();
    expect(tracks.map((x) => x.type)).toEqual(["text", "video", "audio"]);
    expect(tracks[2]!.id).toBe("new");
    expect(tracks[2]!.elements[0]!.startTime).toBe(1);
    expect(tracks.some((x) => x.id === au.getTrackId())).toBe(false);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    editor.timeline.moveElement({ sourceTrackId: t.getTrackId()!, targetTrackId: "new", elementId: t.getElementId(), newStartTime: 0 });
    expect(error.mock.calls.at(-1)?.[1]).toBe("text elements cannot be placed on audio tracks");
    editor.timeline.moveElement({ sourceTrackId: "zz", targetTrackId: "new", elementId: "q", newStartTime: 0 });
    expect(error.mock.calls.at(-1)?.[1]).toBe("Source track or element not found");
    editor.timeline.moveElement({ sourceTrackId: t.getTrackId()!, targetTrackId: "none", elementId: t.getElementId(), newStartTime: 0 });
    expect(error.mock.calls.at(-1)?.[1]).toBe("Target track not found");
  });

  it("toggling mute of a muted and an unmuted clip mutes both, then unmutes both", async () => {
    const { editor } = await openEditor();
    const refs = [0, 10].map((s) => {
      const c = editor.timeline.insertElement({ element: createAudioElement({ mediaId: "m", name: "a", duration: 3, startTime: s }), placement: { mode: "auto" } });
      return { trackId: c.getTrackId()!, elementId: c.getElementId() };
    });
    editor.timeline.updateElements({ updates: [{ ...refs[0]!, updates: { muted: true } }] });
    const muted = () => editor.timeline.getElementsWithTracks({ elements: refs }).map(({ element }) => (element as { muted: boolean }).muted);
    editor.timeline.toggleElementsMuted({ elements: refs });
    expect(muted()).toEqual([true, true]);
    editor.timeline.toggleElementsMuted({ elements: refs });
    expect(muted()).toEqual([false, false]);
  });

  it("a negative start moves targets to 0; the main visual clip stays put", async () => {
    const { editor } = await openEditor();
    addVideoAsset(editor);
    const v = editor.timeline.insertElement({ element: createVideoElement({ mediaId: "m1", name: "v", duration: 9, startTime: 0 }), placement: { mode: "auto" } });
    const a = editor.timeline.insertElement({ element: text("a", 4), placement: { mode: "auto" } });
    const b = editor.timeline.insertElement({ element: createAudioElement({ mediaId: "m", name: "a", duration: 3, startTime: 5 }), placement: { mode: "auto" } });
    const refs = [v, a, b].map((c) => ({ trackId: c.getTrackId()!, elementId: c.getElementId() }));
    editor.timeline.updateElementStartTime({ elements: refs, startTime: -3 });
    expect(editor.timeline.getElementsWithTracks({ elements: refs }).map(({ element }) => element.startTime)).toEqual([0, 0, 0]);
    editor.timeline.updateElementStartTime({ elements: refs, startTime: 2 });
    expect(editor.timeline.getElementsWithTracks({ elements: refs }).map(({ element }) => element.startTime)).toEqual([0, 2, 2]);
  });
});

describe("resizing", () => {
  it("one resize is one undo step and never reaches over a neighbour on its track", async () => {
    const { editor } = await openEditor();
    editor.timeline.updateTracks([
      ...editor.timeline.getTracks(),
      { id: "t", name: "T", type: "text", hidden: false, elements: [cue("c1", 0, 0.9), cue("c2", 1, 1.5), cue("c3", 2.75, 1)] },
    ]);
    editor.command.clear();
    const span = (id: string) => {
      const c = editor.subtitle.getCue(id)!;
      return [c.startTime, c.startTime + c.duration];
    };
    // Asked for 1.0..3.14 (over cue 3) and then 0.5..2.5 (over cue 1).
    editor.timeline.resizeElement({ trackId: "t", elementId: "c2", trimStart: 0, trimEnd: 0, startTime: 1, duration: 2.14 });
    expect(span("c2")).toEqual([1, 2.75]);
    editor.timeline.resizeElement({ trackId: "t", elementId: "c2", trimStart: 0, trimEnd: 0, startTime: 0.5, duration: 2.25 });
    expect(span("c2")).toEqual([0.9, 2.75]);
    editor.command.undo();
    expect(span("c2")).toEqual([1, 2.75]);
    editor.command.undo();
    expect(span("c2")).toEqual([1, 2.5]);
    expect(editor.command.canUndo()).toBe(false);
  });
});

describe("cue edits", () => {
  it("a content-only edit gives a content notice and no timeline notice; undo restores the list", async () => {
    const { editor } = await openEditor();
    const c = editor.timeline.insertElement({ element: text("hello", 0), placement: { mode: "auto" } });
    const trackId = c.getTrackId()!;
    const before = editor.subtitle.getCuesForTrack(trackId);
    const kinds: string[] = [];
    editor.subtitle.subscribe({}, (s) => kinds.push(s.kind));
    const timelineNotices = vi.fn();
    editor.timeline.subscribe(timelineNotices);
    editor.timeline.updateElements({ updates: [{ trackId, elementId: c.getElementId(), updates: { content: "bye" } }] });
    expect(kinds).toEqual(["content-edit"]);
    expect(timelineNotices).not.toHaveBeenCalled();
    expect(editor.timeline.getTracks().find((t) => t.id === trackId)!.elements[0]).toMatchObject({ content: "bye" });
    editor.command.undo();
    expect(editor.subtitle.getCuesForTrack(trackId)).toEqual(before);
  });

  it("the projection is cached per track list and cue-store version", async () => {
    const { editor } = await openEditor();
    const a = editor.timeline.getTracks();
    expect(editor.timeline.getTracks()).toBe(a);
    const c = editor.timeline.insertElement({ element: text("x", 0), placement: { mode: "auto" } });
    const b = editor.timeline.getTracks();
    expect(b).not.toBe(a);
    editor.subtitle.patchCue({ id: c.getElementId(), patch: { content: "y" } });
    expect(editor.timeline.getTracks()).not.toBe(b);
  });

  it("updateTracks replaces only the text tracks whose cue objects changed, in one transaction", async () => {
    const { editor } = await openEditor();
    const a = editor.timeline.insertElement({ element: text("a", 0), placement: { mode: "auto" } });
    editor.timeline.insertElement({ element: text("b", 1), placement: { mode: "auto" } });
    const signals: { kind: string; trackIds?: Set<string> }[] = [];
    editor.subtitle.subscribe({}, (s) => signals.push(s));
    const tracks = editor.timeline.getTracks();
    editor.timeline.updateTracks(tracks.map((t) => (t.id === a.getTrackId() ? { ...t, elements: [...t.elements.map((e) => ({ ...e }))] } as TrackRecord : t)));
    expect(signals).toHaveLength(1);
    expect(signals[0]!.trackIds).toEqual(new Set([a.getTrackId()]));
  });
});

describe("bookmarks at 30 fps", () => {
  it.each([
    [[], 1.01, [1]],
    [[1], 1.0004, []],
    [[1.0005], 1, []],
    [[2], 1, [1, 2]],
  ])("stored %o, toggle at %s gives %o", async (stored, time, result) => {
    const { editor } = await openEditor();
    editor.project.updateBookmarks({ bookmarks: stored });
    expect(editor.timeline.isBookmarked({ time })).toBe(stored.length > 0 && stored.some((b) => Math.abs(b - Math.round(time * 30) / 30) <= 0.001));
    editor.timeline.toggleBookmark({ time });
    expect(editor.timeline.getBookmarks()).toEqual(result);
  });
});

describe("clause-group reconciliation", () => {
  const mapping = { trackId: "src", jobId: "j", mediaId: "m1", projectId: "p", mediaFingerprint: "f", sourceLanguage: "en", translationTrackId: "tr" };
  const group = (id: string, start: number, end: number) => ({ id, mediaId: "m1", envelope: { start, end }, sentenceIndex: 0, revision: 3, speakerId: "S1" });

  beforeEach(() => {
    useSubtitleJobStore.setState({
      subtitleTrackMap: {
        "p:m1": {
          ...mapping,
          translationCache: [{ targetLanguage: "es", groups: [{ clauseGroupId: "g", sourceCues: [], translationCues: [] }, { clauseGroupId: "h", sourceCues: [], translationCues: [] }] }],
        },
      },
    });
  });
  afterEach(() => useSubtitleJobStore.setState({ subtitleTrackMap: {} }));

  async function setUp(shift: number) {
    const { editor } = await openEditor();
    const textTrack = (id: string, elements: TextElement[]) => ({ id, name: id, type: "text", hidden: false, elements }) as TrackRecord;
    editor.timeline.updateTracks([
      textTrack("src", [cue("a", 0, 1, { clauseGroupId: "g" }), cue("b", 1, 1 + shift, { clauseGroupId: "g" }), cue("c", 5, 1, { clauseGroupId: "h" }), cue("d", 8, 1, { clauseGroupId: "new" })]),
      textTrack("tr", [cue("ta", 0, 2, { clauseGroupId: "g" })]),
      ...editor.timeline.getTracks(),
    ]);
    editor.subtitle.setClauseGroupsForMedia({ mediaId: "m1", records: [group("g", 0, 2), group("h", 5, 6), group("gone", 10, 11)] });
    editor.command.clear();
    const src = editor.subtitle.getCuesForTrack("src");
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: [...src], reconcileSourceTrackId: "src" });
    return editor;
  }

  it("a group moved by 0.4 ms keeps its id and revision", async () => {
    const editor = await setUp(0.0004);
    const records = editor.subtitle.getClauseGroupsForMedia("m1");
    expect(records.map((r) => [r.id, r.revision])).toEqual([["g", 3], ["h", 3], ["new", 0]]);
    expect(records[0]!.envelope.end).toBeCloseTo(2.0004, 6);
    expect(useSubtitleJobStore.getState().subtitleTrackMap["p:m1"]!.translationCache![0]!.groups).toHaveLength(2);
  });

  it("a group whose end moved by 1 ms gets a new id on both tracks, and its cached translations go", async () => {
    const editor = await setUp(0.001);
    const records = editor.subtitle.getClauseGroupsForMedia("m1");
    const fresh = records[0]!;
    expect(fresh.id).not.toBe("g");
    expect([fresh.revision, fresh.speakerId]).toEqual([0, "S1"]);
    expect(editor.subtitle.getCue("a")?.clauseGroupId).toBe(fresh.id);
    expect(editor.subtitle.getCue("ta")?.clauseGroupId).toBe(fresh.id);
    expect(useSubtitleJobStore.getState().subtitleTrackMap["p:m1"]!.translationCache![0]!.groups.map((g) => g.clauseGroupId)).toEqual(["h"]);
    // Undo puts back the cues, the records and the cache.
    editor.command.undo();
    expect(editor.subtitle.getClauseGroupsForMedia("m1").map((r) => r.id)).toEqual(["g", "h", "gone"]);
    expect(editor.subtitle.getCue("ta")?.clauseGroupId).toBe("g");
    expect(useSubtitleJobStore.getState().subtitleTrackMap["p:m1"]!.translationCache![0]!.groups).toHaveLength(2);
    // Redo gives the group the id it got the first time, on both tracks.
    editor.command.redo();
    expect(editor.subtitle.getClauseGroupsForMedia("m1")[0]!.id).toBe(fresh.id);
    expect([editor.subtitle.getCue("a")?.clauseGroupId, editor.subtitle.getCue("ta")?.clauseGroupId]).toEqual([fresh.id, fresh.id]);
  });

  it("a track no mapping names changes nothing", async () => {
    const { editor } = await openEditor();
    const { reconcileClauseGroupsForTrack } = await import("./clauseGroupReconciliation");
    const c = editor.timeline.insertElement({ element: text("x", 0), placement: { mode: "auto" } });
    const version = editor.subtitle.getVersion();
    expect(reconcileClauseGroupsForTrack({ editor, trackId: c.getTrackId()! }).size).toBe(0);
    expect(editor.subtitle.getVersion()).toBe(version);
  });
});

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const change = (editor: EditorCore) => editor.timeline.addTrack({ type: "text" });

  it("three changes 300 ms apart give one save 800 ms after the last", async () => {
    const { editor, fake } = await openEditor();
    const saves = () => fake.callsOf("save_project_record").length;
    const base = saves();
    const t0 = Date.now();
    for (let i = 0; i < 3; i++) {
      change(editor);
      await vi.advanceTimersByTimeAsync(300);
    }
    await vi.advanceTimersByTimeAsync(499);
    expect(saves()).toBe(base);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toBe(base + 1);
    expect(fake.callsOf("save_project_record").at(-1)!.startMs - t0).toBe(600 + 800);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toBe(base + 1);
    expect(editor.save.getIsDirty()).toBe(false);
  });

  it("a change during a save gives exactly one more save", async () => {
    const { editor, fake } = await openEditor();
    fake.answer("save_project_record", null, 500);
    const base = fake.callsOf("save_project_record").length;
    change(editor);
    await vi.advanceTimersByTimeAsync(900);
    expect(editor.save.getIsDirty()).toBe(true);
    change(editor);
    change(editor);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("save_project_record").length).toBe(base + 2);
  });

  it("a failed save leaves the editor dirty, shows the error, and the next change saves", async () => {
    const { editor, fake } = await openEditor();
    const shown = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("save_project_record", "disk full");
    change(editor);
    await vi.advanceTimersByTimeAsync(1000);
    expect(editor.save.getIsDirty()).toBe(true);
    expect(shown).toHaveBeenCalledWith("Failed to save project", { description: "disk full" });
    await vi.advanceTimersByTimeAsync(5000);
    const attempts = fake.callsOf("save_project_record").length;
    fake.answer("save_project_record", null);
    change(editor);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.callsOf("save_project_record").length).toBe(attempts + 1);
    expect(editor.save.getIsDirty()).toBe(false);
  });

  it("prepareExit fails when its save fails; flush saves again", async () => {
    const { editor, fake } = await openEditor();
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("save_project_record", "disk full");
    expect(await editor.project.prepareExit()).toBe(false);
    fake.answer("save_project_record", null);
    expect(await editor.save.flush()).toBe(true);
  });

  it("a change while no project is open drops the pending save", async () => {
    const { editor, fake } = await openEditor();
    editor.project.closeProject();
    const base = fake.callsOf("save_project_record").length;
    editor.save.markDirty();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.callsOf("save_project_record").length).toBe(base);
    expect(editor.save.getIsDirty()).toBe(false);
  });
});

describe("history marks", () => {
  const contentOf = (editor: EditorCore, id: string) => editor.subtitle.getCue(id)?.content;
  async function typing() {
    const { editor } = await openEditor();
    const c = editor.timeline.insertElement({ element: text("a", 0), placement: { mode: "auto" } });
    editor.command.clear();
    const type = (content: string) =>
      editor.timeline.updateElements({ updates: [{ trackId: c.getTrackId()!, elementId: c.getElementId(), updates: { content } }] });
    return { editor, id: c.getElementId(), type };
  }

  it("a gesture recorded as it goes folds into one step, undone and redone whole", async () => {
    const { editor, id, type } = await typing();
    editor.command.mark("typing");
    for (const t of ["ab", "abc", "abcd"]) type(t);
    editor.command.squashToMark("typing");
    editor.command.undo();
    expect(contentOf(editor, id)).toBe("a");
    expect(editor.command.canUndo()).toBe(false);
    editor.command.redo();
    expect(contentOf(editor, id)).toBe("abcd");
  });

  it("a cancelled gesture leaves neither its changes nor a step", async () => {
    const { editor, id, type } = await typing();
    type("before");
    editor.command.mark("typing");
    type("x");
    type("xy");
    editor.command.bailToMark("typing");
    expect(contentOf(editor, id)).toBe("before");
    editor.command.undo();
    expect(contentOf(editor, id)).toBe("a");
  });

  it("a mark past an undo, a nested mark and an unknown or cleared mark", async () => {
    const { editor, id, type } = await typing();
    type("one");
    editor.command.mark("outer");
    type("two");
    editor.command.mark("inner");
    type("three");
    editor.command.squashToMark("inner");
    editor.command.squashToMark("outer");
    editor.command.undo();
    expect(contentOf(editor, id)).toBe("one");
    // Undone below a mark: the squash folds what was recorded after the undo.
    editor.command.mark("m");
    editor.command.undo();
    type("four");
    type("five");
    editor.command.squashToMark("m");
    editor.command.undo();
    expect(contentOf(editor, id)).toBe("a");
    editor.command.squashToMark("nothing");
    editor.command.mark("gone");
    editor.command.clear();
    type("six");
    editor.command.bailToMark("gone");
    expect(contentOf(editor, id)).toBe("six");
  });
});
