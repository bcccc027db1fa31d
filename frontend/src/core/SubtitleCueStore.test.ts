import { describe, expect, it } from "vitest";
import { SubtitleCueStore, type CueStoreSignal } from "./SubtitleCueStore";
import { cue } from "@/test/testEditor";
import type { TrackRecord } from "./projectRecord";

function storeWith(tracks: Record<string, ReturnType<typeof cue>[]>, clauseGroups = {}) {
  const store = new SubtitleCueStore();
  const list = Object.entries(tracks).map(
    ([id, elements]) => ({ id, name: id, type: "text", hidden: false, elements }) as TrackRecord,
  );
  store.hydrateFromProject({ tracks: list, clauseGroups });
  return store;
}

function record(store: SubtitleCueStore) {
  const signals: CueStoreSignal[] = [];
  store.subscribe({}, (s) => signals.push(s));
  return signals;
}

describe("visible cues", () => {
  const store = storeWith({ t: [cue("c", 2, 2)] });
  it.each([
    [1.999, []],
    [2, ["c"]],
    [3.999, ["c"]],
    [4, []],
    [NaN, []],
    [Infinity, []],
  ])("a cue [2, 4) at %s", (time, ids) => {
    expect(store.getVisibleAt({ time }).map((c) => c.id)).toEqual(ids);
  });

  it("orders equal starts by id and merges tracks by cue order", () => {
    const s = storeWith({ x: [cue("b", 5, 1)], y: [cue("a", 5, 1), cue("z", 4.5, 1)] });
    expect(s.getCuesForTrack("y").map((c) => c.id)).toEqual(["z", "a"]);
    expect(s.getVisibleAt({ time: 5.2 }).map((c) => c.id)).toEqual(["z", "a", "b"]);
    expect(s.getActiveAt({ trackIds: ["x"], time: 5.2 })?.id).toBe("b");
  });

  it("finds a long cue behind many short ones", () => {
    const short = Array.from({ length: 200 }, (_, i) => cue(`s${i}`, i * 0.5, 0.4));
    const s = storeWith({ t: [cue("long", 0, 60), ...short] });
    expect(s.getVisibleAt({ time: 30 }).map((c) => c.id)).toEqual(["long", "s60"]);
    expect(s.getVisibleAt({ time: 30.45 }).map((c) => c.id)).toEqual(["long"]);
  });
});

