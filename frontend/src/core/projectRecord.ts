// The project record: its types, the defaults of new tracks and elements, the
// rules that hold between tracks and elements, and how a project is written to
// and read from its stored JSON value.
import { newId } from "@/lib/newId";
import { migrateProjectRecord } from "./projectMigrations";
import { whenSubtitleJobsHydrated } from "./subtitleJobStore";

export { newId };

// ---- records ----

export interface Transform {
  scale: number;
  position: { x: number; y: number };
  rotate: number;
}

export interface BaseElement {
  id: string;
  name: string;
  type: ElementType;
  startTime: number;
  duration: number;
  trimStart: number;
  trimEnd: number;
}

export interface VideoElement extends BaseElement {
  type: "video";
  mediaId: string;
  muted: boolean;
  transform: Transform;
  opacity: number;
}

export interface ImageElement extends BaseElement {
  type: "image";
  mediaId: string;
  transform: Transform;
  opacity: number;
}

export interface AudioElement extends BaseElement {
  type: "audio";
  sourceType: "upload" | "library";
  mediaId?: string;
  sourceUrl?: string;
  volume: number;
  muted: boolean;
  /** Decoded audio, in memory only; never stored. */
  buffer?: AudioBuffer;
}

export interface TextElement extends BaseElement {
  type: "text";
  content: string;
  fontSize: number;
  fontFamily: string;
  color: string;
  backgroundColor: string;
  strokeColor?: string;
  strokeWidth?: number;
  maxWidth?: number;
  textAlign: string;
  fontWeight: string;
  fontStyle: string;
  textDecoration: string;
  transform: Transform;
  opacity: number;
  sentenceIndex?: number;
  clauseGroupIndex?: number;
  clauseGroupId?: string;
  /** On a translation cue: the id of the source cue it translates. */
  sourceCueId?: string;
}

export type ElementType = "video" | "image" | "audio" | "text";
export type ElementRecord = VideoElement | ImageElement | AudioElement | TextElement;

export type TrackType = "video" | "text" | "audio";

export interface VideoTrack {
  id: string;
  name: string;
  type: "video";
  elements: (VideoElement | ImageElement)[];
  muted: boolean;
  isMain: boolean;
}

export interface TextTrack {
  id: string;
  name: string;
  type: "text";
  elements: TextElement[];
  hidden: boolean;
}

export interface AudioTrack {
  id: string;
  name: string;
  type: "audio";
  elements: AudioElement[];
  muted: boolean;
}

export type TrackRecord = VideoTrack | TextTrack | AudioTrack;

export interface CanvasSize {
  width: number;
  height: number;
}

export type ProjectBackground = { type: "color"; color: string } | { type: "blur"; blurIntensity?: number };

export interface ProjectSettings {
  fps: number;
  canvasSize: CanvasSize;
  originalCanvasSize: CanvasSize | null;
  background: ProjectBackground;
  sourceLanguage: string;
  translationLanguage: string;
  waveformBucketMs?: number;
}

export interface TimelineViewState {
  zoomLevel: number;
  scrollLeft: number;
  playheadTime: number;
}

export const DEFAULT_TIMELINE_VIEW_STATE: Readonly<TimelineViewState> = Object.freeze({
  zoomLevel: 1,
  scrollLeft: 0,
  playheadTime: 0,
});

export interface ClauseGroupRecord {
  id: string;
  mediaId: string;
  envelope: { start: number; end: number };
  sentenceIndex: number;
  revision: number;
  speakerId?: string;
}

/** Media key -> the clause groups of that media's cues. */
export type ClauseGroups = Record<string, ClauseGroupRecord[]>;

export interface ProjectMetadataRecord {
  id: string;
  name: string;
  thumbnail?: string;
  duration: number;
  createdAt: string;
  updatedAt: string;
  folderId: string | null;
}

export interface ProjectMetadata {
  id: string;
  name: string;
  thumbnail?: string;
  duration: number;
  createdAt: Date;
  updatedAt: Date;
  folderId: string | null;
}

export const PROJECT_RECORD_VERSION = 6;

export interface ProjectRecord {
  metadata: ProjectMetadataRecord;
  tracks: TrackRecord[];
  bookmarks: number[];
  settings: ProjectSettings;
  version: number;
  timelineViewState?: TimelineViewState;
  clauseGroups: ClauseGroups;
}

