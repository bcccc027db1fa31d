// The cue list's entries: every cue of the project's subtitle tracks in time order,
// numbered, each with the translation cue it pairs with.
import type { TextElement, TextTrack, TrackRecord } from "@/core/projectRecord";

export interface CueEntry {
  /** 1-based position among all cues of all subtitle tracks. */
  index: number;
  element: TextElement;
  trackId: string;
  translationTrackId?: string;
  translationElement?: TextElement;
}

function byStart(a: TextElement, b: TextElement): number {
  return a.startTime - b.startTime;
}

/** The text tracks that are not translation tracks, in track order. */
export function subtitleTracksOf(tracks: readonly TrackRecord[], translationTrackIds: ReadonlySet<string>): TextTrack[] {
  return tracks.filter((t): t is TextTrack => t.type === "text" && !translationTrackIds.has(t.id));
}

/**
 * The translation cue `cue` pairs with. With a clause group: the cue at position r
 * among its group's source cues takes the group's translation cue at min(r, count - 1);
 * without one: the translation cue that starts at the same time.
 */
export function findPairedTranslation(
  cue: TextElement,
  sourceCues: readonly TextElement[],
  translationCues: readonly TextElement[],
): TextElement | undefined {
  const group = cue.clauseGroupId;
  if (group) {
    const targets = translationCues.filter((c) => c.clauseGroupId === group).sort(byStart);
    if (targets.length === 0) return undefined;
    const sources = sourceCues.filter((c) => c.clauseGroupId === group).sort(byStart);
    const r = Math.max(0, sources.findIndex((c) => c.id === cue.id));
    return targets[Math.min(r, targets.length - 1)];
  }
  return translationCues.find((c) => c.startTime === cue.startTime);
}

/**
 * All cues of the subtitle tracks sorted by start (equal starts keep their track and
 * list order), numbered from 1 and paired with their translations.
 */
export function buildCueEntries(
  tracks: readonly TrackRecord[],
  translationTrackIdBySource: ReadonlyMap<string, string>,
  cuesOfTrack: (track: TextTrack) => readonly TextElement[] = (t) => t.elements,
): CueEntry[] {
  const translationIds = new Set(translationTrackIdBySource.values());
  const textTracks = new Map<string, TextTrack>();
  for (const t of tracks) if (t.type === "text") textTracks.set(t.id, t);
  const rows: Omit<CueEntry, "index">[] = [];
  for (const track of subtitleTracksOf(tracks, translationIds)) {
    const sources = cuesOfTrack(track);
    const translationTrackId = translationTrackIdBySource.get(track.id);
    const translationTrack = translationTrackId ? textTracks.get(translationTrackId) : undefined;
    const targets = translationTrack ? cuesOfTrack(translationTrack) : [];
    // Group lookups once per track instead of once per cue.
    const sourcesByGroup = groupSorted(sources);
    const targetsByGroup = groupSorted(targets);
    const targetByStart = new Map<number, TextElement>();
    for (const t of targets) if (!targetByStart.has(t.startTime)) targetByStart.set(t.startTime, t);
    for (const element of sources) {
      let translationElement: TextElement | undefined;
      if (translationTrack) {
        const group = element.clauseGroupId;
        if (group) {
          const tg = targetsByGroup.get(group);
          if (tg && tg.length > 0) {
            const r = Math.max(0, sourcesByGroup.get(group)!.indexOf(element));
            translationElement = tg[Math.min(r, tg.length - 1)];
          }
        } else {
          translationElement = targetByStart.get(element.startTime);
        }
      }
      rows.push({
        element,
        trackId: track.id,
        ...(translationTrackId && translationTrack ? { translationTrackId } : {}),
        ...(translationElement ? { translationElement } : {}),
      });
    }
  }
  // Array.prototype.sort is stable: equal starts keep their order.
  rows.sort((a, b) => a.element.startTime - b.element.startTime);
  return rows.map((row, i) => ({ index: i + 1, ...row }));
}