describe("changes and signals", () => {
  it.each([
    [{ content: "x" }, "content-edit"],
    [{ content: "x", startTime: 9 }, "timing-edit"],
    [{ duration: 3 }, "timing-edit"],
    [{ color: "#f00" }, "style-edit"],
  ] as const)("patch %o raises %s", (patch, kind) => {
    const store = storeWith({ t: [cue("a", 1, 1), cue("b", 2, 1)] });
    const signals = record(store);
    const before = store.getCue("a");
    store.patchCue({ id: "a", patch });
    expect(signals.map((s) => s.kind)).toEqual([kind]);
    expect(signals[0]!.cueIds).toEqual(new Set(["a"]));
    expect(store.getCue("a")).not.toBe(before);
    expect(before?.content).toBe("a");
  });

  it("re-orders a track when a start moves and keeps the index right", () => {
    const store = storeWith({ t: [cue("a", 1, 1), cue("b", 2, 1)] });
    store.patchCue({ id: "a", patch: { startTime: 9 } });
    expect(store.getCuesForTrack("t").map((c) => c.id)).toEqual(["b", "a"]);
    expect(store.getVisibleAt({ time: 9.5 }).map((c) => c.id)).toEqual(["a"]);
    expect(store.getVisibleAt({ time: 1.5 })).toEqual([]);
  });

  it("a text or style edit puts the new cue in the track's list in place and leaves the earlier list as it was", () => {
    // Equal starts, and an edit between lists: the edited cue is found among the cues sharing its start.
    const store = storeWith({ t: [cue("a", 1, 1), cue("b", 2, 1), cue("c", 2, 1), cue("d", 2, 1), cue("e", 3, 1)] });
    const earlier = store.getCuesForTrack("t");
    store.patchCue({ id: "c", patch: { content: "typed" } });
    store.patchCue({ id: "d", patch: { color: "#f00" } });
    const after = store.getCuesForTrack("t");
    expect(after.map((c) => c.id)).toEqual(["a", "b", "c", "d", "e"]);
    expect(after[2]).toBe(store.getCue("c"));
    expect(after[2]!.content).toBe("typed");
    expect(after[3]!.color).toBe("#f00");
    expect(earlier.map((c) => c.content)).toEqual(["a", "b", "c", "d", "e"]);
    expect(after).not.toBe(earlier);
    expect(store.getVisibleAt({ time: 2.5 }).map((c) => c.content)).toEqual(["b", "typed", "d"]);
  });

  it("an unknown id raises nothing and keeps the version", () => {
    const store = storeWith({ t: [cue("a", 1, 1)] });
    const signals = record(store);
    const version = store.getVersion();
    store.patchCue({ id: "nope", patch: { content: "x" } });
    store.moveCue({ id: "nope", targetTrackId: "t" });
    expect(signals).toEqual([]);
    expect(store.getVersion()).toBe(version);
  });

  it("merges a transaction's signals per kind with one version step, nested ones at the outermost end", () => {
    const store = storeWith({ t: [cue("a", 1, 1)], u: [] });
    const signals = record(store);
    const version = store.getVersion();
    store.transaction(() => {
      store.replaceTrackCues({ trackId: "t", cues: [cue("b", 1, 1)] });
      store.transaction(() => {
        store.replaceTrackCues({ trackId: "u", cues: [cue("c", 2, 1)] });
        store.setClauseGroupsForMedia({ mediaId: "m", records: [] });
      });
      expect(signals).toEqual([]);
    });
    expect(store.getVersion()).toBe(version + 1);
    expect(signals.map((s) => s.kind)).toEqual(["structural", "clause-groups-changed"]);
    expect(signals[0]!.trackIds).toEqual(new Set(["t", "u"]));
    expect(signals[0]!.mediaIds).toBeUndefined();
    expect(store.getCue("a")).toBeNull();
  });

  it("delivers what was queued even when the transaction fails", () => {
    const store = storeWith({ t: [] });
    const signals = record(store);
    expect(() =>
      store.transaction(() => {
        store.insertCue({ trackId: "t", cue: cue("a", 0, 1) });
        throw new Error("boom");
      }),
    ).toThrow("boom");
    expect(signals.map((s) => s.kind)).toEqual(["structural"]);
    store.insertCue({ trackId: "t", cue: cue("b", 0, 1) });
    expect(signals).toHaveLength(2);
  });

  it("listeners with kinds only get those kinds", () => {
    const store = storeWith({ t: [cue("a", 1, 1)] });
    const got: string[] = [];
    store.subscribe({ kinds: ["content-edit"] }, (s) => got.push(s.kind));
    store.patchCue({ id: "a", patch: { color: "red" } });
    store.patchCue({ id: "a", patch: { content: "hi" } });
    expect(got).toEqual(["content-edit"]);
  });

  it("moves, deletes and removes tracks", () => {
    const store = storeWith({ t: [cue("a", 1, 1), cue("b", 3, 1)], u: [] });
    store.moveCue({ id: "a", targetTrackId: "u", newStartTime: 5 });
    expect(store.getCuesForTrack("t").map((c) => c.id)).toEqual(["b"]);
    expect(store.getCuesForTrack("u").map((c) => [c.id, c.startTime])).toEqual([["a", 5]]);
    store.deleteCue({ id: "b" });
    expect(store.getCuesForTrack("t")).toEqual([]);
    const signals = record(store);
    store.removeTrack({ trackId: "u" });
    expect(store.getCue("a")).toBeNull();
    expect(store.getTrackIds()).toEqual(["t"]);
    expect(signals[0]!.cueIds).toEqual(new Set(["a"]));
  });

  it("indexes an id given twice once, in its first place with its last cue, and an id of two tracks in the later one", () => {
    const store = storeWith({ t: [cue("a", 1, 1), cue("b", 2, 1), { ...cue("a", 1, 1), content: "last" }], u: [cue("b", 4, 1), cue("c", 5, 1)] });
    expect(store.getCuesForTrack("t").map((c) => [c.id, c.content])).toEqual([["a", "last"]]);
    expect(store.getCuesForTrack("u").map((c) => c.id)).toEqual(["b", "c"]);
    expect(store.getTrackIdForCue("b")).toBe("u");
    // Replacing a track's cues with a list that repeats an id does the same.
    store.replaceTrackCues({ trackId: "u", cues: [cue("c", 5, 1), cue("d", 6, 1), { ...cue("c", 5, 1), content: "again" }] });
    expect(store.getCuesForTrack("u").map((c) => [c.id, c.content])).toEqual([["c", "again"], ["d", "d"]]);
    expect(store.getCue("b")).toBeNull();
    // A project with two tracks of one id keeps the second.
    const twice = new SubtitleCueStore();
    const track = (elements: ReturnType<typeof cue>[]) => ({ id: "t", name: "t", type: "text", hidden: false, elements }) as TrackRecord;
    twice.hydrateFromProject({ tracks: [track([cue("x", 1, 1)]), track([cue("y", 2, 1)])], clauseGroups: {} });
    expect(twice.getCuesForTrack("t").map((c) => c.id)).toEqual(["y"]);
    expect(twice.getCue("x")).toBeNull();
  });

  it("restoring an undo snapshot drops media keys added after it", () => {
    const g = { id: "g", mediaId: "m1", envelope: { start: 0, end: 1 }, sentenceIndex: 0, revision: 0 };
    const store = storeWith({ t: [cue("a", 1, 1)] }, { m1: [g] });
    const snapshot = store.snapshotForUndo({ trackIds: ["t"], includeClauseGroups: true });
    store.setClauseGroupsForMedia({ mediaId: "m2", records: [{ ...g, mediaId: "m2" }] });
    store.replaceTrackCues({ trackId: "t", cues: [] });
    const signals = record(store);
    store.restoreFromUndo(snapshot);
    expect(Object.keys(store.serializeClauseGroups())).toEqual(["m1"]);
    expect(store.getCuesForTrack("t").map((c) => c.id)).toEqual(["a"]);
    expect(signals.map((s) => s.kind)).toEqual(["structural", "clause-groups-changed"]);
    expect(signals[1]!.mediaIds).toEqual(new Set(["m2", "m1"]));
  });
});
