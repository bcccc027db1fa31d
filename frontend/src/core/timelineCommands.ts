// The undoable edits of the timeline, each an `Edit` by its name. Every id an edit
// makes is made when the edit is built, so a redo repeats the same ids.
import { BatchCommand, Edit, type UndoRecord } from "./CommandManager";
import type { EditorCore } from "./EditorCore";
import {
  canPlaceElementOnTrack,
  createTrack,
  DEFAULT_ELEMENT_DURATION,
  defaultTrackInsertIndex,
  getMainTrack,
  hasOverlap,
  isMainTrack,
  newId,
  resolveMainTrackStartTime,
  type ElementRecord,
  type ElementType,
  type ProjectSettings,
  type TextElement,
  type TrackRecord,
  type TrackType,
} from "./projectRecord";
import { reconcileClauseGroupsForTrack } from "./clauseGroupReconciliation";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "./subtitleJobStore";

export { BatchCommand };

export interface ElementRef {
  trackId: string;
  elementId: string;
}

export type ElementPlacement =
  | { mode: "explicit"; trackId: string }
  | { mode: "auto"; trackType?: TrackType; insertIndex?: number };

/** An element as given to `insertElement`: the id and the defaulted fields may be absent. */
export type ElementInput = Omit<ElementRecord, "id" | "trimStart" | "trimEnd" | "duration"> &
  Partial<Pick<ElementRecord, "id" | "trimStart" | "trimEnd" | "duration">>;

type AnyElement = ElementRecord & Record<string, unknown>;

const isVisual = (e: { type: string }) => e.type === "video" || e.type === "image";
const elementsOf = (track: TrackRecord) => track.elements as AnyElement[];
const withElements = (track: TrackRecord, elements: readonly ElementRecord[]): TrackRecord =>
  ({ ...track, elements }) as TrackRecord;
const naturalTrackType = (type: ElementType): TrackType => (type === "image" ? "video" : type);
const misfit = (elementType: string, trackType: string) =>
  `${elementType} elements cannot be placed on ${trackType} tracks`;

/** Whether the element is the project's main visual clip: a visual element on the main track. */
export function isMainVisualClip(tracks: readonly TrackRecord[], elementId: string): boolean {
  const main = getMainTrack({ tracks });
  return !!main && main.elements.some((e) => e.id === elementId && isVisual(e));
}

/** A subtitle cue: the cue store knows the id and the named text track holds it. */
function isSubtitleCue(editor: EditorCore, trackId: string, elementId: string): boolean {
  if (editor.subtitle.getTrackIdForCue(elementId) !== trackId) return false;
  return editor.timeline.getTrackById({ trackId })?.type === "text";
}

class RefusedEdit extends Error {}

/** Runs an edit's body; a refused edit is reported on the console and leaves the tracks as they are. */
function refusable(what: string, body: () => void): void {
  try {
    body();
  } catch (error) {
    if (error instanceof RefusedEdit) console.error(`${what}:`, error.message);
    else throw error;
  }
}

/**
 * An edit over the whole track list: it keeps the projected tracks, then installs the
 * list `next` makes of them (none: nothing changes). With `refused`, a refusal is
 * reported under that text and still leaves a step that puts back the same tracks.
 */
function tracksEdit(
  editor: EditorCore,
  name: string,
  next: (tracks: TrackRecord[]) => TrackRecord[] | null,
  refused?: string,
): Edit {
  return new Edit(editor, name, (save) => {
    save.tracks();
    const body = () => {
      const tracks = next(editor.timeline.getTracks());
      if (tracks) editor.timeline.updateTracks(tracks);
    };
    if (refused) refusable(refused, body);
    else body();
  });
}

/** An edit that made an element: the element's id and the track that received it. */
export type InsertedElement = Edit & { getElementId(): string; getTrackId(): string | null };

