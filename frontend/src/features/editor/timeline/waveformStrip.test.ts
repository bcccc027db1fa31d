import { describe, expect, it } from "vitest";
import { computeStripSlice, drawWaveformStrip, mediaWindow, peaksForColumns, sameSlice, visibleSlice } from "./waveformStrip";

describe("waveform strip slice", () => {
  it.each([
    { name: "a box inside the viewport", box: [100, 300], view: [0, 1000], slice: { offset: 0, width: 300 } },
    { name: "a box scrolled partly out on the left", box: [-2000, 3000], view: [0, 800], slice: { offset: 1760, width: 1240 } },
    { name: "a box wider than the viewport both ways", box: [-5000, 20000], view: [0, 800], slice: { offset: 4760, width: 1280 } },
    { name: "a box right of the viewport", box: [900, 100], view: [0, 800], slice: null },
    { name: "a box of no width", box: [10, 0], view: [0, 800], slice: null },
    { name: "fractional positions", box: [-0.6, 100.4], view: [0.5, 50], slice: { offset: 0, width: 100 } },
  ])("$name", ({ box, view, slice }) => {
    expect(visibleSlice({ left: box[0]!, width: box[1]! }, { left: view[0]!, width: view[1]! })).toEqual(slice);
  });

  it("maps the slice to media seconds on the 0.05 s grid within the trim", () => {
    // 100 s shown over 10,000 px: 0.01 s per pixel.
    const element = { trimStart: 2, duration: 100 };
    expect(mediaWindow({ offset: 1763, width: 1241 }, 10_000, element)).toEqual({ startTime: 19.6, endTime: 32.05 });
    expect(mediaWindow({ offset: 0, width: 10_000 }, 10_000, element)).toEqual({ startTime: 2, endTime: 102 });
    expect(mediaWindow({ offset: 5, width: 0 }, 10_000, { trimStart: 1.5, duration: 100 })).toEqual({ startTime: 1.55, endTime: 1.6 });
    expect(mediaWindow({ offset: 0, width: 10 }, 10, { trimStart: 3, duration: 0 })).toEqual({ startTime: 3, endTime: 3 });
    // The end of the element bounds the widened window.
    expect(mediaWindow({ offset: 9_999, width: 1 }, 10_000, { trimStart: 0, duration: 99.99 })).toEqual({ startTime: 99.95, endTime: 99.99 });
  });

  it("treats slices within a microsecond as unchanged", () => {
    const a = computeStripSlice({ left: 0, width: 500 }, { left: 0, width: 800 }, { trimStart: 0, duration: 10 })!;
    expect(sameSlice(a, { ...a, endTime: a.endTime + 0.0000005 })).toBe(true);
    expect(sameSlice(a, { ...a, endTime: a.endTime + 0.00001 })).toBe(false);
    expect(sameSlice(a, { ...a, offset: 1 })).toBe(false);
  });
});

/** A context that records the rectangles filled and the alpha they were filled at. */
function recordingContext() {
  const rects: { x: number; y: number; w: number; h: number; alpha: number }[] = [];
  const ctx = {
    globalAlpha: 1,
    fillStyle: "",
    setTransform() {},
    clearRect() {},
    fillRect(x: number, y: number, w: number, h: number) {
      rects.push({ x, y, w, h, alpha: ctx.globalAlpha });
    },
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, rects };
}

describe("waveform strip drawing", () => {
  it("draws one bar per peak from the bottom", () => {
    const { ctx, rects } = recordingContext();
    drawWaveformStrip(ctx, new Uint8Array([0, 255, 51]), { width: 30, height: 35, color: "#fff", pixelRatio: 1 });
    expect(rects).toEqual([
      { x: 0, y: 34, w: 9.5, h: 1, alpha: 1 },
      { x: 10, y: 1, w: 9.5, h: 34, alpha: 1 },
      { x: 20, y: expect.closeTo(28.2, 9), w: 9.5, h: expect.closeTo(6.8, 9), alpha: 1 },
    ]);
  });

  it("draws faint placeholder bars 1 to 4 px high without peaks", () => {
    const { ctx, rects } = recordingContext();
    drawWaveformStrip(ctx, null, { width: 18, height: 35, color: "#fff", pixelRatio: 1, random: () => 0.99 });
    expect(rects).toEqual([0, 4.5, 9, 13.5].map((x) => ({ x, y: 31, w: 3.5, h: 4, alpha: 0.5 })));
  });

  it("with more peaks than device pixels keeps each column's largest byte", () => {
    const peaks = new Uint8Array(100_000).map((_, i) => (i % 1000 === 7 ? 200 : 10));
    const columns = peaksForColumns(peaks, 200);
    expect(columns).toHaveLength(200);
    expect([...columns].filter((b) => b === 200)).toHaveLength(100);
    const { ctx, rects } = recordingContext();
    drawWaveformStrip(ctx, peaks, { width: 100, height: 35, color: "#fff", pixelRatio: 2 });
    expect(rects).toHaveLength(200);
  });
});
