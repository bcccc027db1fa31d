// The timeline's geometry: zoom, the ruler's marks, snapping, trimming, where a
// dragged or dropped element lands, and which element boxes are worth drawing.
import {
  PIXELS_PER_SECOND,
  ZOOM_MAX,
  ZOOM_MIN,
  ZOOM_BUTTON_FACTOR,
  canPlaceElementOnTrack,
  clampResizeToBounds,
  hasOverlap,
  isMainTrack,
  resolveMainTrackStartTime,
  type ElementType,
  type TrackRecord,
  type TrackType,
} from "@/core/projectRecord";
import { snapTimeToFrame } from "@/core/timeCode";

export const TRACK_HEIGHTS: Readonly<Record<TrackType, number>> = { video: 35, text: 25, audio: 35 };
export const TRACK_GAP = 4;
export const RULER_HEIGHT = 24;
export const BOOKMARKS_HEIGHT = 16;
/** The ruler and the bookmarks row above the tracks. */
export const HEADER_HEIGHT = RULER_HEIGHT + BOOKMARKS_HEIGHT;
export const MAX_TRACKS_AREA_HEIGHT = 800;
export const UNMEASURED_PANEL_WIDTH = 1000;
export const DRAG_THRESHOLD_PX = 5;
export const CLICK_MAX_MS = 500;
export const SNAP_THRESHOLD_PX = 10;
export const CULL_MARGIN_PX = 240;
export const RULER_MARGIN_PX = 200;
/** On the first layout after a zoom change the margin grows with the view's right edge. */
export const RULER_ZOOM_MARGIN_FACTOR = 0.15;
export const WHEEL_ZOOM_FACTOR = 1.1;
export const VIEW_STATE_SCROLL_DELAY_MS = 300;
/** A zoom gesture is laid out once it has made no step for this long. */
export const ZOOM_GESTURE_SETTLE_MS = 150;
/** A gesture step zooming out further than this from the laid-out zoom is laid out at once. */
export const ZOOM_PREVIEW_MIN_FACTOR = 0.75;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const trackHeight = (track: { type: TrackType }) => TRACK_HEIGHTS[track.type] ?? 35;

/** Track i's top: the heights of the tracks before it plus a gap after each. */
export function trackTop(tracks: readonly { type: TrackType }[], index: number): number {
  let y = 0;
  for (let i = 0; i < Math.min(index, tracks.length); i++) y += trackHeight(tracks[i]!) + TRACK_GAP;
  return y;
}

export function tracksContentHeight(tracks: readonly { type: TrackType }[]): number {
  let h = 0;
  for (const t of tracks) h += trackHeight(t) + TRACK_GAP;
  return h;
}

export function tracksAreaHeight(tracks: readonly { type: TrackType }[]): number {
  return clamp(tracksContentHeight(tracks), 0, MAX_TRACKS_AREA_HEIGHT);
}

// ---- zoom ----

/** The smallest zoom: the whole timeline fills a quarter of the panel. */
export function fitZoom({ panelWidth, totalDuration }: { panelWidth: number | null | undefined; totalDuration: number }): number {
  const width = panelWidth && panelWidth > 0 ? panelWidth : UNMEASURED_PANEL_WIDTH;
  const fit = (width * 0.25) / (Math.max(totalDuration, 1) * PIXELS_PER_SECOND);
  return clamp(fit, ZOOM_MIN, ZOOM_MAX);
}

export function trailingSpace({ panelWidth, zoom, minZoom }: { panelWidth: number; zoom: number; minZoom: number }): number {
  const range = ZOOM_MAX - minZoom;
  const p = range > 0 ? (zoom - minZoom) / range : 1;
  return panelWidth * (0.75 - 0.6 * Math.min(Math.max(p, 0) / 0.2, 1));
}

export function contentWidth(a: { panelWidth: number; zoom: number; minZoom: number; totalDuration: number }): number {
  return Math.max(a.totalDuration * PIXELS_PER_SECOND * a.zoom + trailingSpace(a), a.panelWidth);
}

export function zoomToSlider({ zoom, minZoom }: { zoom: number; minZoom: number }): number {
  if (!(ZOOM_MAX > minZoom)) return 0;
  const z = clamp(zoom, minZoom, ZOOM_MAX);
  return Math.log(z / minZoom) / Math.log(ZOOM_MAX / minZoom);
}

