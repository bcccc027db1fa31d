import { describe, expect, it } from "vitest";
import { createAudioElement, createTrack, type TrackRecord } from "@/core/projectRecord";
import { cue } from "@/test/testEditor";
import {
  assignBoxSlots,
  autoScrollStep,
  computeDropTarget,
  contentWidth,
  elementsInBox,
  fitZoom,
  formatRulerLabel,
  indexTrackElements,
  isAudioPath,
  playheadAnchoredScroll,
  resolveTrimResize,
  rulerIntervals,
  rulerMarginPx,
  rulerMarks,
  sliderToZoom,
  snapElementStart,
  snapToPoints,
  trackTop,
  visibleElements,
  visibleTimeRange,
  zoomToSlider,
  type SnapPoint,
} from "./geometry";
import { trimBoundsOnTrack } from "@/core/projectRecord";

describe("zoom", () => {
  it.each([
    [1000, 600, 0.4],
    [1000, 2, 2.5],
    [null, 2, 2.5],
    [1000, 0, 5],
    [8000, 1, 8],
  ])("fitZoom in %s px for %s s is %s", (panelWidth, totalDuration, expected) => {
    expect(fitZoom({ panelWidth, totalDuration })).toBeCloseTo(expected, 10);
  });

  it.each([0.4, 0.55, 1, 2.5, 7.99, 8])("slider round trip at zoom %s", (zoom) => {
    const position = zoomToSlider({ zoom, minZoom: 0.4 });
    expect(position).toBeGreaterThanOrEqual(0);
    expect(position).toBeLessThanOrEqual(1);
    expect(sliderToZoom({ position, minZoom: 0.4 })).toBeCloseTo(zoom, 10);
  });

  it("clamps slider values and zooms outside the range", () => {
    expect(zoomToSlider({ zoom: 0.1, minZoom: 0.4 })).toBe(0);
    expect(zoomToSlider({ zoom: 20, minZoom: 0.4 })).toBe(1);
    expect(sliderToZoom({ position: 2, minZoom: 0.4 })).toBeCloseTo(8);
  });

  it("leaves 75 % of the panel after the end at the minimum zoom and 15 % from p = 0.2", () => {
    expect(contentWidth({ panelWidth: 1000, zoom: 0.4, minZoom: 0.4, totalDuration: 600 })).toBeCloseTo(600 * 20 + 750);
    const z = 0.4 + 0.2 * 7.6;
    expect(contentWidth({ panelWidth: 1000, zoom: z, minZoom: 0.4, totalDuration: 600 })).toBeCloseTo(600 * 50 * z + 150);
    expect(contentWidth({ panelWidth: 1000, zoom: 1, minZoom: 0.4, totalDuration: 1 })).toBe(1000);
  });

  it("keeps the playhead in place across a zoom, within the scroll range", () => {
    // At 10 s, zoom 1 → 500 px; 100 px scrolled puts it at 400 px on screen.
    expect(playheadAnchoredScroll({ time: 10, oldZoom: 1, newZoom: 2, rememberedScroll: 100, scrollWidth: 5000, visibleWidth: 800 })).toBe(600);
    expect(playheadAnchoredScroll({ time: 1, oldZoom: 2, newZoom: 1, rememberedScroll: 0, scrollWidth: 5000, visibleWidth: 800 })).toBe(0);
  });
});