export function addTrackEdit(editor: EditorCore, type: TrackType, index?: number): Edit & { getTrackId(): string } {
  let trackId = newId();
  const edit = tracksEdit(editor, "Add track", (tracks) => {
    if (type === "video") {
      const existing = getMainTrack({ tracks }) ?? tracks.find((t) => t.type === "video");
      if (existing) {
        trackId = existing.id;
        return null;
      }
    }
    const at = index ?? defaultTrackInsertIndex({ tracks, trackType: type });
    const next = [...tracks];
    next.splice(at, 0, createTrack({ id: trackId, type }));
    return next;
  });
  return Object.assign(edit, { getTrackId: () => trackId });
}

export function removeTrackEdit(editor: EditorCore, trackId: string): Edit {
  return tracksEdit(editor, "Remove track", (tracks) => {
    const track = tracks.find((t) => t.id === trackId);
    if (!track || isMainTrack(track)) return null;
    return tracks.filter((t) => t !== track);
  });
}

export function toggleTrackMuteEdit(editor: EditorCore, trackId: string): Edit {
  return tracksEdit(editor, "Mute track", (tracks) => {
    if (!tracks.some((t) => t.id === trackId)) return null;
    return tracks.map((t) => (t.id === trackId && t.type !== "text" ? { ...t, muted: !t.muted } : t));
  });
}

export function toggleTrackVisibilityEdit(editor: EditorCore, trackId: string): Edit {
  return tracksEdit(editor, "Hide track", (tracks) => {
    if (!tracks.some((t) => t.id === trackId)) return null;
    return tracks.map((t) => (t.id === trackId && t.type === "text" ? { ...t, hidden: !t.hidden } : t));
  });
}

export function insertElementEdit(
  editor: EditorCore,
  { element: input, placement }: { element: ElementInput; placement: ElementPlacement },
): InsertedElement {
  const elementId = newId();
  const newTrackId = newId();
  let receivingTrackId: string | null = null;

  const place = (tracks: TrackRecord[]): TrackRecord[] => {
    const given = input as AnyElement;
    if ((given.type === "video" || given.type === "image" || (given.type === "audio" && given.sourceType !== "library")) && !("mediaId" in given)) {
      throw new RefusedEdit("Element requires mediaId");
    }
    if (given.type === "audio" && given.sourceType === "library" && !given.sourceUrl) {
      throw new RefusedEdit("Library audio element must have sourceUrl");
    }
    if (given.type === "text" && !given.content) throw new RefusedEdit("Text element must have content");

    const wasEmpty = tracks.every((t) => t.elements.length === 0);
    const element = {
      ...given,
      id: elementId,
      trimStart: given.trimStart ?? 0,
      trimEnd: given.trimEnd ?? 0,
      duration: given.duration ?? DEFAULT_ELEMENT_DURATION,
    } as AnyElement;
    const visual = isVisual(element);
    if (visual && tracks.some((t) => t.elements.some(isVisual))) {
      throw new RefusedEdit("Only one visual clip is allowed in the timeline");
    }

    let next: TrackRecord[];
    const startOn = (trackId: string, list: readonly TrackRecord[]) =>
      resolveMainTrackStartTime({ tracks: list, targetTrackId: trackId, requestedStartTime: element.startTime });
    const appendTo = (list: readonly TrackRecord[], trackId: string): TrackRecord[] =>
      list.map((t) =>
        t.id === trackId ? withElements(t, [...t.elements, { ...element, startTime: startOn(trackId, list) }] as ElementRecord[]) : t,
      );

    if (placement.mode === "explicit") {
      const target = tracks.find((t) => t.id === placement.trackId);
      if (!target) throw new RefusedEdit(`Track not found: ${placement.trackId}`);
      if (!canPlaceElementOnTrack({ elementType: element.type, trackType: target.type })) {
        throw new RefusedEdit(misfit(element.type, target.type));
      }
      if (visual && !isMainTrack(target)) throw new RefusedEdit("Visual clip must be inserted on the main track");
      next = appendTo(tracks, target.id);
      receivingTrackId = target.id;
    } else if (visual) {
      const main = getMainTrack({ tracks });
      if (!main) throw new Error("Main video track is missing");
      const start = startOn(main.id, tracks);
      if (hasOverlap({ elements: main.elements, startTime: start, endTime: start + element.duration })) {
        throw new RefusedEdit("Main track already contains a visual clip");
      }
      next = appendTo(tracks, main.id);
      receivingTrackId = main.id;
    } else {
      const trackType = placement.trackType ?? naturalTrackType(element.type);
      if (!canPlaceElementOnTrack({ elementType: element.type, trackType })) {
        throw new RefusedEdit(misfit(element.type, trackType));
      }
      const fits = tracks.find((t) => {
        if (t.type !== trackType) return false;
        const start = startOn(t.id, tracks);
        return !hasOverlap({ elements: t.elements, startTime: start, endTime: start + element.duration });
      });
      if (fits) {
        next = appendTo(tracks, fits.id);
        receivingTrackId = fits.id;
      } else {
        const track = withElements(createTrack({ id: newTrackId, type: trackType }), [element as ElementRecord]);
        let at = placement.insertIndex;
        if (at === undefined) {
          const firstVideo = tracks.findIndex((t) => t.type === "video");
          at = trackType === "text" && firstVideo !== -1 ? firstVideo : defaultTrackInsertIndex({ tracks, trackType });
        }
        next = [...tracks];
        next.splice(at, 0, track);
        receivingTrackId = track.id;
      }
    }

    if (wasEmpty && visual && typeof element.mediaId === "string") adoptMediaSettings(editor, element.mediaId);
    return next;
  };

  const edit = tracksEdit(editor, "Insert element", place, "Failed to insert element");
  return Object.assign(edit, { getElementId: () => elementId, getTrackId: () => receivingTrackId });
}

