// The undoable edits of the timeline. Every id an edit makes is made when the
// edit is constructed, so a redo repeats the same ids.
import { BatchCommand, EditCommand, SubtitleCommand, TimelineCommand } from "./CommandManager";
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

export class AddTrackCommand extends TimelineCommand {
  private trackId = newId();
  constructor(
    editor: EditorCore,
    private readonly type: TrackType,
    private readonly index?: number,
  ) {
    super(editor);
  }
  getTrackId(): string {
    return this.trackId;
  }
  execute(): void {
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    if (this.type === "video") {
      const existing = getMainTrack({ tracks }) ?? tracks.find((t) => t.type === "video");
      if (existing) {
        this.trackId = existing.id;
        return;
      }
    }
    const index = this.index ?? defaultTrackInsertIndex({ tracks, trackType: this.type });
    const next = [...tracks];
    next.splice(index, 0, createTrack({ id: this.trackId, type: this.type }));
    this.editor.timeline.updateTracks(next);
  }
}

export class RemoveTrackCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    const track = tracks.find((t) => t.id === this.trackId);
    if (!track || isMainTrack(track)) return;
    this.editor.timeline.updateTracks(tracks.filter((t) => t !== track));
  }
}

export class ToggleTrackMuteCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    if (!tracks.some((t) => t.id === this.trackId)) return;
    this.editor.timeline.updateTracks(
      tracks.map((t) => (t.id === this.trackId && t.type !== "text" ? { ...t, muted: !t.muted } : t)),
    );
  }
}

export class ToggleTrackVisibilityCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    if (!tracks.some((t) => t.id === this.trackId)) return;
    this.editor.timeline.updateTracks(
      tracks.map((t) => (t.id === this.trackId && t.type === "text" ? { ...t, hidden: !t.hidden } : t)),
    );
  }
}

export class InsertElementCommand extends TimelineCommand {
  private readonly elementId = newId();
  private receivingTrackId: string | null = null;
  private readonly newTrackId = newId();
  private readonly element: ElementInput;
  private readonly placement: ElementPlacement;

  constructor(editor: EditorCore, { element, placement }: { element: ElementInput; placement: ElementPlacement }) {
    super(editor);
    this.element = element;
    this.placement = placement;
  }
  getElementId(): string {
    return this.elementId;
  }
  getTrackId(): string | null {
    return this.receivingTrackId;
  }

  execute(): void {
    this.saveState();
    refusable("Failed to insert element", () => this.place());
  }

  private place(): void {
    const input = this.element as AnyElement;
    if ((input.type === "video" || input.type === "image" || (input.type === "audio" && input.sourceType !== "library")) && !("mediaId" in input)) {
      throw new RefusedEdit("Element requires mediaId");
    }
    if (input.type === "audio" && input.sourceType === "library" && !input.sourceUrl) {
      throw new RefusedEdit("Library audio element must have sourceUrl");
    }
    if (input.type === "text" && !input.content) throw new RefusedEdit("Text element must have content");

    const tracks = this.editor.timeline.getTracks();
    const wasEmpty = tracks.every((t) => t.elements.length === 0);
    const element = {
      ...input,
      id: this.elementId,
      trimStart: input.trimStart ?? 0,
      trimEnd: input.trimEnd ?? 0,
      duration: input.duration ?? DEFAULT_ELEMENT_DURATION,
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

    if (this.placement.mode === "explicit") {
      const target = tracks.find((t) => t.id === (this.placement as { trackId: string }).trackId);
      if (!target) throw new RefusedEdit(`Track not found: ${(this.placement as { trackId: string }).trackId}`);
      if (!canPlaceElementOnTrack({ elementType: element.type, trackType: target.type })) {
        throw new RefusedEdit(misfit(element.type, target.type));
      }
      if (visual && !isMainTrack(target)) throw new RefusedEdit("Visual clip must be inserted on the main track");
      next = appendTo(tracks, target.id);
      this.receivingTrackId = target.id;
    } else if (visual) {
      const main = getMainTrack({ tracks });
      if (!main) throw new Error("Main video track is missing");
      const start = startOn(main.id, tracks);
      if (hasOverlap({ elements: main.elements, startTime: start, endTime: start + element.duration })) {
        throw new RefusedEdit("Main track already contains a visual clip");
      }
      next = appendTo(tracks, main.id);
      this.receivingTrackId = main.id;
    } else {
      const trackType = this.placement.trackType ?? naturalTrackType(element.type);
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
        this.receivingTrackId = fits.id;
      } else {
        const track = withElements(createTrack({ id: this.newTrackId, type: trackType }), [element as ElementRecord]);
        let index = this.placement.insertIndex;
        if (index === undefined) {
          const firstVideo = tracks.findIndex((t) => t.type === "video");
          index =
            trackType === "text" && firstVideo !== -1 ? firstVideo : defaultTrackInsertIndex({ tracks, trackType });
        }
        next = [...tracks];
        next.splice(index, 0, track);
        this.receivingTrackId = track.id;
      }
    }

    if (wasEmpty && visual && typeof element.mediaId === "string") this.adoptMediaSettings(element.mediaId);
    this.editor.timeline.updateTracks(next);
  }

