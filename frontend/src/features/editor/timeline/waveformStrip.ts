// The geometry and drawing of an element's waveform strip: which part of the
// box is worth drawing, which media seconds that part shows, and the bars.

/** Pixels read and drawn beyond the visible part of a box, on each side. */
export const SLICE_MARGIN_PX = 240;
/** Window times are widened to this grid so that small scrolls reuse cached windows. */
export const WINDOW_GRID_SEC = 0.05;
export const STRIP_HEIGHT_PX = 35;
export const DEFAULT_WAVEFORM_COLOR = "#d1d5db";
const TIME_EPSILON_SEC = 0.000001;

export interface StripSlice {
  /** From the box's left edge, whole pixels. */
  offset: number;
  width: number;
  startTime: number;
  endTime: number;
}

/** The part of a box to draw: the visible overlap widened by the margin, within the box. */
export function visibleSlice(
  box: { left: number; width: number },
  viewport: { left: number; width: number },
): { offset: number; width: number } | null {
  const boxLeft = Math.round(box.left);
  const boxWidth = Math.round(box.width);
  if (boxWidth <= 0 || viewport.width <= 0) return null;
  const left = Math.max(boxLeft, viewport.left);
  const right = Math.min(boxLeft + boxWidth, viewport.left + viewport.width);
  if (right <= left) return null;
  const from = Math.max(boxLeft, left - SLICE_MARGIN_PX);
  const to = Math.min(boxLeft + boxWidth, right + SLICE_MARGIN_PX);
  if (to - from < 1) return null;
  const offset = Math.floor(from - boxLeft);
  return { offset, width: Math.ceil(to - boxLeft - offset) };
}

/** The media seconds a slice shows, widened to the 0.05 s grid within the element's trim. */
export function mediaWindow(
  slice: { offset: number; width: number },
  boxWidth: number,
  element: { trimStart: number; duration: number },
): { startTime: number; endTime: number } {
  const { trimStart, duration } = element;
  if (duration <= 0 || boxWidth <= 0) return { startTime: trimStart, endTime: trimStart };
  const secondsPerPx = duration / boxWidth;
  const offset = Math.min(Math.max(slice.offset, 0), boxWidth);
  const width = Math.min(Math.max(slice.width, 0), boxWidth - offset);
  const rawStart = trimStart + offset * secondsPerPx;
  const rawEnd = trimStart + (offset + width) * secondsPerPx;
  const end = trimStart + duration;
  const startTime = Math.max(trimStart, gridFloor(rawStart));
  let endTime = Math.min(end, gridCeil(rawEnd));
  if (endTime <= startTime) endTime = Math.min(end, startTime + WINDOW_GRID_SEC);
  return { startTime, endTime };
}

// Grid steps in whole hundredths, so that 0.05 multiples come out as their shortest texts.
function gridFloor(t: number): number {
  return Math.floor(Math.round(t * 1e6) / 5e4) * 5 / 100;
}
function gridCeil(t: number): number {
  return Math.ceil(Math.round(t * 1e6) / 5e4) * 5 / 100;
}

export function sameSlice(a: StripSlice | null, b: StripSlice | null): boolean {
  if (!a || !b) return a === b;
  return (
    a.offset === b.offset &&
    a.width === b.width &&
    Math.abs(a.startTime - b.startTime) < TIME_EPSILON_SEC &&
    Math.abs(a.endTime - b.endTime) < TIME_EPSILON_SEC
  );
}

export function computeStripSlice(
  box: { left: number; width: number },
  viewport: { left: number; width: number },
  element: { trimStart: number; duration: number },
): StripSlice | null {
  const slice = visibleSlice(box, viewport);
  if (!slice) return null;
  return { ...slice, ...mediaWindow(slice, Math.round(box.width), element) };
}

/**
 * At most one bar per device pixel column: with more peaks than columns each
 * column keeps its largest byte, which draws the same picture for less work.
 */
export function peaksForColumns(peaks: Uint8Array, columns: number): Uint8Array {
  const n = peaks.length;
  const count = Math.max(1, Math.floor(columns));
  if (n <= count) return peaks;
  const out = new Uint8Array(count);
  for (let c = 0; c < count; c++) {
    const from = Math.floor((c * n) / count);
    const to = Math.max(from + 1, Math.floor(((c + 1) * n) / count));
    let max = 0;
    for (let i = from; i < to; i++) if (peaks[i]! > max) max = peaks[i]!;
    out[c] = max;
  }
  return out;
}

/** Sizes the canvas's bitmap for a strip; an unchanged size keeps the bitmap (drawing clears it). */
export function sizeStripCanvas(canvas: HTMLCanvasElement, width: number, height: number, pixelRatio: number): void {
  const w = Math.max(1, Math.round(width * pixelRatio));
  const h = Math.max(1, Math.round(height * pixelRatio));
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
}

export interface DrawOptions {
  width: number;
  height: number;
  color: string;
  pixelRatio: number;
  random?: () => number;
}

/** Draws the bars (or, without peaks, faint placeholder bars) in CSS pixels. */
export function drawWaveformStrip(ctx: CanvasRenderingContext2D, peaks: Uint8Array | null, options: DrawOptions): void {
  const { width, height, color, pixelRatio } = options;
  ctx.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = color;
  if (!peaks || peaks.length === 0) {
    const random = options.random ?? Math.random;
    const count = Math.max(1, Math.floor(width / 4));
    const cell = Math.max(1, width / count);
    ctx.globalAlpha = 0.5;
    for (let i = 0; i < count; i++) {
      const h = 1 + Math.floor(random() * 4);
      ctx.fillRect(i * cell, height - h, cell - 1, h);
    }
    ctx.globalAlpha = 1;
    return;
  }
  const bars = peaksForColumns(peaks, width * pixelRatio);
  const n = bars.length;
  const step = width / n;
  const barWidth = Math.max(1, step - 0.5);
  for (let i = 0; i < n; i++) {
    const h = Math.max(1, (bars[i]! / 255) * (height - 1));
    ctx.fillRect(i * step, height - h, barWidth, h);
  }
}
