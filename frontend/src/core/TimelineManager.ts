// Every track and element change passes through here. Readers get the project's
// track list with the text tracks' cues taken from the cue store; the list is
// cached per (project track list, cue-store version) so views may compare it by identity.
import { BatchCommand, type EditCommand } from "./CommandManager";
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";
import { clampResizeToBounds, computeTotalDuration, trimBoundsOnTrack, type ElementRecord, type TextElement, type TrackRecord, type TrackType } from "./projectRecord";
import {
  addTrackEdit,
  followTranslationTimingEdit,
  insertElementEdit,
  moveElementEdit,
  reconcileClauseGroupsEdit,
  removeTrackEdit,
  replaceTextTrackElementsEdit,
  toggleElementsMutedEdit,
  toggleTrackMuteEdit,
  toggleTrackVisibilityEdit,
  translationTrackIdsOf,
  updateElementDurationEdit,
  updateElementEdit,
  updateElementStartTimeEdit,
  updateElementTrimEdit,
  type CueTimes,
  type ElementInput,
  type ElementPlacement,
  type ElementRef,
  type InsertedElement,
} from "./timelineCommands";

const BOOKMARK_TOLERANCE = 0.001;

export class TimelineManager extends ChangeNotifier {
  private projectedTracksCache: TrackRecord[] | null = null;
  private projectedTracksFromRef: readonly TrackRecord[] | null = null;
  private projectedTracksSubtitleVersion = -1;
  private trackEnds = new WeakMap<readonly ElementRecord[], number>();

  constructor(private readonly editor: EditorCore) {
    super();
  }

  private run(command: EditCommand, pushHistory = true): void {
    if (pushHistory) this.editor.command.execute({ command });
    else command.execute();
  }

  /**
   * `command`, a change of the times of the given elements, followed in the same step
   * by the same change of the translation cues made for them (when there are any).
   */
  private withTranslationsFollowing(command: EditCommand, elementIds: readonly string[]): EditCommand {
    const { subtitle } = this.editor;
    const ids = new Set(elementIds.filter((id) => subtitle.getCue(id) !== null));
    if (ids.size === 0) return command;
    const linked = translationTrackIdsOf(this.editor).some((trackId) =>
      subtitle.getCuesForTrack(trackId).some((t) => t.sourceCueId !== undefined && ids.has(t.sourceCueId)),
    );
    if (!linked) return command;
    const before: CueTimes[] = [...ids].map((id) => {
      const cue = subtitle.getCue(id)!;
      return { id, startTime: cue.startTime, duration: cue.duration };
    });
    return new BatchCommand([command, followTranslationTimingEdit(this.editor, before)]);
  }

  // ---- edits ----

  addTrack({ type, index }: { type: TrackType; index?: number }): string {
    const command = addTrackEdit(this.editor, type, index);
    this.run(command);
    return command.getTrackId();
  }

  removeTrack({ trackId }: { trackId: string }): void {
    this.run(removeTrackEdit(this.editor, trackId));
  }

  insertElement({ element, placement }: { element: ElementInput; placement: ElementPlacement }): InsertedElement {
    const command = insertElementEdit(this.editor, { element, placement });
    this.run(command);
    return command;
  }

  updateElementTrim(a: { elementId: string; trimStart: number; trimEnd: number; pushHistory?: boolean }): void {
    this.run(updateElementTrimEdit(this.editor, a.elementId, a.trimStart, a.trimEnd), a.pushHistory);
  }

  updateElementDuration(a: { trackId: string; elementId: string; duration: number; pushHistory?: boolean }): void {
    this.run(
      this.withTranslationsFollowing(updateElementDurationEdit(this.editor, a.trackId, a.elementId, a.duration), [a.elementId]),
      a.pushHistory,
    );
  }