/** The first visual clip of an empty timeline gives the project its canvas and frame rate. */
function adoptMediaSettings(editor: EditorCore, mediaId: string): void {
  const asset = editor.media.getAssets().find((a) => a.id === mediaId);
  if (!asset) return;
  const project = editor.project.getActiveOrNull();
  if (!project) return;
  const patch: Partial<ProjectSettings> = {};
  if (asset.width && asset.height) {
    const size = { width: asset.width, height: asset.height };
    patch.canvasSize = size;
    if (project.settings.originalCanvasSize == null) patch.originalCanvasSize = { ...size };
  }
  if (asset.type === "video" && asset.fps) patch.fps = asset.fps;
  if (Object.keys(patch).length > 0) editor.project.updateSettings({ settings: patch, pushHistory: false });
}

export function updateElementTrimEdit(
  editor: EditorCore,
  elementId: string,
  trimStart: number,
  trimEnd: number,
  startTime?: number,
  duration?: number,
): Edit {
  return tracksEdit(editor, "Trim element", (tracks) => {
    const first = tracks.find((t) => t.elements.some((e) => e.id === elementId));
    if (!first || (isMainTrack(first) && isMainVisualClip(tracks, elementId))) return null;
    const patch: Record<string, number> = { trimStart, trimEnd };
    if (startTime !== undefined) patch.startTime = startTime;
    if (duration !== undefined) patch.duration = duration;
    return tracks.map((t) =>
      t.elements.some((e) => e.id === elementId)
        ? withElements(t, elementsOf(t).map((e) => (e.id === elementId ? { ...e, ...patch } : e)))
        : t,
    );
  });
}

/**
 * An edit of one element on a track that, for a subtitle cue, keeps only the track's
 * cue list and patches the cue in the cue store (`onCue`), and otherwise keeps the
 * whole track list and installs what `onTracks` makes of it.
 */
function elementEdit(
  editor: EditorCore,
  name: string,
  trackId: string,
  elementId: string,
  onCue: (save: UndoRecord) => void,
  onTracks: (tracks: TrackRecord[]) => TrackRecord[] | null,
): Edit {
  return new Edit(editor, name, (save) => {
    if (isSubtitleCue(editor, trackId, elementId)) {
      onCue(save);
      return;
    }
    save.tracks();
    const next = onTracks(editor.timeline.getTracks());
    if (next) editor.timeline.updateTracks(next);
  });
}