describe("ruler", () => {
  it.each([
    [1, 30, 3, 0.5],
    [8, 30, 10 / 30, 2 / 30],
    [0.4, 30, 10, 1],
    [2, 25, 2, 0.2],
  ])("zoom %s at %s fps: labels every %s s, ticks every %s s", (zoom, fps, label, tick) => {
    const r = rulerIntervals({ zoom, fps });
    expect(r.labelInterval).toBeCloseTo(label, 10);
    expect(r.tickInterval).toBeCloseTo(tick, 10);
  });

  it("makes marks only for the visible part and stops at the span", () => {
    const marks = rulerMarks({ span: 10, zoom: 1, fps: 30, startPx: 100, endPx: 300 });
    expect(marks[0]!.time).toBe(2);
    expect(marks.at(-1)!.time).toBe(6);
    expect(marks.filter((m) => m.isLabel).map((m) => m.time)).toEqual([3, 6]);
    expect(rulerMarks({ span: 10, zoom: 1, fps: 30, startPx: 0, endPx: 99999 }).at(-1)!.time).toBe(10);
  });

  it.each([
    // Scrolled 4000 px into a 1000 px view: 200 px, or 750 px right after a zoom change.
    [4000, 1000, false, 200],
    [4000, 1000, true, 750],
    // Near the start the wider rule never gives less than 200 px.
    [0, 1000, true, 200],
    [400, 900, true, 200],
    // Far into a long project it stops at one view's width.
    [2_000_000, 1300, true, 1300],
    [2_000_000, 1300, false, 200],
  ])("ruler margin at scroll %s in a %s px view (after a zoom change: %s) is %s px", (scrollLeft, visibleWidth, afterZoomChange, margin) => {
    expect(rulerMarginPx({ scrollLeft, visibleWidth, afterZoomChange })).toBeCloseTo(margin, 9);
  });

  it.each([
    [3725, 30, "1:02:05"],
    [65, 30, "01:05"],
    [0, 30, "00:00"],
    [4.9999999, 30, "00:05"],
    [3 + 12 / 30, 30, "12f"],
  ])("labels %s s at %s fps as %s", (time, fps, text) => {
    expect(formatRulerLabel({ time, fps })).toBe(text);
  });
});

describe("snapping", () => {
  const points: SnapPoint[] = [
    { time: 2, type: "element-start", elementId: "a" },
    { time: 2.3, type: "element-end", elementId: "b" },
    { time: 1.7, type: "playhead" },
  ];

  it.each([
    ["the nearest point within 10 px", 2.05, 2, "a"],
    ["the first of equally near points", 2.15, 2, "a"],
    ["nothing at exactly 10 px (0.2 s at zoom 1)", 2.5, 2.5, null],
    ["the playhead", 1.6, 1.7, undefined],
  ])("%s", (_label, time, snapped, id) => {
    const r = snapToPoints({ time, points, zoom: 1 });
    expect(r.time).toBeCloseTo(snapped, 10);
    if (id === null) expect(r.snapPoint).toBeNull();
    else expect(r.snapPoint?.elementId).toBe(id);
  });

  it("moves an element by its nearer edge, the start on a tie", () => {
    // End at 5.05 is 0.05 s from 5; start at 1.05 is 0.05 s from 1 → the start wins.
    const tie = [{ time: 1, type: "element-start" }, { time: 5, type: "element-end" }] as SnapPoint[];
    expect(snapElementStart({ startTime: 1.05, duration: 4, points: tie, zoom: 1 }).time).toBeCloseTo(1);
    expect(snapElementStart({ startTime: 1.1, duration: 3.95, points: tie, zoom: 1 }).time).toBeCloseTo(1.05);
  });
});