/** A project in memory. */
export interface Project {
  metadata: ProjectMetadata;
  tracks: TrackRecord[];
  bookmarks: number[];
  settings: ProjectSettings;
  version: number;
  timelineViewState?: TimelineViewState;
  clauseGroups: ClauseGroups;
}

// ---- timeline constants ----

export const PIXELS_PER_SECOND = 50;
export const DEFAULT_ELEMENT_DURATION = 5;
export const ZOOM_MIN = 0.4;
export const ZOOM_MAX = 8;
export const ZOOM_BUTTON_FACTOR = 1.25;
export const ZOOM_ANCHOR_PLAYHEAD_THRESHOLD = 0.15;

// ---- tracks ----

export const DEFAULT_TRACK_NAMES: Readonly<Record<TrackType, string>> = {
  video: "Video track",
  text: "Text track",
  audio: "Audio track",
};

export const MAIN_TRACK_NAME = "Main Track";

export function createTrack({ id, type, name }: { id: string; type: TrackType; name?: string }): TrackRecord {
  switch (type) {
    case "video":
      return { id, name: name ?? DEFAULT_TRACK_NAMES.video, type, elements: [], muted: false, isMain: false };
    case "text":
      return { id, name: name ?? DEFAULT_TRACK_NAMES.text, type, elements: [], hidden: false };
    case "audio":
      return { id, name: name ?? DEFAULT_TRACK_NAMES.audio, type, elements: [], muted: false };
    default:
      throw new Error(`Unsupported track type: ${String(type)}`);
  }
}

export function isMainTrack(track: TrackRecord | null | undefined): track is VideoTrack {
  return !!track && track.type === "video" && track.isMain === true;
}

export function getMainTrack({ tracks }: { tracks: readonly TrackRecord[] }): VideoTrack | null {
  return tracks.find(isMainTrack) ?? null;
}

/** The list itself when it has a main track, else a new main track followed by the list. */
export function ensureMainTrack({ tracks }: { tracks: TrackRecord[] }): TrackRecord[] {
  if (getMainTrack({ tracks })) return tracks;
  const main: VideoTrack = {
    id: newId(),
    name: MAIN_TRACK_NAME,
    type: "video",
    elements: [],
    muted: false,
    isMain: true,
  };
  return [main, ...tracks];
}

/** New audio tracks go last; any other goes directly above the main track. */
export function defaultTrackInsertIndex({
  tracks,
  trackType,
}: {
  tracks: readonly TrackRecord[];
  trackType: TrackType;
}): number {
  if (trackType === "audio") return tracks.length;
  const main = tracks.findIndex(isMainTrack);
  if (main !== -1) return main;
  const firstAudio = tracks.findIndex((t) => t.type === "audio");
  if (firstAudio !== -1) return firstAudio;
  return tracks.length;
}

const TRACK_ELEMENT_TYPES: Readonly<Record<TrackType, readonly ElementType[]>> = {
  video: ["video", "image"],
  text: ["text"],
  audio: ["audio"],
};

export function canPlaceElementOnTrack({
  elementType,
  trackType,
}: {
  elementType: string;
  trackType: string;
}): boolean {
  const allowed = Object.prototype.hasOwnProperty.call(TRACK_ELEMENT_TYPES, trackType)
    ? TRACK_ELEMENT_TYPES[trackType as TrackType]
    : [];
  return allowed.includes(elementType as ElementType);
}

/**
 * Where an element placed at `requestedStartTime` starts: on the main track it
 * starts at 0 when the request is at or before the track's earliest other element
 * (or the track is otherwise empty); elsewhere the request is kept.
 */
export function resolveMainTrackStartTime({
  tracks,
  targetTrackId,
  requestedStartTime,
  excludeElementId,
}: {
  tracks: readonly TrackRecord[];
  targetTrackId: string;
  requestedStartTime: number;
  excludeElementId?: string;
}): number {
  const target = tracks.find((t) => t.id === targetTrackId);
  if (!isMainTrack(target)) return requestedStartTime;
  const others = target.elements.filter((e) => e.id !== excludeElementId);
  if (others.length === 0) return 0;
  const earliest = Math.min(...others.map((e) => e.startTime));
  return requestedStartTime <= earliest ? 0 : requestedStartTime;
}