/** The tracks with the element `elementId` of track `trackId` changed by `change`. */
const changeElement = (tracks: TrackRecord[], trackId: string, elementId: string, change: (e: AnyElement) => AnyElement) =>
  tracks.map((t) => (t.id === trackId ? withElements(t, elementsOf(t).map((e) => (e.id === elementId ? change(e) : e))) : t));

export function updateElementDurationEdit(editor: EditorCore, trackId: string, elementId: string, duration: number): Edit {
  return elementEdit(
    editor,
    "Change duration",
    trackId,
    elementId,
    (save) => {
      save.cues({ trackIds: [trackId] });
      editor.subtitle.patchCue({ id: elementId, patch: { duration } });
      editor.timeline.notifySubtitleProjectionChanged();
    },
    (tracks) => (isMainVisualClip(tracks, elementId) ? null : changeElement(tracks, trackId, elementId, (e) => ({ ...e, duration }))),
  );
}

export function updateElementStartTimeEdit(editor: EditorCore, elements: readonly ElementRef[], startTime: number): Edit {
  return new Edit(editor, "Move element", (save) => {
    const { timeline, subtitle } = editor;
    const tracks = timeline.getTracks();
    const targets = timeline
      .getElementsWithTracks({ elements })
      .filter(({ element }) => !isMainVisualClip(tracks, element.id));
    if (targets.length === 0) return;
    const requested = Math.max(0, startTime);
    const startOf = (trackId: string, elementId: string) =>
      resolveMainTrackStartTime({ tracks, targetTrackId: trackId, requestedStartTime: requested, excludeElementId: elementId });
    if (targets.every(({ track, element }) => isSubtitleCue(editor, track.id, element.id))) {
      save.cues({ trackIds: targets.map(({ track }) => track.id) });
      subtitle.transaction(() => {
        for (const { track, element } of targets) {
          subtitle.patchCue({ id: element.id, patch: { startTime: startOf(track.id, element.id) } });
        }
      });
      timeline.notifySubtitleProjectionChanged();
      return;
    }
    save.tracks();
    const wanted = new Map<string, Set<string>>();
    for (const { track, element } of targets) {
      if (!wanted.has(track.id)) wanted.set(track.id, new Set());
      wanted.get(track.id)!.add(element.id);
    }
    timeline.updateTracks(
      tracks.map((t) => {
        const ids = wanted.get(t.id);
        if (!ids) return t;
        return withElements(t, elementsOf(t).map((e) => (ids.has(e.id) ? { ...e, startTime: startOf(t.id, e.id) } : e)));
      }),
    );
  });
}

export function updateElementEdit(editor: EditorCore, trackId: string, elementId: string, updates: Partial<ElementRecord>): Edit {
  return elementEdit(
    editor,
    "Update element",
    trackId,
    elementId,
    (save) => {
      const keys = Object.keys(updates);
      const contentOnly = keys.length === 1 && keys[0] === "content" && typeof (updates as { content?: unknown }).content === "string";
      save.cues({ trackIds: [trackId], quiet: contentOnly });
      editor.subtitle.patchCue({ id: elementId, patch: updates as Partial<TextElement> });
      if (!contentOnly) editor.timeline.notifySubtitleProjectionChanged();
    },
    (tracks) => changeElement(tracks, trackId, elementId, (e) => ({ ...e, ...updates }) as AnyElement),
  );
}

