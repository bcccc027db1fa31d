// One strip redraw as the element strip makes it: the canvas sized to the slice at
// the device pixel ratio, the bars drawn, and one pixel read back so the drawing
// is really done before the clock stops.
import { drawWaveformStrip, sizeStripCanvas, STRIP_HEIGHT_PX } from "@/features/editor/timeline/waveformStrip";

function redraw(canvas: HTMLCanvasElement, peaks: Uint8Array, width: number): void {
  const ratio = window.devicePixelRatio || 1;
  sizeStripCanvas(canvas, width, STRIP_HEIGHT_PX, ratio);
  canvas.style.width = `${width}px`;
  const ctx = canvas.getContext("2d")!;
  drawWaveformStrip(ctx, peaks, { width, height: STRIP_HEIGHT_PX, color: "#94a3b8", pixelRatio: ratio });
  ctx.getImageData(0, 0, 1, 1);
}

/** Milliseconds of each of `runs` redraws of `bytes` peaks over a `width` px slice. */
function time(bytes: number, width: number, runs: number): number[] {
  const canvas = document.getElementById("strip") as HTMLCanvasElement;
  const peaks = new Uint8Array(bytes).map((_, i) => (Math.sin(i / 7) * 0.5 + 0.5) * 255);
  for (let i = 0; i < 5; i++) redraw(canvas, peaks, width);
  const out: number[] = [];
  for (let r = 0; r < runs; r++) {
    const t = performance.now();
    redraw(canvas, peaks, width);
    out.push(performance.now() - t);
  }
  return out;
}

Object.assign(window, { __bench: { time } });