  /** The first visual clip of an empty timeline gives the project its canvas and frame rate. */
  private adoptMediaSettings(mediaId: string): void {
    const asset = this.editor.media.getAssets().find((a) => a.id === mediaId);
    if (!asset) return;
    const project = this.editor.project.getActiveOrNull();
    if (!project) return;
    const patch: Partial<ProjectSettings> = {};
    if (asset.width && asset.height) {
      const size = { width: asset.width, height: asset.height };
      patch.canvasSize = size;
      if (project.settings.originalCanvasSize == null) patch.originalCanvasSize = { ...size };
    }
    if (asset.type === "video" && asset.fps) patch.fps = asset.fps;
    if (Object.keys(patch).length > 0) this.editor.project.updateSettings({ settings: patch, pushHistory: false });
  }
}

export class UpdateElementTrimCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly elementId: string,
    private readonly trimStart: number,
    private readonly trimEnd: number,
    private readonly startTime?: number,
    private readonly duration?: number,
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    const first = tracks.find((t) => t.elements.some((e) => e.id === this.elementId));
    if (!first || (isMainTrack(first) && isMainVisualClip(tracks, this.elementId))) return;
    const patch: Record<string, number> = { trimStart: this.trimStart, trimEnd: this.trimEnd };
    if (this.startTime !== undefined) patch.startTime = this.startTime;
    if (this.duration !== undefined) patch.duration = this.duration;
    this.editor.timeline.updateTracks(
      tracks.map((t) =>
        t.elements.some((e) => e.id === this.elementId)
          ? withElements(t, elementsOf(t).map((e) => (e.id === this.elementId ? { ...e, ...patch } : e)))
          : t,
      ),
    );
  }
}

/** Remembered cue lists of single-cue edits: only the touched tracks, never the whole track list. */
class CueLists {
  private lists = new Map<string, TextElement[]>();
  constructor(private readonly editor: EditorCore) {}
  remember(trackId: string): void {
    if (!this.lists.has(trackId)) this.lists.set(trackId, this.editor.subtitle.getCuesForTrack(trackId));
  }
  get size(): number {
    return this.lists.size;
  }
  restore(notify = true): void {
    const { subtitle, timeline } = this.editor;
    subtitle.transaction(() => {
      for (const [trackId, cues] of this.lists) subtitle.replaceTrackCues({ trackId, cues });
    });
    if (notify) timeline.notifySubtitleProjectionChanged();
  }
  clear(): void {
    this.lists.clear();
  }
}

export class UpdateElementDurationCommand extends TimelineCommand {
  private cues: CueLists;
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
    private readonly elementId: string,
    private readonly duration: number,
  ) {
    super(editor);
    this.cues = new CueLists(editor);
  }
  execute(): void {
    this.cues.clear();
    this.savedState = null;
    if (isSubtitleCue(this.editor, this.trackId, this.elementId)) {
      this.cues.remember(this.trackId);
      this.editor.subtitle.patchCue({ id: this.elementId, patch: { duration: this.duration } });
      this.editor.timeline.notifySubtitleProjectionChanged();
      return;
    }
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    if (isMainVisualClip(tracks, this.elementId)) return;
    this.editor.timeline.updateTracks(
      tracks.map((t) =>
        t.id === this.trackId
          ? withElements(t, elementsOf(t).map((e) => (e.id === this.elementId ? { ...e, duration: this.duration } : e)))
          : t,
      ),
    );
  }
  undo(): void {
    if (this.cues.size > 0) this.cues.restore();
    else super.undo();
  }
}