export function toggleElementsMutedEdit(editor: EditorCore, elements: readonly ElementRef[]): Edit {
  return tracksEdit(editor, "Mute elements", (tracks) => {
    const targets = editor.timeline
      .getElementsWithTracks({ elements })
      .filter(({ element }) => element.type === "audio" || element.type === "video");
    if (targets.length === 0) return null;
    const value = targets.some(({ element }) => !(element as { muted?: boolean }).muted);
    const wanted = new Set(targets.map(({ track, element }) => `${track.id}\u0000${element.id}`));
    return tracks.map((t) =>
      t.elements.some((e) => wanted.has(`${t.id}\u0000${e.id}`))
        ? withElements(
            t,
            elementsOf(t).map((e) => (wanted.has(`${t.id}\u0000${e.id}`) && e.muted !== value ? { ...e, muted: value } : e)),
          )
        : t,
    );
  });
}

export function moveElementEdit(
  editor: EditorCore,
  sourceTrackId: string,
  targetTrackId: string,
  elementId: string,
  newStartTime: number,
  createTrackSpec?: { type: TrackType; index: number },
): Edit {
  const move = (before: TrackRecord[]): TrackRecord[] | null => {
    let tracks = before;
    const source = tracks.find((t) => t.id === sourceTrackId);
    const element = source?.elements.find((e) => e.id === elementId);
    if (!source || !element) throw new RefusedEdit("Source track or element not found");
    if (isMainVisualClip(tracks, element.id)) return null;
    let target = tracks.find((t) => t.id === targetTrackId);
    if (!target && createTrackSpec) {
      target = createTrack({ id: targetTrackId, type: createTrackSpec.type });
      tracks = [...tracks];
      tracks.splice(createTrackSpec.index, 0, target);
    }
    if (!target) throw new RefusedEdit("Target track not found");
    if (!canPlaceElementOnTrack({ elementType: element.type, trackType: target.type })) {
      throw new RefusedEdit(misfit(element.type, target.type));
    }
    const start = resolveMainTrackStartTime({
      tracks,
      targetTrackId: target.id,
      requestedStartTime: newStartTime,
      excludeElementId: element.id,
    });
    const moved = { ...element, startTime: start } as ElementRecord;
    let next: TrackRecord[];
    if (source.id === target.id) {
      next = tracks.map((t) => (t.id === source.id ? withElements(t, t.elements.map((e) => (e.id === element.id ? moved : e)) as ElementRecord[]) : t));
    } else {
      next = [];
      for (const t of tracks) {
        if (t.id === source.id) {
          const rest = t.elements.filter((e) => e.id !== element.id) as ElementRecord[];
          if (rest.length === 0 && !isMainTrack(t)) continue;
          next.push(withElements(t, rest));
        } else if (t.id === target.id) {
          next.push(withElements(t, [...t.elements, moved] as ElementRecord[]));
        } else next.push(t);
      }
    }
    const firstAudio = next.findIndex((t) => t.type === "audio");
    if (firstAudio !== -1 && next.slice(firstAudio).some((t) => t.type !== "audio")) {
      next = [...next.filter((t) => t.type !== "audio"), ...next.filter((t) => t.type === "audio")];
    }
    return next;
  };
  return tracksEdit(editor, "Move element", move, "Failed to move element");
}

export function updateProjectSettingsEdit(editor: EditorCore, settings: Partial<ProjectSettings>): Edit {
  return new Edit(editor, "Change project settings", (save) => {
    const project = editor.project.getActiveOrNull();
    if (!project) return;
    const previous = { settings: project.settings, updatedAt: project.metadata.updatedAt };
    save.then(() => {
      if (editor.project.getActiveOrNull()) editor.project.applySettings(previous.settings, previous.updatedAt);
    });
    editor.project.applySettings({ ...project.settings, ...settings }, new Date());
  });
}

export function replaceTextTrackElementsEdit(editor: EditorCore, trackId: string, elements: readonly TextElement[]): Edit {
  return new Edit(editor, "Replace cues", (save) => {
    save.cues({ trackIds: [trackId] });
    editor.subtitle.replaceTrackCues({ trackId, cues: elements });
    editor.timeline.notifySubtitleProjectionChanged();
  });
}

/** The job store's mapping of a source subtitle track, if any. */
export function findSourceTrackMapping(trackId: string): SubtitleTrackMapping | null {
  const map = useSubtitleJobStore.getState().subtitleTrackMap;
  return Object.values(map).find((m) => m.trackId === trackId) ?? null;
}