  updateElementStartTime({ elements, startTime }: { elements: ElementRef[]; startTime: number }): void {
    this.run(
      this.withTranslationsFollowing(
        updateElementStartTimeEdit(this.editor, elements, startTime),
        elements.map((e) => e.elementId),
      ),
    );
  }

  /**
   * One resize of an element (its trims, start and duration) as one step. The result
   * is held between its neighbours on the track: an edge never reaches over one.
   */
  resizeElement(a: {
    trackId: string;
    elementId: string;
    trimStart: number;
    trimEnd: number;
    startTime: number;
    duration: number;
    pushHistory?: boolean;
  }): void {
    const track = this.getTrackById({ trackId: a.trackId });
    const element = track?.elements.find((e) => e.id === a.elementId);
    if (!track || !element) return;
    const r = clampResizeToBounds(element, a, trimBoundsOnTrack({ elements: track.elements, elementId: element.id }));
    const commands: EditCommand[] = [];
    if (r.trimStart !== element.trimStart || r.trimEnd !== element.trimEnd) {
      commands.push(updateElementTrimEdit(this.editor, element.id, r.trimStart, r.trimEnd));
    }
    if (r.startTime !== element.startTime) {
      commands.push(updateElementStartTimeEdit(this.editor, [{ trackId: track.id, elementId: element.id }], r.startTime));
    }
    if (r.duration !== element.duration) {
      commands.push(updateElementDurationEdit(this.editor, track.id, element.id, r.duration));
    }
    if (commands.length === 0) return;
    this.run(
      this.withTranslationsFollowing(commands.length === 1 ? commands[0]! : new BatchCommand(commands), [element.id]),
      a.pushHistory,
    );
  }

  moveElement(a: {
    sourceTrackId: string;
    targetTrackId: string;
    elementId: string;
    newStartTime: number;
    createTrack?: { type: TrackType; index: number };
  }): void {
    this.run(
      this.withTranslationsFollowing(
        moveElementEdit(this.editor, a.sourceTrackId, a.targetTrackId, a.elementId, a.newStartTime, a.createTrack),
        [a.elementId],
      ),
    );
  }

  toggleTrackMute({ trackId }: { trackId: string }): void {
    this.run(toggleTrackMuteEdit(this.editor, trackId));
  }

  toggleTrackVisibility({ trackId }: { trackId: string }): void {
    this.run(toggleTrackVisibilityEdit(this.editor, trackId));
  }

  updateElements({
    updates,
    pushHistory,
  }: {
    updates: { trackId: string; elementId: string; updates: Partial<ElementRecord> }[];
    pushHistory?: boolean;
  }): void {
    const commands = updates.map((u) => updateElementEdit(this.editor, u.trackId, u.elementId, u.updates));
    if (commands.length === 0) return;
    const timed = updates.filter((u) => "startTime" in u.updates || "duration" in u.updates).map((u) => u.elementId);
    const command = commands.length === 1 ? commands[0]! : new BatchCommand(commands);
    this.run(timed.length > 0 ? this.withTranslationsFollowing(command, timed) : command, pushHistory);
  }

  replaceTextTrackElements(a: {
    trackId: string;
    elements: TextElement[];
    pushHistory?: boolean;
    reconcileSourceTrackId?: string;
  }): void {
    this.replaceMultipleTextTrackElements({
      replacements: [{ trackId: a.trackId, elements: a.elements }],
      pushHistory: a.pushHistory,
      reconcileSourceTrackId: a.reconcileSourceTrackId,
    });
  }

  replaceMultipleTextTrackElements({
    replacements,
    pushHistory,
    reconcileSourceTrackId,
  }: {
    replacements: { trackId: string; elements: TextElement[] }[];
    pushHistory?: boolean;
    reconcileSourceTrackId?: string;
  }): void {
    const commands: EditCommand[] = replacements.map(
      (r) => replaceTextTrackElementsEdit(this.editor, r.trackId, r.elements),
    );
    if (reconcileSourceTrackId !== undefined) {
      commands.push(reconcileClauseGroupsEdit(this.editor, reconcileSourceTrackId));
    }
    if (commands.length === 0) return;
    this.run(commands.length === 1 ? commands[0]! : new BatchCommand(commands), pushHistory);
  }