export class UpdateElementStartTimeCommand extends TimelineCommand {
  private cues: CueLists;
  constructor(
    editor: EditorCore,
    private readonly elements: readonly ElementRef[],
    private readonly startTime: number,
  ) {
    super(editor);
    this.cues = new CueLists(editor);
  }
  execute(): void {
    this.cues.clear();
    this.savedState = null;
    const { timeline, subtitle } = this.editor;
    const tracks = timeline.getTracks();
    const targets = timeline
      .getElementsWithTracks({ elements: this.elements })
      .filter(({ element }) => !isMainVisualClip(tracks, element.id));
    if (targets.length === 0) return;
    const requested = Math.max(0, this.startTime);
    const startOf = (trackId: string, elementId: string) =>
      resolveMainTrackStartTime({ tracks, targetTrackId: trackId, requestedStartTime: requested, excludeElementId: elementId });
    if (targets.every(({ track, element }) => isSubtitleCue(this.editor, track.id, element.id))) {
      for (const { track } of targets) this.cues.remember(track.id);
      subtitle.transaction(() => {
        for (const { track, element } of targets) {
          subtitle.patchCue({ id: element.id, patch: { startTime: startOf(track.id, element.id) } });
        }
      });
      timeline.notifySubtitleProjectionChanged();
      return;
    }
    this.saveState();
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
  }
  undo(): void {
    if (this.cues.size > 0) this.cues.restore();
    else super.undo();
  }
}

export class UpdateElementCommand extends TimelineCommand {
  private cues: CueLists;
  private contentOnly = false;
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
    private readonly elementId: string,
    private readonly updates: Partial<ElementRecord>,
  ) {
    super(editor);
    this.cues = new CueLists(editor);
  }
  execute(): void {
    this.cues.clear();
    this.savedState = null;
    if (isSubtitleCue(this.editor, this.trackId, this.elementId)) {
      const keys = Object.keys(this.updates);
      this.contentOnly =
        keys.length === 1 && keys[0] === "content" && typeof (this.updates as { content?: unknown }).content === "string";
      this.cues.remember(this.trackId);
      this.editor.subtitle.patchCue({ id: this.elementId, patch: this.updates as Partial<TextElement> });
      if (!this.contentOnly) this.editor.timeline.notifySubtitleProjectionChanged();
      return;
    }
    this.saveState();
    const tracks = this.editor.timeline.getTracks();
    this.editor.timeline.updateTracks(
      tracks.map((t) =>
        t.id === this.trackId
          ? withElements(t, elementsOf(t).map((e) => (e.id === this.elementId ? ({ ...e, ...this.updates } as AnyElement) : e)))
          : t,
      ),
    );
  }
  undo(): void {
    if (this.cues.size > 0) this.cues.restore(!this.contentOnly);
    else super.undo();
  }
}

export class ToggleElementsMutedCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly elements: readonly ElementRef[],
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    const { timeline } = this.editor;
    const targets = timeline
      .getElementsWithTracks({ elements: this.elements })
      .filter(({ element }) => element.type === "audio" || element.type === "video");
    if (targets.length === 0) return;
    const value = targets.some(({ element }) => !(element as { muted?: boolean }).muted);
    const wanted = new Set(targets.map(({ track, element }) => `${track.id}\u0000${element.id}`));
    timeline.updateTracks(
      timeline.getTracks().map((t) =>
        t.elements.some((e) => wanted.has(`${t.id}\u0000${e.id}`))
          ? withElements(
              t,
              elementsOf(t).map((e) =>
                wanted.has(`${t.id}\u0000${e.id}`) && e.muted !== value ? { ...e, muted: value } : e,
              ),
            )
          : t,
      ),
    );
  }
}