export function sliderToZoom({ position, minZoom }: { position: number; minZoom: number }): number {
  return minZoom * Math.pow(ZOOM_MAX / minZoom, clamp(position, 0, 1));
}

export const zoomIn = (zoom: number) => Math.min(ZOOM_MAX, zoom * ZOOM_BUTTON_FACTOR);
export const zoomOut = (zoom: number, minZoom: number) => Math.max(minZoom, zoom / ZOOM_BUTTON_FACTOR);
export const resetZoomValue = (minZoom: number) => Math.max(minZoom, 1);
export const isResetZoomDisabled = (zoom: number, minZoom: number) => Math.abs(zoom - resetZoomValue(minZoom)) <= 0.0001;

/** The zoom after a Ctrl/Cmd wheel step. */
export function wheelZoom({ zoom, deltaY, minZoom }: { zoom: number; deltaY: number; minZoom: number }): number {
  return clamp(deltaY > 0 ? zoom / WHEEL_ZOOM_FACTOR : zoom * WHEEL_ZOOM_FACTOR, minZoom, ZOOM_MAX);
}

/** Pixels scrolled horizontally for a plain wheel step. */
export function wheelScrollPixels({ deltaY, deltaMode, visibleWidth }: { deltaY: number; deltaMode: number; visibleWidth: number }): number {
  if (deltaMode === 1) return deltaY * 16;
  if (deltaMode === 2) return deltaY * visibleWidth;
  return deltaY;
}

/** The scroll position that keeps the playhead where it was on screen across a zoom change. */
export function playheadAnchoredScroll(a: {
  time: number;
  oldZoom: number;
  newZoom: number;
  rememberedScroll: number;
  scrollWidth: number;
  visibleWidth: number;
}): number {
  const pps = PIXELS_PER_SECOND;
  const onScreen = a.time * pps * a.oldZoom - a.rememberedScroll;
  return clamp(a.time * pps * a.newZoom - onScreen, 0, Math.max(0, a.scrollWidth - a.visibleWidth));
}

// ---- ruler ----