describe("resolveTrimResize", () => {
  const base = { initialTrimStart: 1, initialTrimEnd: 1, initialStartTime: 4, initialDuration: 3, fps: 10 };
  it.each([
    ["left inside the source", { side: "left", delta: 0.5, elementType: "video" }, { trimStart: 1.5, trimEnd: 1, startTime: 4.5, duration: 2.5 }],
    ["left past a video's source start stops there", { side: "left", delta: -3, elementType: "video" }, { trimStart: 0, trimEnd: 1, startTime: 3, duration: 4 }],
    ["left past a text's start follows the pointer", { side: "left", delta: -3, elementType: "text" }, { trimStart: 0, trimEnd: 1, startTime: 1, duration: 6 }],
    ["left of a text stops at time 0", { side: "left", delta: -9, elementType: "text" }, { trimStart: 0, trimEnd: 1, startTime: 0, duration: 7 }],
    ["left rounds to frames", { side: "left", delta: 0.52, elementType: "audio" }, { trimStart: 1.5, trimEnd: 1, startTime: 4.5, duration: 2.5 }],
    ["right past a video's source end stops there", { side: "right", delta: 3, elementType: "video" }, { trimStart: 1, trimEnd: 0, startTime: 4, duration: 4 }],
    ["right past a text's end grows", { side: "right", delta: 3, elementType: "text" }, { trimStart: 1, trimEnd: 0, startTime: 4, duration: 6 }],
    ["right keeps one frame", { side: "right", delta: -10, elementType: "audio" }, { trimStart: 1, trimEnd: 3.9, startTime: 4, duration: 0.1 }],
  ] as const)("%s", (_label, args, expected) => {
    const r = resolveTrimResize({ ...base, ...args });
    expect(r).not.toBeNull();
    for (const [k, v] of Object.entries(expected)) expect(r![k as keyof typeof expected]).toBeCloseTo(v, 9);
  });

  describe("stops at the neighbours on the same track", () => {
    // Cue 2 runs 1.0..2.52 s between cue 1 (0..0.9 s) and cue 3 (from 2.75 s), 25 fps:
    // neither edge may cross a neighbour, even where frame rounding would.
    const elements = [
      { id: "c1", startTime: 0, duration: 0.9 },
      { id: "c2", startTime: 1, duration: 1.52 },
      { id: "c3", startTime: 2.75, duration: 1 },
    ];
    const cue2 = { initialTrimStart: 0, initialTrimEnd: 0, initialStartTime: 1, initialDuration: 1.52, fps: 25, elementType: "text" } as const;
    const bounds = trimBoundsOnTrack({ elements, elementId: "c2" });
    it.each([
      ["right edge dragged over the next cue", { side: "right", delta: 0.64 }, { startTime: 1, end: 2.75 }],
      ["right edge short of the next cue", { side: "right", delta: 0.2 }, { startTime: 1, end: 2.72 }],
      ["left edge dragged over the previous cue", { side: "left", delta: -0.48 }, { startTime: 0.9, end: 2.52 }],
      ["left edge short of the previous cue", { side: "left", delta: -0.08 }, { startTime: 0.92, end: 2.52 }],
    ] as const)("%s", (_label, args, expected) => {
      const r = resolveTrimResize({ ...cue2, ...args, bounds })!;
      expect(r.startTime).toBeCloseTo(expected.startTime, 9);
      expect(r.startTime + r.duration).toBeCloseTo(expected.end, 9);
      expect(r.startTime + r.duration).toBeLessThanOrEqual(2.75);
      expect(r.startTime).toBeGreaterThanOrEqual(0.9);
    });

    it("an audio clip stops at whichever comes first, its source or the neighbour", () => {
      const clip = { initialTrimStart: 2, initialTrimEnd: 0.48, initialStartTime: 1, initialDuration: 1.52, fps: 25, elementType: "audio" } as const;
      expect(resolveTrimResize({ ...clip, side: "right", delta: 1, bounds })!.duration).toBeCloseTo(1.75, 9);
      expect(resolveTrimResize({ ...clip, side: "right", delta: 1, bounds: { minStart: 0, maxEnd: 9 } })!.duration).toBeCloseTo(2, 9);
      const left = resolveTrimResize({ ...clip, side: "left", delta: -1, bounds })!;
      expect([left.startTime, left.trimStart, left.duration]).toEqual([0.9, 1.9, 1.62].map((v) => expect.closeTo(v, 9)));
    });

    it("a cue that already overlaps its neighbour may shrink but not grow further", () => {
      const overlapping = [
        { id: "a", startTime: 0, duration: 2 },
        { id: "b", startTime: 1.52, duration: 2 },
      ];
      const b = trimBoundsOnTrack({ elements: overlapping, elementId: "b" });
      const args = { initialTrimStart: 0, initialTrimEnd: 0, initialStartTime: 1.52, initialDuration: 2, fps: 25, elementType: "text" } as const;
      expect(resolveTrimResize({ ...args, side: "left", delta: -1, bounds: b })).toBeNull();
      expect(resolveTrimResize({ ...args, side: "left", delta: 0.2, bounds: b })!.startTime).toBeCloseTo(1.72, 9);
    });
  });

  it("changes nothing past the last frame or without movement", () => {
    expect(resolveTrimResize({ ...base, side: "left", delta: 3, elementType: "video" })).toBeNull();
    expect(resolveTrimResize({ ...base, side: "right", delta: 0, elementType: "video" })).toBeNull();
  });

  it("never moves a start before 0 when revealing the source", () => {
    const r = resolveTrimResize({ ...base, initialTrimStart: 3, initialStartTime: 1, side: "left", delta: -2.5, elementType: "audio" });
    expect(r).toMatchObject({ startTime: 0, trimStart: 2, duration: 4 });
  });
});