export class MoveElementCommand extends TimelineCommand {
  constructor(
    editor: EditorCore,
    private readonly sourceTrackId: string,
    private readonly targetTrackId: string,
    private readonly elementId: string,
    private readonly newStartTime: number,
    private readonly createTrackSpec?: { type: TrackType; index: number },
  ) {
    super(editor);
  }
  execute(): void {
    this.saveState();
    refusable("Failed to move element", () => this.move());
  }
  private move(): void {
    let tracks = this.editor.timeline.getTracks();
    const source = tracks.find((t) => t.id === this.sourceTrackId);
    const element = source?.elements.find((e) => e.id === this.elementId);
    if (!source || !element) throw new RefusedEdit("Source track or element not found");
    if (isMainVisualClip(tracks, element.id)) return;
    let target = tracks.find((t) => t.id === this.targetTrackId);
    if (!target && this.createTrackSpec) {
      target = createTrack({ id: this.targetTrackId, type: this.createTrackSpec.type });
      tracks = [...tracks];
      tracks.splice(this.createTrackSpec.index, 0, target);
    }
    if (!target) throw new RefusedEdit("Target track not found");
    if (!canPlaceElementOnTrack({ elementType: element.type, trackType: target.type })) {
      throw new RefusedEdit(misfit(element.type, target.type));
    }
    const start = resolveMainTrackStartTime({
      tracks,
      targetTrackId: target.id,
      requestedStartTime: this.newStartTime,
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
    this.editor.timeline.updateTracks(next);
  }
}

export class UpdateProjectSettingsCommand extends EditCommand {
  private previous: { settings: ProjectSettings; updatedAt: Date } | null = null;
  constructor(
    private readonly editor: EditorCore,
    private readonly settings: Partial<ProjectSettings>,
  ) {
    super();
  }
  execute(): void {
    const project = this.editor.project.getActiveOrNull();
    if (!project) return;
    this.previous = { settings: project.settings, updatedAt: project.metadata.updatedAt };
    this.editor.project.applySettings({ ...project.settings, ...this.settings }, new Date());
  }
  undo(): void {
    if (!this.previous || !this.editor.project.getActiveOrNull()) return;
    this.editor.project.applySettings(this.previous.settings, this.previous.updatedAt);
  }
}

export class ReplaceTextTrackElementsCommand extends SubtitleCommand {
  constructor(
    editor: EditorCore,
    private readonly trackId: string,
    private readonly elements: readonly TextElement[],
  ) {
    super(editor);
  }
  execute(): void {
    this.saveSubtitleState({ trackIds: [this.trackId] });
    this.editor.subtitle.replaceTrackCues({ trackId: this.trackId, cues: this.elements });
    this.editor.timeline.notifySubtitleProjectionChanged();
  }
}

/** The job store's mapping of a source subtitle track, if any. */
export function findSourceTrackMapping(trackId: string): SubtitleTrackMapping | null {
  const map = useSubtitleJobStore.getState().subtitleTrackMap;
  return Object.values(map).find((m) => m.trackId === trackId) ?? null;
}

export class ReconcileClauseGroupsCommand extends SubtitleCommand {
  private mappings: Record<string, SubtitleTrackMapping> | null = null;
  private readonly newIds = new Map<string, string>();
  constructor(
    editor: EditorCore,
    private readonly sourceTrackId: string,
  ) {
    super(editor);
  }
  execute(): void {
    const mapping = findSourceTrackMapping(this.sourceTrackId);
    const trackIds = [this.sourceTrackId];
    if (mapping?.translationTrackId) trackIds.push(mapping.translationTrackId);
    this.saveSubtitleState({ trackIds, includeClauseGroups: true });
    this.mappings = { ...useSubtitleJobStore.getState().subtitleTrackMap };
    reconcileClauseGroupsForTrack({ editor: this.editor, trackId: this.sourceTrackId, newIds: this.newIds });
  }
  undo(): void {
    super.undo();
    if (!this.mappings) return;
    const store = useSubtitleJobStore.getState();
    for (const [key, mapping] of Object.entries(this.mappings)) store.setSubtitleTrackMapping(key, mapping);
  }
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
export class FollowTranslationTimingCommand extends SubtitleCommand {
  constructor(
    editor: EditorCore,
    private readonly before: readonly CueTimes[],
  ) {
    super(editor);
  }
  execute(): void {
    this.snapshot = null;
    const { subtitle, timeline } = this.editor;
    const old = new Map(this.before.map((t) => [t.id, t]));
    const patches: { id: string; startTime: number; duration: number }[] = [];
    const touched: string[] = [];
    for (const trackId of translationTrackIdsOf(this.editor)) {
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
    this.saveSubtitleState({ trackIds: touched });
    subtitle.transaction(() => {
      for (const p of patches) subtitle.patchCue({ id: p.id, patch: { startTime: p.startTime, duration: p.duration } });
    });
    timeline.notifySubtitleProjectionChanged();
  }
}