function groupSorted(cues: readonly TextElement[]): Map<string, TextElement[]> {
  const out = new Map<string, TextElement[]>();
  for (const c of cues) {
    if (!c.clauseGroupId) continue;
    const list = out.get(c.clauseGroupId);
    if (list) list.push(c);
    else out.set(c.clauseGroupId, [c]);
  }
  for (const list of out.values()) list.sort(byStart);
  return out;
}

/** Entries built for one track list, with what lets the next list reuse them. */
export interface CueEntryList {
  tracks: readonly TrackRecord[];
  translationTrackIdBySource: ReadonlyMap<string, string>;
  entries: CueEntry[];
  /** Entry positions by the id of their cue and by the id of their translation cue. */
  byCue: Map<string, number>;
  byTranslation: Map<string, number[]>;
}

function indexEntries(tracks: readonly TrackRecord[], map: ReadonlyMap<string, string>, entries: CueEntry[]): CueEntryList {
  const byCue = new Map<string, number>();
  const byTranslation = new Map<string, number[]>();
  entries.forEach((e, i) => {
    byCue.set(e.element.id, i);
    const t = e.translationElement;
    if (t) {
      const at = byTranslation.get(t.id);
      if (at) at.push(i);
      else byTranslation.set(t.id, [i]);
    }
  });
  return { tracks, translationTrackIdBySource: map, entries, byCue, byTranslation };
}

/**
 * The changed cues of `next` against `previous` when only their other fields changed
 * (texts, styles): both lists have the same tracks and, position by position, cues
 * with the same id, start and clause group, which is all that orders, numbers and
 * pairs the entries. Null when anything of that differs.
 */
function changedCuesOnly(previous: readonly TrackRecord[], next: readonly TrackRecord[]): TextElement[] | null {
  if (previous.length !== next.length) return null;
  const changed: TextElement[] = [];
  for (let i = 0; i < next.length; i++) {
    const a = previous[i]!;
    const b = next[i]!;
    if (a.id !== b.id || a.type !== b.type) return null;
    if (a.type !== "text" || b.type !== "text" || a.elements === b.elements) continue;
    if (a.elements.length !== b.elements.length) return null;
    for (let j = 0; j < b.elements.length; j++) {
      const x = a.elements[j]!;
      const y = b.elements[j]!;
      if (x === y) continue;
      if (x.id !== y.id || x.startTime !== y.startTime || x.clauseGroupId !== y.clauseGroupId) return null;
      changed.push(y);
    }
  }
  return changed;
}

/**
 * `buildCueEntries` for a new track list, reusing `previous`: when only cue texts or
 * styles changed, the earlier entries are kept and just the entries showing a changed
 * cue are replaced (a keystroke in a long list costs one comparison pass); otherwise
 * the entries are built again.
 */
export function updateCueEntries(
  previous: CueEntryList | null,
  tracks: readonly TrackRecord[],
  translationTrackIdBySource: ReadonlyMap<string, string>,
): CueEntryList {
  const changed =
    previous && previous.translationTrackIdBySource === translationTrackIdBySource
      ? changedCuesOnly(previous.tracks, tracks)
      : null;
  if (!previous || !changed) {
    const built = buildCueEntries(tracks, translationTrackIdBySource);
    // Entries that came out the same keep their earlier object.
    if (previous) {
      for (let i = 0; i < built.length; i++) {
        const e = built[i]!;
        const at = previous.byCue.get(e.element.id);
        const p = at === undefined ? undefined : previous.entries[at]!;
        if (p && p.index === e.index && p.element === e.element && p.trackId === e.trackId &&
            p.translationTrackId === e.translationTrackId && p.translationElement === e.translationElement) built[i] = p;
      }
    }
    return indexEntries(tracks, translationTrackIdBySource, built);
  }
  if (changed.length === 0) return { ...previous, tracks };
  const entries = previous.entries.slice();
  for (const cue of changed) {
    const at = previous.byCue.get(cue.id);
    if (at !== undefined) entries[at] = { ...entries[at]!, element: cue };
    for (const i of previous.byTranslation.get(cue.id) ?? []) entries[i] = { ...entries[i]!, translationElement: cue };
  }
  return { ...previous, tracks, entries };
}