/** The end of the last element over all tracks; 0 without elements. */
export function computeTotalDuration({ tracks }: { tracks: readonly { elements?: unknown }[] }): number {
  let total = 0;
  for (const track of tracks) {
    if (!track || !Array.isArray(track.elements)) continue;
    for (const e of track.elements as { startTime?: unknown; duration?: unknown }[]) {
      if (!e || typeof e.startTime !== "number" || typeof e.duration !== "number") continue;
      const end = e.startTime + e.duration;
      if (end > total) total = end;
    }
  }
  return total;
}

/** Whether [startTime, endTime) overlaps an element; touching intervals do not. */
export function hasOverlap({
  elements,
  startTime,
  endTime,
  excludeElementId,
}: {
  elements: readonly { id: string; startTime: number; duration: number }[];
  startTime: number;
  endTime: number;
  excludeElementId?: string;
}): boolean {
  return elements.some(
    (e) => e.id !== excludeElementId && startTime < e.startTime + e.duration && endTime > e.startTime,
  );
}

/**
 * How far an element may be resized on its track without reaching over a neighbour:
 * its start no earlier than the end of the elements that start before it, its end no
 * later than the start of the others. An element that already overlaps a neighbour
 * keeps what it has: it may shrink, not grow further into it.
 */
export function trimBoundsOnTrack({
  elements,
  elementId,
}: {
  elements: readonly { id: string; startTime: number; duration: number }[];
  elementId: string;
}): { minStart: number; maxEnd: number } {
  const self = elements.find((e) => e.id === elementId);
  if (!self) return { minStart: 0, maxEnd: Infinity };
  let minStart = 0;
  let maxEnd = Infinity;
  for (const e of elements) {
    if (e.id === elementId) continue;
    if (e.startTime < self.startTime) minStart = Math.max(minStart, e.startTime + e.duration);
    else maxEnd = Math.min(maxEnd, e.startTime);
  }
  return {
    minStart: Math.min(minStart, self.startTime),
    maxEnd: Math.max(maxEnd, self.startTime + self.duration),
  };
}

/**
 * A resize held inside `bounds`: an edge that would cross one stops on it exactly
 * (not on the nearest frame, which could lie past it), the trims following the edge.
 */
export function clampResizeToBounds(
  initial: { startTime: number; duration: number; trimStart: number; trimEnd: number },
  next: { startTime: number; duration: number; trimStart: number; trimEnd: number },
  bounds: { minStart: number; maxEnd: number },
): { startTime: number; duration: number; trimStart: number; trimEnd: number } {
  let { startTime, duration, trimStart, trimEnd } = next;
  const end = startTime + duration;
  if (startTime < bounds.minStart) {
    startTime = bounds.minStart;
    duration = end - startTime;
    trimStart = Math.max(0, initial.trimStart + (startTime - initial.startTime));
  }
  if (startTime + duration > bounds.maxEnd) {
    duration = Math.max(0, bounds.maxEnd - startTime);
    trimEnd = Math.max(0, initial.trimEnd + (initial.startTime + initial.duration - (startTime + duration)));
  }
  return { startTime, duration, trimStart, trimEnd };
}

// ---- elements ----

function defaultTransform(): Transform {
  return { scale: 1, position: { x: 0, y: 0 }, rotate: 0 };
}

export function createVideoElement({
  mediaId,
  name,
  duration,
  startTime,
}: {
  mediaId: string;
  name: string;
  duration: number;
  startTime: number;
}): VideoElement {
  return {
    id: newId(),
    name,
    type: "video",
    startTime,
    duration,
    trimStart: 0,
    trimEnd: 0,
    mediaId,
    muted: false,
    transform: defaultTransform(),
    opacity: 1,
  };
}

export function createAudioElement({
  mediaId,
  name,
  duration,
  startTime,
  buffer,
}: {
  mediaId: string;
  name: string;
  duration: number;
  startTime: number;
  buffer?: AudioBuffer;
}): AudioElement {
  const element: AudioElement = {
    id: newId(),
    name,
    type: "audio",
    startTime,
    duration,
    trimStart: 0,
    trimEnd: 0,
    sourceType: "upload",
    mediaId,
    volume: 1,
    muted: false,
  };
  if (buffer !== undefined) element.buffer = buffer;
  return element;
}