/**
 * Brings the clause groups of the source track's media in step with its cues. Undo
 * puts back the cues, every clause group and then each mapping the job store had
 * (mappings added since stay).
 */
export function reconcileClauseGroupsEdit(editor: EditorCore, sourceTrackId: string): Edit {
  const newIds = new Map<string, string>();
  return new Edit(editor, "Reconcile clause groups", (save) => {
    const mapping = findSourceTrackMapping(sourceTrackId);
    const trackIds = [sourceTrackId];
    if (mapping?.translationTrackId) trackIds.push(mapping.translationTrackId);
    const mappings = { ...useSubtitleJobStore.getState().subtitleTrackMap };
    // Undone last first: the mappings are written back after the cues.
    save.then(() => {
      const store = useSubtitleJobStore.getState();
      for (const [key, m] of Object.entries(mappings)) store.setSubtitleTrackMapping(key, m);
    });
    save.cues({ trackIds, includeClauseGroups: true });
    reconcileClauseGroupsForTrack({ editor, trackId: sourceTrackId, newIds });
  });
}

/** The translation tracks named by the job store's mappings that the cue store holds. */
export function translationTrackIdsOf(editor: EditorCore): string[] {
  const held = new Set(editor.subtitle.getTrackIds());
  const ids: string[] = [];
  for (const m of Object.values(useSubtitleJobStore.getState().subtitleTrackMap)) {
    const id = m?.translationTrackId;
    if (id && held.has(id) && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

/**
 * A translation's times after its source cue's changed from `was` to `now`: the same
 * change of start and of end (exactly the cue's times when it had them before).
 */
export function followedTimes(
  t: { startTime: number; duration: number },
  was: { startTime: number; duration: number },
  now: { startTime: number; duration: number },
): { startTime: number; duration: number } {
  const same = (a: number, b: number) => Math.abs(a - b) < 1e-9;
  if (same(t.startTime, was.startTime) && same(t.duration, was.duration)) return { startTime: now.startTime, duration: now.duration };
  const startTime = Math.max(0, t.startTime + (now.startTime - was.startTime));
  const end = t.startTime + t.duration + (now.startTime + now.duration - was.startTime - was.duration);
  return { startTime, duration: Math.max(0, end - startTime) };
}

/** A cue's times before an edit. */
export interface CueTimes {
  id: string;
  startTime: number;
  duration: number;
}

/**
 * Gives the translation cues of the given source cues the same change of times as
 * their source cues had (start by the change of the start, end by the change of the
 * end), so a translation stays with its cue. Runs after the source edit, in the same
 * step; `before` holds the source cues' times before it.
 */
export function followTranslationTimingEdit(editor: EditorCore, before: readonly CueTimes[]): Edit {
  return new Edit(editor, "Follow translation timing", (save) => {
    const { subtitle, timeline } = editor;
    const old = new Map(before.map((t) => [t.id, t]));
    const patches: { id: string; startTime: number; duration: number }[] = [];
    const touched: string[] = [];
    for (const trackId of translationTrackIdsOf(editor)) {
      let any = false;
      for (const t of subtitle.getCuesForTrack(trackId)) {
        const was = t.sourceCueId === undefined ? undefined : old.get(t.sourceCueId);
        const now = was && subtitle.getCue(was.id);
        if (!was || !now) continue;
        const { startTime, duration } = followedTimes(t, was, now);
        if (startTime === t.startTime && duration === t.duration) continue;
        patches.push({ id: t.id, startTime, duration });
        any = true;
      }
      if (any) touched.push(trackId);
    }
    if (patches.length === 0) return;
    save.cues({ trackIds: touched });
    subtitle.transaction(() => {
      for (const p of patches) subtitle.patchCue({ id: p.id, patch: { startTime: p.startTime, duration: p.duration } });
    });
    timeline.notifySubtitleProjectionChanged();
  });
}