  toggleElementsMuted({ elements }: { elements: ElementRef[] }): void {
    this.run(toggleElementsMutedEdit(this.editor, elements));
  }

  // ---- reading ----

  getTracks(): TrackRecord[] {
    const base = this.editor.project.getTracks();
    const version = this.editor.subtitle.getVersion();
    if (this.projectedTracksCache && this.projectedTracksFromRef === base && this.projectedTracksSubtitleVersion === version) {
      return this.projectedTracksCache;
    }
    const projected = this.editor.subtitle.projectToTracks(base);
    this.projectedTracksCache = projected;
    this.projectedTracksFromRef = base;
    this.projectedTracksSubtitleVersion = version;
    return projected;
  }

  getTrackById({ trackId }: { trackId: string }): TrackRecord | null {
    return this.getTracks().find((t) => t.id === trackId) ?? null;
  }

  getElementsWithTracks({ elements }: { elements: readonly ElementRef[] }): { track: TrackRecord; element: ElementRecord }[] {
    const tracks = this.getTracks();
    const out: { track: TrackRecord; element: ElementRecord }[] = [];
    for (const ref of elements) {
      const track = tracks.find((t) => t.id === ref.trackId);
      const element = track?.elements.find((e) => e.id === ref.elementId);
      if (track && element) out.push({ track, element });
    }
    return out;
  }

  /**
   * Read by several views on every render: each track's end is computed once per
   * element list (a text edit makes a new list for its own track only).
   */
  getTotalDuration(): number {
    let total = 0;
    for (const track of this.getTracks()) {
      let end = this.trackEnds.get(track.elements);
      if (end === undefined) {
        end = computeTotalDuration({ tracks: [track] });
        this.trackEnds.set(track.elements, end);
      }
      if (end > total) total = end;
    }
    return total;
  }

  // ---- bookmarks ----

  private snap(time: number): number {
    const fps = this.editor.project.getActiveOrNull()?.settings.fps ?? 30;
    return Math.round(time * fps) / fps;
  }

  getBookmarks(): number[] {
    return this.editor.project.getBookmarks();
  }

  isBookmarked({ time }: { time: number }): boolean {
    const t = this.snap(time);
    return this.getBookmarks().some((b) => Math.abs(b - t) <= BOOKMARK_TOLERANCE);
  }

  toggleBookmark({ time }: { time: number }): void {
    if (!this.editor.project.getActiveOrNull()) return;
    const t = this.snap(time);
    const bookmarks = this.getBookmarks();
    const near = (b: number) => Math.abs(b - t) <= BOOKMARK_TOLERANCE;
    const next = bookmarks.some(near) ? bookmarks.filter((b) => !near(b)) : [...bookmarks, t].sort((a, b) => a - b);
    this.editor.project.updateBookmarks({ bookmarks: next });
    this.notify();
  }

  // ---- installing ----

  updateTracks(tracks: TrackRecord[]): void {
    const store = this.editor.subtitle;
    store.transaction(() => {
      const textIds = new Set<string>();
      for (const track of tracks) {
        if (track.type !== "text") continue;
        textIds.add(track.id);
        const held = store.getCuesForTrack(track.id);
        const same = held.length === track.elements.length && held.every((cue, i) => cue === track.elements[i]);
        if (!same) store.replaceTrackCues({ trackId: track.id, cues: track.elements });
      }
      for (const id of store.getTrackIds()) if (!textIds.has(id)) store.removeTrack({ trackId: id });
    });
    this.editor.project.updateTracks({ tracks });
    this.notify();
  }

  notifySubtitleProjectionChanged(): void {
    this.projectedTracksCache = null;
    this.notify();
  }
}
