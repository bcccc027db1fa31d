// Sizes of the preview: the display box, the canvas bitmap and the video area.

export interface Size {
  width: number;
  height: number;
}

export const STILL_BITMAP_MAX: Size = { width: 1920, height: 1080 };
export const PLAYING_BITMAP_MAX: Size = { width: 1280, height: 720 };

export function fitWithin({
  width,
  height,
  maxWidth = 1920,
  maxHeight = 1080,
}: {
  width: number;
  height: number;
  maxWidth?: number;
  maxHeight?: number;
}): Size {
  if (!(width > 0) || !(height > 0)) return { width, height };
  const r = Math.min(1, maxWidth / width, maxHeight / height);
  return { width: Math.max(2, Math.round(width * r)), height: Math.max(2, Math.round(height * r)) };
}

export function fitAspect({
  sourceWidth,
  sourceHeight,
  containerWidth,
  containerHeight,
}: {
  sourceWidth: number;
  sourceHeight: number;
  containerWidth: number;
  containerHeight: number;
}): Size {
  if (!(sourceWidth > 0) || !(sourceHeight > 0) || !(containerWidth > 0) || !(containerHeight > 0)) {
    return { width: Math.max(0, containerWidth || 0), height: Math.max(0, containerHeight || 0) };
  }
  const a = sourceWidth / sourceHeight;
  if (containerWidth / containerHeight > a) return { width: containerHeight * a, height: containerHeight };
  return { width: containerWidth, height: containerWidth / a };
}

/** The canvas bitmap for a display box: device pixels, capped lower while playing. */
export function fitPreviewBitmap({
  displayWidth,
  displayHeight,
  devicePixelRatio,
  playing,
}: {
  displayWidth: number;
  displayHeight: number;
  devicePixelRatio?: number;
  playing: boolean;
}): Size {
  if (!(displayWidth > 0) || !(displayHeight > 0)) return { width: 2, height: 2 };
  const dpr = devicePixelRatio && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const max = playing ? PLAYING_BITMAP_MAX : STILL_BITMAP_MAX;
  return fitWithin({
    width: Math.max(2, displayWidth * dpr),
    height: Math.max(2, displayHeight * dpr),
    maxWidth: max.width,
    maxHeight: max.height,
  });
}

/** The largest box of the canvas's aspect inside the measured box less 4 px each way. */
export function displayBoxFor({ canvas, measured }: { canvas: Size; measured: Size }): Size {
  if (!(canvas.width > 0) || !(canvas.height > 0) || !(measured.width > 0) || !(measured.height > 0)) return canvas;
  return fitAspect({
    sourceWidth: canvas.width,
    sourceHeight: canvas.height,
    containerWidth: Math.max(0, measured.width - 4),
    containerHeight: Math.max(0, measured.height - 4),
  });
}

/** The project's frame rate as the preview uses it: 1..60. */
export function previewFpsOf(fps: number | undefined): number {
  const f = Number.isFinite(fps) ? (fps as number) : 0;
  return Math.max(1, Math.min(60, f));
}