describe("computeDropTarget", () => {
  const audio = (id: string, start: number, duration: number) => ({
    ...createAudioElement({ mediaId: "m", name: id, duration, startTime: start }),
    id,
  });
  const tracks = (): TrackRecord[] => {
    const text = createTrack({ id: "text", type: "text" });
    (text.elements as unknown[]).push(cue("c", 0, 4));
    const main = { ...createTrack({ id: "main", type: "video" }), isMain: true } as TrackRecord;
    const a1 = createTrack({ id: "a1", type: "audio" });
    (a1.elements as unknown[]).push(audio("x", 0, 10));
    return [text, main, a1];
  };
  // text 0..25, gap, main 29..64, gap, audio 68..103.
  const drop = (over: Partial<Parameters<typeof computeDropTarget>[0]>) =>
    computeDropTarget({
      elementType: "audio",
      mouseX: 0,
      mouseY: 0,
      tracks: tracks(),
      zoomLevel: 1,
      elementDuration: 5,
      currentTime: 2,
      isFileDrop: true,
      ...over,
    });

  it.each([
    ["audio on the main track → below it", { mouseY: 40 }, { trackIndex: 2, isNewTrack: true, insertPosition: "below" }],
    ["audio on an occupied audio track, upper half → above", { mouseY: 70 }, { trackIndex: 2, isNewTrack: true, insertPosition: "above" }],
    ["audio on an occupied audio track, lower half → below", { mouseY: 100 }, { trackIndex: 3, isNewTrack: true, insertPosition: "below" }],
    ["audio on a free audio track", { mouseY: 90, currentTime: 12 }, { trackIndex: 2, isNewTrack: false, xPosition: 12 }],
    ["audio below every track", { mouseY: 500 }, { trackIndex: 3, isNewTrack: true, insertPosition: "below" }],
    ["text below every track → at the main track, above", { elementType: "text", mouseY: 500 }, { trackIndex: 1, insertPosition: "above" }],
    ["text above the tracks", { elementType: "text", mouseY: -5 }, { trackIndex: 0, insertPosition: "above" }],
    ["text on the audio track never goes among the audio tracks", { elementType: "text", mouseY: 100, isFileDrop: false, mouseX: 50 }, { trackIndex: 1, insertPosition: "above" }],
    ["text on a free spot of the text track", { elementType: "text", mouseY: 5, isFileDrop: false, mouseX: 250 }, { trackIndex: 0, isNewTrack: false, xPosition: 5 }],
    ["the gap under the text track moving down → the main track", { elementType: "video", mouseY: 26, verticalDirection: "down", isFileDrop: false }, { trackIndex: 1, isNewTrack: false, xPosition: 0 }],
    ["the gap moving up → the text track's bottom row", { elementType: "text", mouseY: 26, verticalDirection: "up", isFileDrop: false, mouseX: 250 }, { trackIndex: 0, isNewTrack: false }],
    ["the excluded element does not block its own track", { mouseY: 90, currentTime: 0, excludeElementId: "x" }, { trackIndex: 2, isNewTrack: false }],
    ["no tracks", { tracks: [] }, { trackIndex: 0, isNewTrack: true, insertPosition: "below" }],
  ] as const)("%s", (_label, over, expected) => {
    expect(drop(over as never)).toMatchObject(expected);
  });
});