/** Raw values of a free text element; anything absent or null takes the default. */
export type TextElementRaw = Partial<Record<keyof TextElement, unknown>>;

function pick<T>(value: unknown, fallback: T): T {
  return value === undefined || value === null ? fallback : (value as T);
}

/** A free text element: the given values where present, the free-text defaults elsewhere. */
export function createTextElement({ raw, startTime }: { raw?: TextElementRaw | null; startTime: number }): TextElement {
  const r: TextElementRaw = raw ?? {};
  return {
    id: newId(),
    name: pick(r.name, "Text"),
    type: "text",
    startTime,
    duration: pick(r.duration, DEFAULT_ELEMENT_DURATION),
    trimStart: 0,
    trimEnd: 0,
    content: pick(r.content, "Default text"),
    fontSize: typeof r.fontSize === "number" ? r.fontSize : 15,
    fontFamily: pick(r.fontFamily, "Arial"),
    color: pick(r.color, "#ffffff"),
    backgroundColor: pick(r.backgroundColor, "transparent"),
    textAlign: pick(r.textAlign, "center"),
    fontWeight: pick(r.fontWeight, "normal"),
    fontStyle: pick(r.fontStyle, "normal"),
    textDecoration: pick(r.textDecoration, "none"),
    transform: pick(r.transform, defaultTransform()),
    opacity: pick(r.opacity, 1),
  };
}

/** The starting point of every subtitle and translation cue (before the project's style). */
export const subtitleCueDefaults: Readonly<Omit<TextElement, "id">> = Object.freeze({
  name: "Subtitle",
  type: "text" as const,
  startTime: 0,
  duration: 0,
  trimStart: 0,
  trimEnd: 0,
  content: "",
  fontSize: 65,
  fontFamily: "Arial",
  color: "#ffffff",
  backgroundColor: "transparent",
  strokeColor: "#000000",
  strokeWidth: 3,
  maxWidth: 90,
  textAlign: "center",
  fontWeight: "bold",
  fontStyle: "normal",
  textDecoration: "none",
  transform: Object.freeze({ scale: 1, position: Object.freeze({ x: 0, y: 0 }), rotate: 0 }) as Transform,
  opacity: 1,
});

// ---- writing and reading ----

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The value without keys whose value is undefined, at every depth of plain objects
 * and arrays. Only what holds such a key is copied: a project of thousands of cues
 * without any is returned as it is, instead of being rebuilt object by object on
 * every save.
 */
export function omitUndefined<T>(value: T): T {
  if (Array.isArray(value)) {
    let out: unknown[] | null = null;
    for (let i = 0; i < value.length; i++) {
      const item: unknown = value[i];
      const next = omitUndefined(item);
      if (next !== item) (out ??= value.slice())[i] = next;
    }
    return (out ?? value) as T;
  }
  if (isPlainObject(value) && Object.getPrototypeOf(value) === Object.prototype) {
    let out: Record<string, unknown> | null = null;
    const keys = Object.keys(value);
    for (let i = 0; i < keys.length; i++) {
      const key = keys[i]!;
      const v = value[key];
      const next = v === undefined ? v : omitUndefined(v);
      if (out === null && (v === undefined || next !== v)) {
        // The first key that changes: the keys before it are copied as they are.
        out = {};
        for (let j = 0; j < i; j++) out[keys[j]!] = value[keys[j]!];
      }
      if (out !== null && v !== undefined) out[key] = next;
    }
    return (out ?? value) as T;
  }
  return value;
}

function toIsoText(value: Date | string): string {
  if (typeof value === "string") return value;
  // An unreadable stored time was read as the epoch (see toDate), so this is a valid date.
  return value.toISOString();
}

function toDate(value: unknown): Date {
  if (value instanceof Date) return new Date(value.getTime());
  if (typeof value === "string" || typeof value === "number") {
    const date = new Date(value);
    if (!Number.isNaN(date.getTime())) return date;
  }
  return new Date(0);
}

