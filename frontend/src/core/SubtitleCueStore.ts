// The cues of the open project's text tracks and its clause groups. Cue objects
// are never changed in place: every change makes a new object, so holders of an
// old one (undo snapshots, the timeline's projection) keep a consistent view and
// identity comparisons detect change.
import type { ClauseGroupRecord, Project, TextElement, TrackRecord } from "./projectRecord";

export type CueStoreSignalKind = "structural" | "clause-groups-changed" | "content-edit" | "timing-edit" | "style-edit";

export interface CueStoreSignal {
  kind: CueStoreSignalKind;
  trackIds?: Set<string>;
  cueIds?: Set<string>;
  mediaIds?: Set<string>;
}

export type CueStoreListener = (signal: CueStoreSignal) => void;

export interface CueStoreSnapshot {
  cuesByTrack: Map<string, TextElement[]>;
  clauseGroups: Map<string, ClauseGroupRecord[]> | null;
}

/** A cue and the track that holds it: one index entry (one lookup table for both). */
interface Placed {
  cue: TextElement;
  trackId: string;
}

interface Subscription {
  listener: CueStoreListener;
  kinds: Set<CueStoreSignalKind> | null;
}

const compareIds = (a: string, b: string) => a.localeCompare(b);

/** Cue order: ascending start time, equal starts by id. */
export function compareCues(a: TextElement, b: TextElement): number {
  if (a.startTime !== b.startTime) return a.startTime < b.startTime ? -1 : 1;
  return compareIds(a.id, b.id);
}

export class SubtitleCueStore {
  private placed = new Map<string, Placed>();
  private cueOrderByTrack = new Map<string, string[]>();
  private startTimesByTrack = new Map<string, number[]>();
  private maxDurationByTrack = new Map<string, number>();
  private clauseGroupsByMedia = new Map<string, ClauseGroupRecord[]>();
  /** The ordered cue objects of each track, built on first read after a change. */
  private cueListCache = new Map<string, TextElement[]>();

  private listeners: Subscription[] = [];
  private inTransaction = 0;
  private pendingSignals: CueStoreSignal[] = [];
  private version = 0;

  // ---- reading ----

  getVersion(): number {
    return this.version;
  }

  getCue(id: string): TextElement | null {
    return this.placed.get(id)?.cue ?? null;
  }

  getCuesForTrack(trackId: string): TextElement[] {
    const cached = this.cueListCache.get(trackId);
    if (cached) return cached;
    const order = this.cueOrderByTrack.get(trackId);
    if (!order) return [];
    const list = order.map((id) => this.placed.get(id)!.cue);
    this.cueListCache.set(trackId, list);
    return list;
  }

  getTrackIds(): string[] {
    return [...this.cueOrderByTrack.keys()];
  }

  /** The track holding a cue, or null. */
  getTrackIdForCue(id: string): string | null {
    return this.placed.get(id)?.trackId ?? null;
  }

