import { beforeEach, describe, expect, it } from "vitest";
import {
  canPlaceElementOnTrack,
  computeTotalDuration,
  createAudioElement,
  createTextElement,
  createTrack,
  defaultTrackInsertIndex,
  deserializeProject,
  hasOverlap,
  omitUndefined,
  resolveMainTrackStartTime,
  serializeProject,
  subtitleCueDefaults,
  type Project,
  type TrackRecord,
} from "./projectRecord";
import { migrateProjectRecord } from "./projectMigrations";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "./subtitleJobStore";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object") {
    for (const v of Object.values(value)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

function mapping(over: Partial<SubtitleTrackMapping>): SubtitleTrackMapping {
  return {
    trackId: "t-src",
    jobId: "job-1",
    mediaId: "media-1",
    projectId: "p1",
    mediaFingerprint: "abc",
    sourceLanguage: "en",
    ...over,
  };
}

const cue = (id: string, start: number, duration: number, extra: Record<string, unknown> = {}) => ({
  id,
  name: "Subtitle",
  type: "text",
  startTime: start,
  duration,
  trimStart: 0,
  trimEnd: 0,
  content: id,
  ...extra,
});

function v3Record(tracks: unknown[], extra: Record<string, unknown> = {}) {
  return {
    metadata: { id: "p1", name: "P", duration: 10, createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-02T00:00:00.000Z" },
    tracks,
    bookmarks: [],
    settings: { fps: 30 },
    version: 3,
    ...extra,
  };
}

const mainTrack = { id: "main", name: "Main Track", type: "video", elements: [], muted: false, isMain: true };

beforeEach(() => {
  useSubtitleJobStore.setState({ subtitleTrackMap: {} });
});

describe("migrateProjectRecord", () => {
  it("raises versions without a step by one and builds clause groups on the way to 6", () => {
    for (const version of [undefined, 0, 1, 2]) {
      const record = v3Record([mainTrack, { id: "tx", type: "text", elements: [cue("a", 0, 1)] }], { version });
      const out = migrateProjectRecord(record) as Record<string, any>;
      expect(out.version, `version ${version}`).toBe(6);
      expect(Object.keys(out.clauseGroups)).toEqual(["orphan:tx"]);
    }
  });

  it.each([
    {
      name: "a track no mapping names is an orphan",
      mappings: {} as Record<string, SubtitleTrackMapping>,
      tracks: [{ id: "tx", type: "text", elements: [cue("a", 1, 2, { clauseGroupId: "g1", sentenceIndex: 3 })] }],
      groups: { "orphan:tx": [{ id: "g1", mediaId: "orphan:tx", envelope: { start: 1, end: 3 }, sentenceIndex: 3, revision: 0 }] },
    },
    {
      name: "a translation track and its source track share the media's list",
      mappings: { "p1:media-1": mapping({ trackId: "t-src", translationTrackId: "t-tr" }) },
      tracks: [
        { id: "t-src", type: "text", elements: [cue("a", 0, 2, { clauseGroupId: "g1" })] },
        { id: "t-tr", type: "text", elements: [cue("b", 0, 2, { clauseGroupId: "g2" })] },
      ],
      groups: {
        "media-1": [
          { id: "g1", mediaId: "media-1", envelope: { start: 0, end: 2 }, sentenceIndex: 0, revision: 0 },
          { id: "g2", mediaId: "media-1", envelope: { start: 0, end: 2 }, sentenceIndex: 0, revision: 0 },
        ],
      },
    },
  ])("$name", ({ mappings, tracks, groups }) => {
    useSubtitleJobStore.setState({ subtitleTrackMap: mappings });
    const out = migrateProjectRecord(v3Record([mainTrack, ...tracks], { clauseGroups: { stale: [{ id: "x" }] } })) as any;
    expect(out.clauseGroups).toEqual(groups);
  });

  it("groups by id, then by index, else one group per cue, in order of first appearance", () => {
    const elements = [
      cue("bare1", 0, 1),
      cue("i4a", 1, 1, { clauseGroupIndex: 4, sentenceIndex: 2 }),
      cue("bare2", 2, 1),
      cue("i4b", 3, 2, { clauseGroupIndex: 4, sentenceIndex: 9 }),
      cue("nullId", 5, 1, { clauseGroupId: null }),
      cue("bare3", 6, 1, { clauseGroupId: null, clauseGroupIndex: null }),
    ];
    const record = deepFreeze(v3Record([mainTrack, { id: "tx", type: "text", elements }]));
    const before = JSON.stringify(record);
    const out = migrateProjectRecord(record) as any;
    expect(JSON.stringify(record)).toBe(before);

    const groups = out.clauseGroups["orphan:tx"];
    // bare1, {i4a, i4b}, bare2, nullId, bare3
    expect(groups).toHaveLength(5);
    const ids = groups.map((g: { id: string }) => g.id);
    for (const id of ids) expect(id).toMatch(UUID);
    expect(new Set(ids).size).toBe(5);
    expect(groups[1]).toMatchObject({ envelope: { start: 1, end: 5 }, sentenceIndex: 2 });

    const byCue = Object.fromEntries(out.tracks[1].elements.map((e: any) => [e.id, e.clauseGroupId]));
    expect(byCue.i4a).toBe(ids[1]);
    expect(byCue.i4b).toBe(ids[1]);
    expect([byCue.bare1, byCue.bare2, byCue.nullId, byCue.bare3]).toEqual([ids[0], ids[2], ids[3], ids[4]]);
  });

  it("gives a group of unusable times the envelope {0, 0} and keeps other tracks as they are", () => {
    const audio = { id: "au", type: "audio", elements: [{ id: "x", type: "audio" }] };
    const out = migrateProjectRecord(
      v3Record([mainTrack, audio, { id: "tx", type: "text", elements: [cue("a", Number.NaN, 1)] }]),
    ) as any;
    expect(out.tracks[1]).toBe(audio);
    expect(out.clauseGroups["orphan:tx"][0].envelope).toEqual({ start: 0, end: 0 });
  });

  it("sets the list's media key and revision 0 on version 4 and 5 records", () => {
    const v4 = { version: 4, tracks: [], clauseGroups: { m: [{ id: "g", mediaId: "other", revision: 7 }] } };
    expect((migrateProjectRecord(v4) as any).clauseGroups).toEqual({ m: [{ id: "g", mediaId: "m", revision: 0 }] });
    const v5 = { version: 5, tracks: [], clauseGroups: { m: [{ id: "g", mediaId: "m", revision: 3 }] } };
    expect(migrateProjectRecord(v5)).toEqual({ version: 6, tracks: [], clauseGroups: { m: [{ id: "g", mediaId: "m", revision: 0 }] } });
  });

  it("keeps a record of a newer version as it was read, and writes it back with that version", () => {
    const record = v3Record([{ id: "v", type: "video", elements: [] }], { version: 7, clauseGroups: { m: [{ id: "g" }] } });
    expect(migrateProjectRecord(record)).toBe(record);
    const project = deserializeProject({ serializedProject: record });
    expect(project.version).toBe(7);
    expect(project.clauseGroups).toEqual({ m: [{ id: "g" }] });
    // Repaired all the same: the video track is not the main one.
    expect(project.tracks.map((t) => t.name)).toEqual(["Main Track", undefined]);
    expect(serializeProject({ project }).version).toBe(7);
  });
});

describe("deserializeProject", () => {
  it("puts a new main track first when there is none", () => {
    for (const tracks of [undefined, [], [{ id: "v", name: "Video track", type: "video", elements: [], muted: false }]]) {
      const project = deserializeProject({ serializedProject: { ...v3Record([]), tracks, version: 6 } });
      const main = project.tracks[0]!;
      expect(main).toMatchObject({ name: "Main Track", type: "video", elements: [], muted: false, isMain: true });
      expect(main.id).toMatch(UUID);
      expect(project.tracks).toHaveLength(1 + (tracks?.length ?? 0));
    }
  });

  it("drops what does not fit, removes stale hidden keys and other top-level keys", () => {
    const stored = {
      metadata: { id: "p", name: "N", createdAt: "2026-03-01T10:00:00.000Z", updatedAt: "2026-03-02T10:00:00.000Z", extra: 1 },
      tracks: [
        {
          ...mainTrack,
          hidden: true,
          elements: [
            { id: "v1", type: "video", startTime: 0, duration: 4, hidden: true },
            { id: "a1", type: "audio", startTime: 0, duration: 9 },
            "not an element",
            null,
          ],
        },
        { id: "img", type: "image", elements: [] },
        "not a track",
        { id: "tx", type: "text", hidden: true, elements: [{ id: "c", type: "text", startTime: 2, duration: 3, hidden: true }] },
        { id: "au", type: "audio", muted: false, elements: { not: "a list" } },
      ],
      settings: { fps: 25 },
      version: 6,
      clauseGroups: {},
      somethingElse: true,
    };
    const project = deserializeProject({ serializedProject: stored });
    expect(Object.keys(project)).toEqual(["metadata", "tracks", "bookmarks", "settings", "version", "clauseGroups"]);
    expect(project.tracks).toEqual([
      { id: "main", name: "Main Track", type: "video", muted: false, isMain: true, elements: [{ id: "v1", type: "video", startTime: 0, duration: 4 }] },
      { id: "tx", type: "text", hidden: true, elements: [{ id: "c", type: "text", startTime: 2, duration: 3 }] },
      { id: "au", type: "audio", muted: false, elements: [] },
    ]);
    expect(project.metadata).toEqual({
      id: "p",
      name: "N",
      duration: 5,
      createdAt: new Date("2026-03-01T10:00:00.000Z"),
      updatedAt: new Date("2026-03-02T10:00:00.000Z"),
      folderId: null,
    });
    expect(project.bookmarks).toEqual([]);
  });

  it("refuses a stored value that is not a record", () => {
    expect(() => deserializeProject({ serializedProject: null })).toThrow("Stored project record is not an object");
  });
});

describe("serializeProject", () => {
  function project(over: Partial<Project> = {}): Project {
    return {
      metadata: {
        id: "p1",
        name: "Talk",
        thumbnail: undefined,
        duration: undefined as unknown as number,
        createdAt: new Date("2026-05-01T08:00:00.000Z"),
        updatedAt: new Date("2026-05-02T09:30:00.250Z"),
        folderId: undefined as unknown as null,
      },
      tracks: [
        { id: "m", name: "Main Track", type: "video", elements: [], muted: false, isMain: true },
        { id: "a", name: "Audio track", type: "audio", muted: false, elements: [{ ...createAudioElement({ mediaId: "x", name: "x.wav", duration: 3, startTime: 2, buffer: {} as AudioBuffer }), id: "e" }] },
      ],
      bookmarks: [1],
      settings: {
        fps: 30,
        canvasSize: { width: 1920, height: 1080 },
        originalCanvasSize: null,
        background: { type: "color", color: "#000000" },
        sourceLanguage: "en",
        translationLanguage: "es",
        waveformBucketMs: undefined,
      },
      version: 6,
      clauseGroups: undefined as unknown as Project["clauseGroups"],
      ...over,
    };
  }

  it("writes keys in their fixed order, without undefined keys or audio buffers", () => {
    const golden =
      '{"metadata":{"id":"p1","name":"Talk","duration":5,"createdAt":"2026-05-01T08:00:00.000Z","updatedAt":"2026-05-02T09:30:00.250Z","folderId":null},' +
      '"tracks":[{"id":"m","name":"Main Track","type":"video","elements":[],"muted":false,"isMain":true},' +
      '{"id":"a","name":"Audio track","type":"audio","muted":false,"elements":[{"id":"e","name":"x.wav","type":"audio","startTime":2,"duration":3,"trimStart":0,"trimEnd":0,"sourceType":"upload","mediaId":"x","volume":1,"muted":false}]}],' +
      '"bookmarks":[1],"settings":{"fps":30,"canvasSize":{"width":1920,"height":1080},"originalCanvasSize":null,"background":{"type":"color","color":"#000000"},"sourceLanguage":"en","translationLanguage":"es"},' +
      '"version":6,"clauseGroups":{}}';
    const record = serializeProject({ project: project() });
    expect(JSON.stringify(record)).toBe(golden);
    expect(Object.keys(record.settings)).not.toContain("waveformBucketMs");
  });

  it("drops undefined keys at any depth, keeping the key order, and copies only what held one", () => {
    const kept = { id: "c1", content: "Hello", transform: { scale: 1, position: { x: 0, y: 10 } } };
    const holder = { id: "c2", sourceCueId: undefined, content: "World", style: { color: "#fff", stroke: undefined, width: 2 } };
    const input = { tracks: [{ id: "t", elements: [kept, holder] }], bookmarks: [1, 2], note: undefined, version: 7 };
    const before = JSON.stringify(input);
    const out = omitUndefined(input);
    expect(out).toStrictEqual({
      tracks: [{ id: "t", elements: [kept, { id: "c2", content: "World", style: { color: "#fff", width: 2 } }] }],
      bookmarks: [1, 2],
      version: 7,
    });
    expect(Object.keys(out.tracks[0]!.elements[1]!)).toEqual(["id", "content", "style"]);
    expect(JSON.stringify(input)).toBe(before);
    expect("sourceCueId" in holder).toBe(true);
    // Nothing to drop: the same objects, not copies.
    expect(out.tracks[0]!.elements[0]).toBe(kept);
    expect(out.bookmarks).toBe(input.bookmarks);
    const clean = { tracks: [{ id: "t", elements: [kept] }] };
    expect(omitUndefined(clean)).toBe(clean);
  });

  it("writes the view state between version and clause groups when there is one", () => {
    const view = { zoomLevel: 2, scrollLeft: 10, playheadTime: 1.5 };
    const record = serializeProject({ project: project({ timelineViewState: view, clauseGroups: { m: [] } }) });
    expect(Object.keys(record)).toEqual(["metadata", "tracks", "bookmarks", "settings", "version", "timelineViewState", "clauseGroups"]);
    const back = deserializeProject({ serializedProject: JSON.parse(JSON.stringify(record)) });
    expect(back.timelineViewState).toEqual(view);
    expect(back.metadata.updatedAt.toISOString()).toBe("2026-05-02T09:30:00.250Z");
  });
});

describe("track rules", () => {
  const tracks: TrackRecord[] = [
    { id: "t", name: "", type: "text", elements: [], hidden: false },
    {
      id: "m",
      name: "",
      type: "video",
      muted: false,
      isMain: true,
      elements: [{ id: "v", name: "", type: "video", startTime: 6, duration: 2, trimStart: 0, trimEnd: 0, mediaId: "x", muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 }],
    },
    { id: "a", name: "", type: "audio", elements: [], muted: false },
  ];

  it.each([
    { requested: 4, target: "m", expected: 0 },
    { requested: 6, target: "m", expected: 0 },
    { requested: 7, target: "m", expected: 7 },
    { requested: 7, target: "m", exclude: "v", expected: 0 },
    { requested: 4, target: "t", expected: 4 },
  ])("start at $requested on $target (excluding $exclude) -> $expected", ({ requested, target, exclude, expected }) => {
    expect(
      resolveMainTrackStartTime({ tracks, targetTrackId: target, requestedStartTime: requested, excludeElementId: exclude }),
    ).toBe(expected);
  });

  it.each([
    { range: [0, 2], others: [[2, 1]], overlaps: false },
    { range: [0, 2.5], others: [[2, 1]], overlaps: true },
    { range: [3, 4], others: [[2, 1]], overlaps: false },
    { range: [2.5, 2.6], others: [[2, 1]], overlaps: true },
  ])("[$range) against $others overlaps: $overlaps", ({ range, others, overlaps }) => {
    const elements = others.map(([startTime, duration], i) => ({ id: `e${i}`, startTime: startTime!, duration: duration! }));
    expect(hasOverlap({ elements, startTime: range[0]!, endTime: range[1]! })).toBe(overlaps);
    expect(hasOverlap({ elements, startTime: range[0]!, endTime: range[1]!, excludeElementId: "e0" })).toBe(false);
  });

  it("measures the track duration over every track", () => {
    expect(computeTotalDuration({ tracks: [] })).toBe(0);
    expect(computeTotalDuration({ tracks: [{ elements: [] }] })).toBe(0);
    expect(computeTotalDuration({ tracks: [{ elements: [] }, { elements: [{ startTime: 2, duration: 3 }] }] })).toBe(5);
  });

  it("inserts new tracks above the main track and audio tracks last", () => {
    expect(defaultTrackInsertIndex({ tracks, trackType: "text" })).toBe(1);
    expect(defaultTrackInsertIndex({ tracks, trackType: "audio" })).toBe(3);
    expect(defaultTrackInsertIndex({ tracks: [tracks[0]!, tracks[2]!], trackType: "video" })).toBe(1);
    expect(defaultTrackInsertIndex({ tracks: [tracks[0]!], trackType: "video" })).toBe(1);
  });

  it("places element kinds only on their tracks", () => {
    const fits = (elementType: string, trackType: string) => canPlaceElementOnTrack({ elementType, trackType });
    expect([fits("video", "video"), fits("image", "video"), fits("text", "text"), fits("audio", "audio")]).toEqual([true, true, true, true]);
    expect([fits("audio", "video"), fits("text", "audio"), fits("video", "text"), fits("image", "image")]).toEqual([false, false, false, false]);
  });

  it("makes tracks of the three types and refuses others", () => {
    expect(createTrack({ id: "1", type: "video" })).toEqual({ id: "1", name: "Video track", type: "video", elements: [], muted: false, isMain: false });
    expect(createTrack({ id: "2", type: "text", name: "Mine" })).toEqual({ id: "2", name: "Mine", type: "text", elements: [], hidden: false });
    expect(createTrack({ id: "3", type: "audio" })).toEqual({ id: "3", name: "Audio track", type: "audio", elements: [], muted: false });
    expect(() => createTrack({ id: "4", type: "image" as "video" })).toThrow("Unsupported track type: image");
  });
});

describe("text defaults", () => {
  it("fills a free text element from its raw values, else the free-text defaults", () => {
    const plain = createTextElement({ raw: { fontSize: "20", content: null, strokeColor: "#111111" }, startTime: 3 });
    expect(plain.id).toMatch(UUID);
    const { id: _id, ...rest } = plain;
    expect(rest).toEqual({
      name: "Text", type: "text", startTime: 3, duration: 5, trimStart: 0, trimEnd: 0, content: "Default text",
      fontSize: 15, fontFamily: "Arial", color: "#ffffff", backgroundColor: "transparent", textAlign: "center",
      fontWeight: "normal", fontStyle: "normal", textDecoration: "none",
      transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1,
    });
    expect(createTextElement({ raw: { fontSize: 0, name: "T", color: "#00ff00" }, startTime: 0 })).toMatchObject({ fontSize: 0, name: "T", color: "#00ff00" });
  });

  it("starts cues at the subtitle defaults", () => {
    expect(subtitleCueDefaults).toMatchObject({
      name: "Subtitle", content: "", duration: 0, fontSize: 65, fontWeight: "bold",
      strokeColor: "#000000", strokeWidth: 3, maxWidth: 90,
    });
  });
});