const LABEL_FRAMES = [2, 3, 5, 10, 15];
const TICK_FRAMES = [1, 2, 3, 5, 10, 15];
const SECONDS = [1, 2, 3, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
const LABEL_MIN_PX = 120;
const TICK_MIN_PX = 18;

function firstInterval(pps: number, fps: number, frames: number[], minPx: number): number {
  const ppf = pps / fps;
  for (const n of frames) if (ppf * n >= minPx) return n / fps;
  for (const s of SECONDS) if (pps * s >= minPx) return s;
  return 60;
}

export function rulerIntervals({ zoom, fps }: { zoom: number; fps: number }): { labelInterval: number; tickInterval: number } {
  const rate = fps > 0 ? fps : 30;
  const pps = PIXELS_PER_SECOND * zoom;
  const ppf = pps / rate;
  const labelInterval = firstInterval(pps, rate, LABEL_FRAMES, LABEL_MIN_PX);
  const tick = firstInterval(pps, rate, TICK_FRAMES, TICK_MIN_PX);
  const labelFrames = Math.round(labelInterval * rate);
  const tickFrames = Math.round(tick * rate);
  if (tickFrames > 0 && labelFrames % tickFrames === 0) return { labelInterval, tickInterval: tick };
  for (const n of TICK_FRAMES) {
    if (labelFrames % n === 0 && ppf * n >= TICK_MIN_PX) return { labelInterval, tickInterval: n / rate };
  }
  for (const s of SECONDS) {
    const q = labelInterval / s;
    if (Math.abs(q - Math.round(q)) <= 0.0001 && Math.round(q) >= 1 && pps * s >= TICK_MIN_PX) {
      return { labelInterval, tickInterval: s };
    }
  }
  return { labelInterval, tickInterval: labelInterval };
}

export interface RulerMark {
  time: number;
  isLabel: boolean;
}

/**
 * How far beyond each side of the view ruler marks are made: 200 px, but on the first
 * layout after a zoom change max(200, (scroll + visible width) × 0.15) px, so the marks
 * already cover the view when the scroll position moves to keep the playhead in place.
 * That wider margin is held to one visible width: it grows with the scroll position,
 * and far into a long project it would make tens of thousands of marks per zoom step.
 */
export function rulerMarginPx(a: { scrollLeft: number; visibleWidth: number; afterZoomChange: boolean }): number {
  if (!a.afterZoomChange) return RULER_MARGIN_PX;
  const wide = Math.min((a.scrollLeft + a.visibleWidth) * RULER_ZOOM_MARGIN_FACTOR, a.visibleWidth);
  return Math.max(RULER_MARGIN_PX, wide);
}

/** The marks of the visible part of the ruler, [startPx, endPx] already widened by the margin. */
export function rulerMarks(a: {
  span: number;
  zoom: number;
  fps: number;
  startPx: number;
  endPx: number;
}): RulerMark[] {
  const pps = PIXELS_PER_SECOND * a.zoom;
  const { labelInterval, tickInterval } = rulerIntervals({ zoom: a.zoom, fps: a.fps });
  const count = Math.ceil(a.span / tickInterval) + 1;
  const first = Math.max(0, Math.floor(a.startPx / pps / tickInterval));
  const last = Math.min(count - 1, Math.ceil(a.endPx / pps / tickInterval));
  const marks: RulerMark[] = [];
  for (let i = first; i <= last; i++) {
    const time = i * tickInterval;
    if (time > a.span + 1e-9) break;
    const q = time / labelInterval;
    marks.push({ time, isLabel: Math.abs(q - Math.round(q)) * labelInterval <= 0.0001 });
  }
  return marks;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatRulerLabel({ time, fps }: { time: number; fps: number }): string {
  const fraction = time - Math.floor(time);
  if (fraction <= 0.0001 || fraction >= 1 - 0.0001) {
    const total = Math.round(time);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
  }
  return `${Math.round(fraction * (fps > 0 ? fps : 30))}f`;
}

// ---- snapping ----

export interface SnapPoint {
  time: number;
  type: "element-start" | "element-end" | "playhead";
  elementId?: string;
  trackId?: string;
}

export interface SnapResult {
  time: number;
  snapPoint: SnapPoint | null;
  distance: number;
}

export function collectSnapPoints({
  tracks,
  excludeElementId,
  playheadTime,
}: {
  tracks: readonly TrackRecord[];
  excludeElementId?: string | null;
  playheadTime: number;
}): SnapPoint[] {
  const points: SnapPoint[] = [];
  for (const track of tracks) {
    for (const e of track.elements) {
      if (e.id === excludeElementId) continue;
      points.push({ time: e.startTime, type: "element-start", elementId: e.id, trackId: track.id });
      points.push({ time: e.startTime + e.duration, type: "element-end", elementId: e.id, trackId: track.id });
    }
  }
  points.push({ time: playheadTime, type: "playhead" });
  return points;
}

/** The nearest point strictly within 10 px; the first of equally near points wins. */
export function snapToPoints({ time, points, zoom }: { time: number; points: readonly SnapPoint[]; zoom: number }): SnapResult {
  const threshold = SNAP_THRESHOLD_PX / (PIXELS_PER_SECOND * zoom);
  let best: SnapPoint | null = null;
  let bestDistance = Infinity;
  for (const p of points) {
    const d = Math.abs(p.time - time);
    if (d < threshold && d < bestDistance) {
      best = p;
      bestDistance = d;
    }
  }
  return best ? { time: best.time, snapPoint: best, distance: bestDistance } : { time, snapPoint: null, distance: Infinity };
}

/** Snaps a moving element by its start or its end, whichever is nearer (the start on a tie). */
export function snapElementStart(a: {
  startTime: number;
  duration: number;
  points: readonly SnapPoint[];
  zoom: number;
}): SnapResult {
  const byStart = snapToPoints({ time: a.startTime, points: a.points, zoom: a.zoom });
  const byEnd = snapToPoints({ time: a.startTime + a.duration, points: a.points, zoom: a.zoom });
  if (byEnd.snapPoint && (!byStart.snapPoint || byEnd.distance < byStart.distance)) {
    return { time: byEnd.time - a.duration, snapPoint: byEnd.snapPoint, distance: byEnd.distance };
  }
  return byStart;
}

// ---- trimming ----

export interface TrimResult {
  trimStart: number;
  trimEnd: number;
  startTime: number;
  duration: number;
}

export function resolveTrimResize(a: {
  side: "left" | "right";
  delta: number;
  elementType: ElementType;
  initialTrimStart: number;
  initialTrimEnd: number;
  initialStartTime: number;
  initialDuration: number;
  fps: number;
  /** Where the neighbours on the element's track stop it (`trimBoundsOnTrack`). */
  bounds?: { minStart: number; maxEnd: number };
}): TrimResult | null {
  const fps = a.fps > 0 ? a.fps : 30;
  const f = 1 / fps;
  const round = (time: number) => snapTimeToFrame({ time, fps });
  const growable = a.elementType === "text" || a.elementType === "image";
  const { initialTrimStart: ts0, initialTrimEnd: te0, initialStartTime: s0, initialDuration: d0 } = a;
  let result: TrimResult;
  if (a.side === "left") {
    const n = ts0 + a.delta;
    if (n > ts0 + d0 - f + 1e-9) return null;
    if (n >= 0) {
      // Revealing more of the source never moves the start before 0.
      let trimStart = round(n);
      if (s0 + trimStart - ts0 < 0) trimStart = round(ts0 - s0);
      const d = trimStart - ts0;
      result = { trimStart, trimEnd: te0, startTime: round(s0 + d), duration: round(d0 - d) };
    } else if (growable) {
      const shift = Math.min(ts0 - n, s0);
      result = { trimStart: 0, trimEnd: te0, startTime: round(s0 - shift), duration: round(d0 + shift) };
    } else {
      const shift = Math.min(ts0, s0);
      result = { trimStart: round(ts0 - shift), trimEnd: te0, startTime: round(s0 - shift), duration: round(d0 + shift) };
    }
  } else {
    const e = te0 - a.delta;
    if (e < 0 && growable) {
      result = { trimStart: ts0, trimEnd: 0, startTime: s0, duration: round(d0 + te0 - e) };
    } else if (e < 0) {
      result = { trimStart: ts0, trimEnd: 0, startTime: s0, duration: round(d0 + te0) };
    } else {
      const trimEnd = round(Math.min(d0 + te0 - f, Math.max(0, e)));
      result = { trimStart: ts0, trimEnd, startTime: s0, duration: round(d0 - (trimEnd - te0)) };
    }
  }
  if (a.bounds) {
    result = clampResizeToBounds({ startTime: s0, duration: d0, trimStart: ts0, trimEnd: te0 }, result, a.bounds);
  }
  const same = (x: number, y: number) => Math.abs(x - y) < 1e-9;
  if (same(result.trimStart, ts0) && same(result.trimEnd, te0) && same(result.startTime, s0) && same(result.duration, d0)) {
    return null;
  }
  return result;
}

// ---- drop target ----

export interface DropTarget {
  trackIndex: number;
  isNewTrack: boolean;
  insertPosition: "above" | "below" | null;
  xPosition: number;
}

export function computeDropTarget(a: {
  elementType: ElementType;
  mouseX: number;
  mouseY: number;
  tracks: readonly TrackRecord[];
  zoomLevel: number;
  elementDuration: number;
  currentTime: number;
  isFileDrop?: boolean;
  verticalDirection?: "up" | "down" | null;
  startTimeOverride?: number;
  excludeElementId?: string;
}): DropTarget {
  const pps = PIXELS_PER_SECOND * a.zoomLevel;
  const x =
    a.startTimeOverride !== undefined ? a.startTimeOverride : a.isFileDrop ? a.currentTime : Math.max(0, a.mouseX / pps);
  const { tracks } = a;
  const isAudio = a.elementType === "audio";
  if (tracks.length === 0) return { trackIndex: 0, isNewTrack: true, insertPosition: isAudio ? "below" : null, xPosition: x };

  let y = a.mouseY;
  let index = -1;
  for (let i = 0; i < tracks.length; i++) {
    const top = trackTop(tracks, i);
    const h = trackHeight(tracks[i]!);
    if (y >= top && y < top + h) {
      index = i;
      break;
    }
    if (y >= top + h && y < top + h + TRACK_GAP && i < tracks.length - 1 && a.verticalDirection) {
      if (a.verticalDirection === "up") {
        index = i;
        y = top + h - 1;
      } else {
        index = i + 1;
        y = trackTop(tracks, i + 1);
      }
      break;
    }
  }

  const mainIndex = tracks.findIndex(isMainTrack);
  if (index === -1) {
    if (isAudio) return { trackIndex: tracks.length, isNewTrack: true, insertPosition: "below", xPosition: x };
    if (y < 0) return { trackIndex: 0, isNewTrack: true, insertPosition: "above", xPosition: x };
    return { trackIndex: Math.max(0, mainIndex), isNewTrack: true, insertPosition: "above", xPosition: x };
  }

  const track = tracks[index]!;
  const compatible = canPlaceElementOnTrack({ elementType: a.elementType, trackType: track.type });
  if (
    compatible &&
    !hasOverlap({ elements: track.elements, startTime: x, endTime: x + a.elementDuration, excludeElementId: a.excludeElementId })
  ) {
    const xPosition = resolveMainTrackStartTime({
      tracks,
      targetTrackId: track.id,
      requestedStartTime: x,
      excludeElementId: a.excludeElementId,
    });
    return { trackIndex: index, isNewTrack: false, insertPosition: null, xPosition };
  }

  const top = trackTop(tracks, index);
  let above = y < top + trackHeight(track) / 2;
  if (!compatible && a.verticalDirection) above = a.verticalDirection === "up";
  const preferred = above ? index : index + 1;
  const position = (p: boolean): "above" | "below" => (p ? "above" : "below");

  if (isAudio) {
    if (mainIndex !== -1 && preferred <= mainIndex) {
      return { trackIndex: mainIndex + 1, isNewTrack: true, insertPosition: "below", xPosition: x };
    }
    return { trackIndex: preferred, isNewTrack: true, insertPosition: position(above), xPosition: x };
  }
  if (mainIndex !== -1 && preferred > mainIndex) {
    return { trackIndex: mainIndex, isNewTrack: true, insertPosition: "above", xPosition: x };
  }
  const firstAudio = tracks.findIndex((t) => t.type === "audio");
  if (firstAudio !== -1 && preferred >= firstAudio) {
    return { trackIndex: firstAudio, isNewTrack: true, insertPosition: "above", xPosition: x };
  }
  return { trackIndex: preferred, isNewTrack: true, insertPosition: position(above), xPosition: x };
}

/** Where the insertion line of a new track at `trackIndex` is drawn. */
export function insertionLineY({ tracks, trackIndex, headerHeight }: { tracks: readonly { type: TrackType }[]; trackIndex: number; headerHeight: number }): number {
  return trackTop(tracks, clamp(trackIndex, 0, tracks.length)) + headerHeight;
}

// ---- drawing only what is visible ----

interface Timed {
  id: string;
  startTime: number;
  duration: number;
}

export interface TrackElementIndex<E extends Timed> {
  byStart: readonly E[];
  byEnd: readonly E[];
  starts: number[];
  ends: number[];
  /** The longest element's duration. */
  longest: number;
}

const byStartThenId = (x: Timed, y: Timed) => x.startTime - y.startTime || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);

const byEndTime = (x: Timed, y: Timed) => x.startTime + x.duration - (y.startTime + y.duration);

function inOrder<E>(list: readonly E[], compare: (x: E, y: E) => number): boolean {
  for (let i = 1; i < list.length; i++) if (compare(list[i - 1]!, list[i]!) > 0) return false;
  return true;
}

export function indexTrackElements<E extends Timed>(elements: readonly E[]): TrackElementIndex<E> {
  // A track's elements nearly always come in time order (cues do not overlap): the
  // lists are then the track's own, as a stable sort would leave them.
  const byStart = inOrder(elements, byStartThenId) ? elements : [...elements].sort(byStartThenId);
  const byEnd = inOrder(elements, byEndTime) ? elements : [...elements].sort(byEndTime);
  const longest = elements.reduce((m, e) => Math.max(m, e.duration), 0);
  return { byStart, byEnd, starts: byStart.map((e) => e.startTime), ends: byEnd.map((e) => e.startTime + e.duration), longest };
}

/** The visible time range: the scroll range widened by 240 px, in 0.1 s steps. */
export function visibleTimeRange({ scrollLeft, visibleWidth, zoom }: { scrollLeft: number; visibleWidth: number; zoom: number }): { start: number; end: number } {
  const pps = PIXELS_PER_SECOND * zoom;
  const start = Math.max(0, (scrollLeft - CULL_MARGIN_PX) / pps);
  const end = (scrollLeft + visibleWidth + CULL_MARGIN_PX) / pps;
  // Tenths counted with a little slack, so 15.2 s does not floor to 15.1 through rounding noise.
  return { start: Math.floor(start * 10 + 1e-9) / 10, end: Math.ceil(end * 10 - 1e-9) / 10 };
}

/** The number of values ≤ x in a sorted array. */
function upperBound(values: readonly number[], x: number): number {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid]! <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The index of the first value ≥ x in a sorted array. */
function lowerBound(values: readonly number[], x: number): number {
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid]! < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function visibleElements<E extends Timed>(index: TrackElementIndex<E>, range: { start: number; end: number }): E[] {
  const count = index.byStart.length;
  const a = upperBound(index.starts, range.end);
  const b = lowerBound(index.ends, range.start);
  // Nothing that starts before the range start less the longest duration reaches into
  // the range: on a track of many short cues only the few near the range are looked at.
  const from = lowerBound(index.starts, range.start - index.longest - 1e-6);
  if (a - from <= Math.min(a, count - b)) return index.byStart.slice(from, a).filter((e) => e.startTime + e.duration >= range.start);
  if (a <= count - b) return index.byStart.slice(0, a).filter((e) => e.startTime + e.duration >= range.start);
  return index.byEnd
    .slice(b)
    .filter((e) => e.startTime <= range.end)
    .sort(byStartThenId);
}

/**
 * The node each visible element is drawn in: an element that stays visible keeps its
 * slot, and one that comes into view takes the lowest slot left free, so a scroll
 * updates the boxes already on the page instead of making new ones. Returns the
 * elements with their slots, in slot order (the order of the nodes on the page).
 */
export function assignBoxSlots<E extends { id: string }>(
  previous: ReadonlyMap<string, number>,
  elements: readonly E[],
): { slots: Map<string, number>; placed: { element: E; slot: number }[] } {
  const slots = new Map<string, number>();
  const taken = new Set<number>();
  for (const e of elements) {
    const s = previous.get(e.id);
    if (s !== undefined && !taken.has(s)) {
      slots.set(e.id, s);
      taken.add(s);
    }
  }
  let free = 0;
  for (const e of elements) {
    if (slots.has(e.id)) continue;
    while (taken.has(free)) free++;
    slots.set(e.id, free);
    taken.add(free);
  }
  const placed = elements.map((element) => ({ element, slot: slots.get(element.id)! }));
  placed.sort((a, b) => a.slot - b.slot);
  return { slots, placed };
}

// ---- selection box ----

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Every element whose rectangle touches the box (content pixels, tracks area). */
export function elementsInBox({ tracks, box, zoom }: { tracks: readonly TrackRecord[]; box: Box; zoom: number }): { trackId: string; elementId: string }[] {
  const pps = PIXELS_PER_SECOND * zoom;
  const hits: { trackId: string; elementId: string }[] = [];
  tracks.forEach((track, i) => {
    const top = trackTop(tracks, i);
    const bottom = top + trackHeight(track);
    if (bottom < box.top || top > box.bottom) return;
    for (const e of track.elements) {
      const left = e.startTime * pps;
      const right = (e.startTime + e.duration) * pps;
      if (right < box.left || left > box.right) continue;
      hits.push({ trackId: track.id, elementId: e.id });
    }
  });
  return hits;
}

// ---- auto-scroll ----

export function autoScrollStep(a: { pointerX: number; left: number; right: number; scrollLeft: number; maxScroll: number }): number {
  const fromLeft = a.pointerX - a.left;
  const fromRight = a.right - a.pointerX;
  let step = 0;
  if (fromLeft < 100 && a.scrollLeft > 0) step = -15 * (1 - Math.max(0, fromLeft) / 100);
  else if (fromRight < 100 && a.scrollLeft < a.maxScroll) step = 15 * (1 - Math.max(0, fromRight) / 100);
  return clamp(a.scrollLeft + step, 0, Math.max(0, a.maxScroll)) - a.scrollLeft;
}

// ---- dropped files ----

export const AUDIO_EXTENSIONS: readonly string[] = Object.freeze([
  "mp3", "wav", "aac", "m4a", "ogg", "oga", "opus", "flac", "wma", "aiff", "aif", "ra", "amr", "ac3", "dts",
  "au", "snd", "mka", "ape", "wv", "tak", "spx", "caf", "w64", "mp2", "mpc", "tta", "dsf", "dff",
]);

export function isAudioPath(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 && AUDIO_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}