/** The stored JSON value of an in-memory project, keys in their fixed order. */
export function serializeProject({ project }: { project: Project }): ProjectRecord {
  const m = project.metadata;
  const metadata: ProjectMetadataRecord = {
    id: m.id,
    name: m.name,
    thumbnail: m.thumbnail,
    duration: typeof m.duration === "number" ? m.duration : computeTotalDuration({ tracks: project.tracks }),
    createdAt: toIsoText(m.createdAt),
    updatedAt: toIsoText(m.updatedAt),
    folderId: m.folderId ?? null,
  };
  const tracks = project.tracks.map((track) => {
    if (track.type !== "audio") return track;
    return {
      ...track,
      elements: track.elements.map((element) => {
        if (!("buffer" in element)) return element;
        const { buffer: _buffer, ...rest } = element;
        return rest;
      }),
    };
  });
  const record: ProjectRecord = {
    metadata,
    tracks: tracks as TrackRecord[],
    bookmarks: project.bookmarks,
    settings: project.settings,
    version: project.version,
    ...(project.timelineViewState !== undefined ? { timelineViewState: project.timelineViewState } : {}),
    clauseGroups: project.clauseGroups ?? {},
  };
  return omitUndefined(record);
}

const TRACK_TYPES: ReadonlySet<string> = new Set(["video", "text", "audio"]);

function withoutHidden<T extends Record<string, unknown>>(value: T): T {
  if (!("hidden" in value)) return value;
  const { hidden: _hidden, ...rest } = value;
  return rest as T;
}

/** Tracks as the editor may hold them: known types, fitting elements, no stale `hidden` keys. */
function sanitizeTracks(tracks: unknown): TrackRecord[] {
  if (!Array.isArray(tracks)) return [];
  const out: TrackRecord[] = [];
  for (const entry of tracks) {
    if (!isPlainObject(entry) || typeof entry.type !== "string" || !TRACK_TYPES.has(entry.type)) continue;
    const trackType = entry.type;
    const elements = (Array.isArray(entry.elements) ? entry.elements : []).filter(
      (e): e is Record<string, unknown> =>
        isPlainObject(e) && canPlaceElementOnTrack({ elementType: e.type as string, trackType }),
    );
    if (trackType === "video") {
      out.push({ ...withoutHidden(entry), elements: elements.map(withoutHidden) } as unknown as TrackRecord);
    } else if (trackType === "text") {
      out.push({ ...entry, elements: elements.map(withoutHidden) } as unknown as TrackRecord);
    } else {
      out.push({ ...entry, elements } as unknown as TrackRecord);
    }
  }
  return out;
}

/**
 * An in-memory project from a stored value: migrated, tracks sanitised, the main
 * track ensured. Nothing is written back; a repaired record reaches storage with
 * the project's next save.
 */
export function deserializeProject({ serializedProject }: { serializedProject: unknown }): Project {
  if (!isPlainObject(serializedProject)) throw new Error("Stored project record is not an object");
  const record = migrateProjectRecord(serializedProject) as Record<string, unknown>;
  const tracks = ensureMainTrack({ tracks: sanitizeTracks(record.tracks) });
  const m = isPlainObject(record.metadata) ? record.metadata : {};
  const metadata: ProjectMetadata = {
    id: m.id as string,
    name: m.name as string,
    thumbnail: m.thumbnail as string | undefined,
    duration: typeof m.duration === "number" ? m.duration : computeTotalDuration({ tracks }),
    createdAt: toDate(m.createdAt),
    updatedAt: toDate(m.updatedAt),
    folderId: (m.folderId as string | null | undefined) ?? null,
  };
  if (metadata.thumbnail === undefined) delete metadata.thumbnail;
  return {
    metadata,
    tracks,
    bookmarks: Array.isArray(record.bookmarks) ? (record.bookmarks as number[]) : [],
    settings: record.settings as ProjectSettings,
    version: record.version as number,
    ...(record.timelineViewState !== undefined
      ? { timelineViewState: record.timelineViewState as TimelineViewState }
      : {}),
    clauseGroups: isPlainObject(record.clauseGroups) ? (record.clauseGroups as ClauseGroups) : {},
  };
}

/**
 * `deserializeProject` once the signed-in user's job store has been read, so that
 * an old record's cues find their media through the stored track links.
 */
export async function readStoredProject(serializedProject: unknown): Promise<Project> {
  await whenSubtitleJobsHydrated();
  return deserializeProject({ serializedProject });
}

export { migrateProjectRecord };