  getVisibleAt({ trackIds, time }: { trackIds?: readonly string[]; time: number }): TextElement[] {
    if (!Number.isFinite(time)) return [];
    const out: TextElement[] = [];
    for (const trackId of trackIds ?? this.cueOrderByTrack.keys()) {
      const starts = this.startTimesByTrack.get(trackId);
      const order = this.cueOrderByTrack.get(trackId);
      if (!starts || !order || starts.length === 0) continue;
      // Number of cues starting at or before `time`.
      let lo = 0;
      let hi = starts.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (starts[mid]! <= time) lo = mid + 1;
        else hi = mid;
      }
      if (lo === 0) continue;
      const longest = this.maxDurationByTrack.get(trackId) ?? 0;
      for (let i = lo - 1; i >= 0; i--) {
        if (time - starts[i]! > longest) break;
        const cue = this.placed.get(order[i]!)!.cue;
        if (cue.startTime + cue.duration > time) out.push(cue);
      }
    }
    return out.length > 1 ? out.sort(compareCues) : out;
  }

  getActiveAt(args: { trackIds?: readonly string[]; time: number }): TextElement | null {
    return this.getVisibleAt(args)[0] ?? null;
  }

  getClauseGroupsForMedia(mediaId: string): ClauseGroupRecord[] {
    return this.clauseGroupsByMedia.get(mediaId) ?? [];
  }

  getAllClauseGroups(): Map<string, ClauseGroupRecord[]> {
    return new Map(this.clauseGroupsByMedia);
  }

  projectToTracks(tracks: readonly TrackRecord[]): TrackRecord[] {
    return tracks.map((track) =>
      track.type === "text" ? { ...track, elements: this.getCuesForTrack(track.id) } : track,
    );
  }

  serializeClauseGroups(): Record<string, ClauseGroupRecord[]> {
    const out: Record<string, ClauseGroupRecord[]> = {};
    for (const [media, records] of this.clauseGroupsByMedia) out[media] = records;
    return out;
  }

  // ---- changing ----

  hydrateFromProject(project: Pick<Project, "tracks" | "clauseGroups">): void {
    this.clearIndex();
    for (const track of project.tracks) {
      if (track.type !== "text") continue;
      // A second track of the same id replaces the first.
      if (this.cueOrderByTrack.has(track.id)) this.dropTrackCues(track.id);
      this.indexTrack(track.id, track.elements);
    }
    for (const [media, records] of Object.entries(project.clauseGroups ?? {})) {
      if (Array.isArray(records)) this.clauseGroupsByMedia.set(media, records);
    }
    this.emit({ kind: "structural" });
    this.emit({ kind: "clause-groups-changed" });
  }

  reset(): void {
    this.clearIndex();
    this.emit({ kind: "structural" });
    this.emit({ kind: "clause-groups-changed" });
  }

  patchCue({ id, patch }: { id: string; patch: Partial<TextElement> }): void {
    const at = this.placed.get(id);
    if (!at) return;
    const { cue, trackId } = at;
    const next = { ...cue, ...patch, id } as TextElement;
    at.cue = next;
    const keys = Object.keys(patch);
    const timing = "startTime" in patch || "duration" in patch;
    if (timing) this.reindexTrack(trackId, this.cueOrderByTrack.get(trackId)!);
    else this.replaceInCachedList(trackId, cue, next);
    const kind: CueStoreSignalKind =
      keys.length === 1 && keys[0] === "content" ? "content-edit" : timing ? "timing-edit" : "style-edit";
    this.emit({ kind, trackIds: new Set([trackId]), cueIds: new Set([id]) });
  }

  replaceTrackCues({ trackId, cues }: { trackId: string; cues: readonly TextElement[] }): void {
    this.dropTrackCues(trackId);
    this.indexTrack(trackId, cues);
    this.emit({ kind: "structural", trackIds: new Set([trackId]), cueIds: new Set(cues.map((c) => c.id)) });
  }

  insertCue({ trackId, cue }: { trackId: string; cue: TextElement }): void {
    const formerTrack = this.placed.get(cue.id)?.trackId;
    if (formerTrack !== undefined && formerTrack !== trackId) {
      this.reindexTrack(formerTrack, this.cueOrderByTrack.get(formerTrack)!.filter((id) => id !== cue.id));
    }
    this.placed.set(cue.id, { cue, trackId });
    const order = (this.cueOrderByTrack.get(trackId) ?? []).filter((id) => id !== cue.id);
    order.push(cue.id);
    this.reindexTrack(trackId, order);
    this.emit({ kind: "structural", trackIds: new Set([trackId]), cueIds: new Set([cue.id]) });
  }

  deleteCue({ id }: { id: string }): void {
    const trackId = this.placed.get(id)?.trackId;
    this.placed.delete(id);
    if (trackId !== undefined) {
      this.reindexTrack(trackId, this.cueOrderByTrack.get(trackId)!.filter((c) => c !== id));
    }
    this.emit({
      kind: "structural",
      ...(trackId !== undefined ? { trackIds: new Set([trackId]) } : {}),
      cueIds: new Set([id]),
    });
  }

  moveCue({ id, targetTrackId, newStartTime }: { id: string; targetTrackId: string; newStartTime?: number }): void {
    const at = this.placed.get(id);
    if (!at) return;
    const { cue, trackId: formerTrack } = at;
    if (formerTrack === targetTrackId && newStartTime === undefined) return;
    if (formerTrack !== targetTrackId) {
      this.reindexTrack(formerTrack, this.cueOrderByTrack.get(formerTrack)!.filter((c) => c !== id));
    }
    if (newStartTime !== undefined) at.cue = { ...cue, startTime: newStartTime };
    const order = (this.cueOrderByTrack.get(targetTrackId) ?? []).filter((c) => c !== id);
    order.push(id);
    this.reindexTrack(targetTrackId, order);
    this.emit({ kind: "structural", trackIds: new Set([targetTrackId, formerTrack]), cueIds: new Set([id]) });
  }

  removeTrack({ trackId }: { trackId: string }): void {
    const order = this.cueOrderByTrack.get(trackId);
    this.dropTrackCues(trackId);
    this.cueOrderByTrack.delete(trackId);
    this.startTimesByTrack.delete(trackId);
    this.maxDurationByTrack.delete(trackId);
    this.cueListCache.delete(trackId);
    this.emit({ kind: "structural", trackIds: new Set([trackId]), ...(order ? { cueIds: new Set(order) } : {}) });
  }

  setClauseGroupsForMedia({ mediaId, records }: { mediaId: string; records: readonly ClauseGroupRecord[] }): void {
    this.clauseGroupsByMedia.set(mediaId, [...records]);
    this.emit({ kind: "clause-groups-changed", mediaIds: new Set([mediaId]) });
  }

  transaction<T>(fn: () => T): T {
    this.inTransaction++;
    try {
      return fn();
    } finally {
      this.inTransaction--;
      if (this.inTransaction === 0 && this.pendingSignals.length > 0) this.deliverPending();
    }
  }

  snapshotForUndo({
    trackIds,
    includeClauseGroups = false,
  }: { trackIds?: readonly string[]; includeClauseGroups?: boolean } = {}): CueStoreSnapshot {
    const cuesByTrack = new Map<string, TextElement[]>();
    for (const trackId of trackIds ?? this.getTrackIds()) cuesByTrack.set(trackId, this.getCuesForTrack(trackId));
    return { cuesByTrack, clauseGroups: includeClauseGroups ? new Map(this.clauseGroupsByMedia) : null };
  }

  restoreFromUndo(snapshot: CueStoreSnapshot): void {
    this.transaction(() => {
      for (const [trackId, cues] of snapshot.cuesByTrack) this.replaceTrackCues({ trackId, cues });
      if (snapshot.clauseGroups) {
        for (const media of [...this.clauseGroupsByMedia.keys()]) {
          if (snapshot.clauseGroups.has(media)) continue;
          this.clauseGroupsByMedia.delete(media);
          this.emit({ kind: "clause-groups-changed", mediaIds: new Set([media]) });
        }
        for (const [mediaId, records] of snapshot.clauseGroups) this.setClauseGroupsForMedia({ mediaId, records });
      }
    });
  }

  subscribe(options: { kinds?: readonly CueStoreSignalKind[] }, listener: CueStoreListener): () => void {
    const entry: Subscription = { listener, kinds: options.kinds ? new Set(options.kinds) : null };
    this.listeners.push(entry);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== entry);
    };
  }

  // ---- index ----

  private clearIndex(): void {
    this.placed = new Map();
    this.cueOrderByTrack = new Map();
    this.startTimesByTrack = new Map();
    this.maxDurationByTrack = new Map();
    this.clauseGroupsByMedia = new Map();
    this.cueListCache = new Map();
  }

  private dropTrackCues(trackId: string): void {
    for (const id of this.cueOrderByTrack.get(trackId) ?? []) {
      if (this.placed.get(id)?.trackId === trackId) this.placed.delete(id);
    }
  }

  /** Indexes `cues` as the track's (which holds none when this is called). */
  private indexTrack(trackId: string, cues: readonly TextElement[]): void {
    const entries: Placed[] = [];
    for (const cue of cues) {
      let at = this.placed.get(cue.id);
      if (at) {
        at.cue = cue;
        // An id given twice keeps its first place and its last cue.
        if (at.trackId === trackId) continue;
        // A cue id held by another track moves here.
        const other = at.trackId;
        this.reindexTrack(other, this.cueOrderByTrack.get(other)!.filter((c) => c !== cue.id));
        at.trackId = trackId;
      } else {
        at = { cue, trackId };
        this.placed.set(cue.id, at);
      }
      entries.push(at);
    }
    this.reindexEntries(trackId, entries);
  }

  /**
   * The track's ordered list with one cue swapped for its edited copy (same place:
   * its start did not change), so typing in a cue of a long track does not look
   * every cue up again to build the list.
   */
  private replaceInCachedList(trackId: string, before: TextElement, after: TextElement): void {
    const cached = this.cueListCache.get(trackId);
    if (!cached) return;
    const starts = this.startTimesByTrack.get(trackId)!;
    // The first cue starting at the edited cue's start, then along the equal starts.
    let lo = 0;
    let hi = starts.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (starts[mid]! < before.startTime) lo = mid + 1;
      else hi = mid;
    }
    let at = lo;
    while (at < cached.length && cached[at] !== before) at++;
    if (at === cached.length) {
      this.cueListCache.delete(trackId);
      return;
    }
    const list = cached.slice();
    list[at] = after;
    this.cueListCache.set(trackId, list);
  }

  private reindexTrack(trackId: string, ids: string[]): void {
    this.reindexEntries(trackId, ids.map((id) => this.placed.get(id)!));
  }

  /** The track's order and lists from its entries (sorted here when they are not in order). */
  private reindexEntries(trackId: string, entries: Placed[]): void {
    // Stored tracks come in order: sorted only when they are not.
    let ordered = true;
    for (let i = 1; i < entries.length && ordered; i++) ordered = compareCues(entries[i - 1]!.cue, entries[i]!.cue) <= 0;
    if (!ordered) entries.sort((a, b) => compareCues(a.cue, b.cue));
    const cues = new Array<TextElement>(entries.length);
    const order = new Array<string>(entries.length);
    const starts = new Array<number>(entries.length);
    let longest = 0;
    for (let i = 0; i < entries.length; i++) {
      const at = entries[i]!;
      const cue = at.cue;
      at.trackId = trackId;
      cues[i] = cue;
      order[i] = cue.id;
      starts[i] = cue.startTime;
      if (cue.duration > longest) longest = cue.duration;
    }
    this.cueOrderByTrack.set(trackId, order);
    this.startTimesByTrack.set(trackId, starts);
    this.maxDurationByTrack.set(trackId, longest);
    this.cueListCache.set(trackId, cues);
  }

  // ---- signals ----

  private emit(signal: CueStoreSignal): void {
    if (this.inTransaction > 0) {
      this.pendingSignals.push(signal);
      return;
    }
    this.version++;
    this.deliver(signal);
  }

  private deliverPending(): void {
    const queued = this.pendingSignals;
    this.pendingSignals = [];
    this.version++;
    const merged = new Map<CueStoreSignalKind, CueStoreSignal>();
    for (const s of queued) {
      const m = merged.get(s.kind);
      if (!m) {
        merged.set(s.kind, {
          kind: s.kind,
          ...(s.trackIds ? { trackIds: new Set(s.trackIds) } : {}),
          ...(s.cueIds ? { cueIds: new Set(s.cueIds) } : {}),
          ...(s.mediaIds ? { mediaIds: new Set(s.mediaIds) } : {}),
        });
        continue;
      }
      for (const key of ["trackIds", "cueIds", "mediaIds"] as const) {
        const ids = s[key];
        if (!ids) continue;
        const into = m[key] ?? (m[key] = new Set());
        for (const id of ids) into.add(id);
      }
    }
    for (const signal of merged.values()) this.deliver(signal);
  }

  private deliver(signal: CueStoreSignal): void {
    for (const entry of [...this.listeners]) {
      if (entry.kinds && !entry.kinds.has(signal.kind)) continue;
      entry.listener(signal);
    }
  }
}