describe("visible elements", () => {
  const inOrder = Array.from({ length: 200 }, (_, i) => cue(`c${String(i).padStart(3, "0")}`, i * 2, i === 10 ? 100 : 1.5));
  // Lists the index may take as they are (in time order) and lists it must sort.
  const lists: [string, ReturnType<typeof cue>[]][] = [
    ["in order, one long cue", inOrder],
    ["in order, no overlap", inOrder.map((e) => ({ ...e, duration: 1.5 }))],
    ["reversed", [...inOrder].reverse()],
    ["shuffled", inOrder.map((e, i) => [(i * 7919) % 200, e] as const).sort((a, b) => a[0] - b[0]).map(([, e]) => e)],
    ["equal starts out of id order", inOrder.map((e, i) => ({ ...e, startTime: Math.floor(i / 2) * 2 })).reverse()],
  ];

  it.each(lists.flatMap(([name, list]) => [[name, list, 0, 500], [name, list, 5000, 800], [name, list, 9000, 2000]] as const))(
    "%s: matches a plain filter in start order at scroll %s, width %s",
    (_, list, scrollLeft, visibleWidth) => {
      const range = visibleTimeRange({ scrollLeft, visibleWidth, zoom: 1 });
      const sorted = [...list].sort((x, y) => x.startTime - y.startTime || (x.id < y.id ? -1 : 1));
      const expected = sorted.filter((e) => e.startTime + e.duration >= range.start && e.startTime <= range.end).map((e) => e.id);
      expect(visibleElements(indexTrackElements(list), range).map((e) => e.id)).toEqual(expected);
    },
  );

  it("widens the range by 240 px to 0.1 s steps", () => {
    expect(visibleTimeRange({ scrollLeft: 1000, visibleWidth: 500, zoom: 1 })).toEqual({ start: 15.2, end: expect.closeTo(34.8, 9) });
  });
});

describe("box slots", () => {
  const ids = (list: string) => (list ? list.split(" ").map((id) => ({ id })) : []);
  it.each([
    // previous slots, the elements now in view, their slots (in view order)
    ["first view", {}, "a b c", [0, 1, 2]],
    ["a small scroll: the ones still in view keep theirs, the new one takes the freed", { a: 0, b: 1, c: 2 }, "b c d", [1, 2, 0]],
    ["a jump: every node is reused", { a: 0, b: 1, c: 2 }, "x y z", [0, 1, 2]],
    ["fewer in view (zoomed in): the kept one stays where it was", { a: 0, b: 1, c: 2 }, "c", [2]],
    ["more in view (zoomed out): the new ones fill the gaps first", { c: 2 }, "a b c d", [0, 1, 2, 3]],
    ["nothing in view", { a: 0 }, "", []],
  ] as const)("%s", (_, previous, list, expected) => {
    const { slots, placed } = assignBoxSlots(new Map(Object.entries(previous)), ids(list));
    expect(ids(list).map((e) => slots.get(e.id))).toEqual(expected);
    // Drawn in slot order, each slot once.
    expect(placed.map((p) => p.slot)).toEqual([...expected].sort((x, y) => x - y));
  });
});

describe("selection box and the rest", () => {
  it("selects an element the box only grazes", () => {
    const t = createTrack({ id: "t", type: "text" });
    (t.elements as unknown[]).push(cue("a", 2, 1), cue("b", 4, 1));
    // a spans x 100..150, the track 0..25.
    expect(elementsInBox({ tracks: [t], box: { left: 150, top: 25, right: 180, bottom: 60 }, zoom: 1 })).toEqual([{ trackId: "t", elementId: "a" }]);
    expect(elementsInBox({ tracks: [t], box: { left: 151, top: 0, right: 199, bottom: 60 }, zoom: 1 })).toEqual([]);
  });

  it("places tracks with 4 px gaps", () => {
    expect(trackTop([{ type: "text" }, { type: "video" }, { type: "audio" }], 2)).toBe(68);
  });

  it("auto-scrolls near the edges", () => {
    expect(autoScrollStep({ pointerX: 50, left: 0, right: 1000, scrollLeft: 100, maxScroll: 900 })).toBeCloseTo(-7.5);
    expect(autoScrollStep({ pointerX: 50, left: 0, right: 1000, scrollLeft: 0, maxScroll: 900 })).toBe(0);
    expect(autoScrollStep({ pointerX: 1000, left: 0, right: 1000, scrollLeft: 890, maxScroll: 900 })).toBe(10);
  });

  it.each([
    ["/a/b/Song.MP3", true],
    ["/a/notes.txt", false],
    ["C:\\x\\take.w64", true],
    ["/a/mp3", false],
  ])("%s is audio: %s", (path, expected) => {
    expect(isAudioPath(path)).toBe(expected);
  });
});
