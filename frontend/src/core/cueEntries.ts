// The cue list's entries: every cue of the project's subtitle tracks in time order,
// numbered, each with the translation cue it pairs with.
import type { TextElement, TextTrack, TrackRecord } from "./projectRecord";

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

/** Whether `items` are already in start order (the cue store keeps every track so). */
function inStartOrder(items: readonly { startTime: number }[]): boolean {
  for (let i = 1; i < items.length; i++) if (items[i - 1]!.startTime > items[i]!.startTime) return false;
  return true;
}

/** The text tracks that are not translation tracks, in track order. */
export function subtitleTracksOf(tracks: readonly TrackRecord[], translationTrackIds: ReadonlySet<string>): TextTrack[] {
  return tracks.filter((t): t is TextTrack => t.type === "text" && !translationTrackIds.has(t.id));
}

/**
 * The translation cue of each source cue (by source cue id). A translation cue pairs
 * with the source cue it was made for (`sourceCueId`), whatever moves, trims or
 * structural edits happened since, and with no other. Translation cues made before
 * they carried that link pair one to one by their order within the clause group
 * (the r-th source cue of the group with its r-th translation cue), or, without a
 * group, by an equal start time. A source cue without a translation gets none.
 */
export function pairTranslations(
  sourceCues: readonly TextElement[],
  translationCues: readonly TextElement[],
): Map<string, TextElement> {
  const pairs = new Map<string, TextElement>();
  const unlinked: TextElement[] = [];
  for (const t of inStartOrder(translationCues) ? translationCues : [...translationCues].sort(byStart)) {
    if (t.sourceCueId === undefined) unlinked.push(t);
    else if (!pairs.has(t.sourceCueId)) pairs.set(t.sourceCueId, t);
  }
  if (unlinked.length === 0) return pairs;
  const rest = sourceCues.filter((c) => !pairs.has(c.id));
  const sourcesByGroup = groupSorted(rest);
  const targetsByGroup = groupSorted(unlinked);
  const byStartTime = new Map<number, TextElement>();
  for (const t of unlinked) if (!t.clauseGroupId && !byStartTime.has(t.startTime)) byStartTime.set(t.startTime, t);
  for (const cue of rest) {
    const group = cue.clauseGroupId;
    if (group) {
      const targets = targetsByGroup.get(group);
      const r = sourcesByGroup.get(group)!.indexOf(cue);
      if (targets && r < targets.length) pairs.set(cue.id, targets[r]!);
    } else {
      const t = byStartTime.get(cue.startTime);
      if (t) {
        pairs.set(cue.id, t);
        byStartTime.delete(cue.startTime);
      }
    }
  }
  return pairs;
}

/**
 * Whether the i-th translation cue pairs with the i-th source cue for every i, as
 * `pairTranslations` would pair them: both lists in start order and of one length,
 * and each translation either linked to the source cue at its place or, when none of
 * them carries a link, in the same clause group as that cue (the r-th cue of a group
 * then meets the r-th translation of the group at the same place). That is how a
 * translated track is stored, and it needs no lookup table. (A track's cue ids are
 * distinct, as the cue store keeps them.)
 */
function pairsInPlace(sourceCues: readonly TextElement[], translationCues: readonly TextElement[]): boolean {
  const n = sourceCues.length;
  if (translationCues.length !== n || n === 0) return false;
  const linked = translationCues[0]!.sourceCueId !== undefined;
  for (let i = 0; i < n; i++) {
    const s = sourceCues[i]!;
    const t = translationCues[i]!;
    if (i > 0 && (sourceCues[i - 1]!.startTime > s.startTime || translationCues[i - 1]!.startTime > t.startTime)) return false;
    if (linked ? t.sourceCueId !== s.id : t.sourceCueId !== undefined || !s.clauseGroupId || t.clauseGroupId !== s.clauseGroupId) return false;
  }
  return true;
}

/** The translation cue `cue` pairs with (see `pairTranslations`). */
export function findPairedTranslation(
  cue: TextElement,
  sourceCues: readonly TextElement[],
  translationCues: readonly TextElement[],
): TextElement | undefined {
  return pairTranslations(sourceCues, translationCues).get(cue.id);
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
  // Translations linked to their source cue, over every translation track: a cue
  // moved onto another text track keeps its translation there. Made on first need.
  let linked: Map<string, { cue: TextElement; trackId: string }> | null = null;
  const linkedTranslation = (cueId: string) => {
    if (!linked) {
      linked = new Map();
      for (const id of translationIds) {
        const t = textTracks.get(id);
        if (!t) continue;
        for (const cue of cuesOfTrack(t)) {
          if (cue.sourceCueId !== undefined && !linked.has(cue.sourceCueId)) linked.set(cue.sourceCueId, { cue, trackId: id });
        }
      }
    }
    return linked.get(cueId);
  };
  const rows: CueEntry[] = [];
  for (const track of subtitleTracksOf(tracks, translationIds)) {
    const sources = cuesOfTrack(track);
    const translationTrackId = translationTrackIdBySource.get(track.id);
    const translationTrack = translationTrackId ? textTracks.get(translationTrackId) : undefined;
    const translations = translationTrack ? cuesOfTrack(translationTrack) : null;
    const inPlace = translations !== null && pairsInPlace(sources, translations);
    const pairs = translations && !inPlace ? pairTranslations(sources, translations) : null;
    for (let i = 0; i < sources.length; i++) {
      const element = sources[i]!;
      const entry: CueEntry = { index: 0, element, trackId: track.id };
      if (translationTrackId && translationTrack) entry.translationTrackId = translationTrackId;
      let translationElement = inPlace ? translations[i] : pairs?.get(element.id);
      if (!translationElement && !inPlace && translationIds.size > 0) {
        const other = linkedTranslation(element.id);
        if (other) {
          translationElement = other.cue;
          entry.translationTrackId = other.trackId;
        }
      }
      if (translationElement) entry.translationElement = translationElement;
      rows.push(entry);
    }
  }
  // Array.prototype.sort is stable: equal starts keep their order.
  let ordered = true;
  for (let i = 1; i < rows.length && ordered; i++) ordered = rows[i - 1]!.element.startTime <= rows[i]!.element.startTime;
  if (!ordered) rows.sort((a, b) => a.element.startTime - b.element.startTime);
  for (let i = 0; i < rows.length; i++) rows[i]!.index = i + 1;
  return rows;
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

/** Entry positions by the id of their cue and by the id of their translation cue. */
interface EntryIndex {
  byCue: Map<string, number>;
  byTranslation: Map<string, number | number[]>;
}

/** Entries built for one track list, with what lets the next list reuse them. */
export interface CueEntryList {
  tracks: readonly TrackRecord[];
  translationTrackIdBySource: ReadonlyMap<string, string>;
  entries: CueEntry[];
  /**
   * The same object while the entries show the same cues in the same places with the
   * same pairing (after text or style edits): it changes when they are built again.
   */
  layout: object;
  /** Built on first need: opening a long project lists it without one. */
  index: EntryIndex | null;
}

function indexOf(list: CueEntryList): EntryIndex {
  if (list.index) return list.index;
  const byCue = new Map<string, number>();
  const byTranslation = new Map<string, number | number[]>();
  list.entries.forEach((e, i) => {
    byCue.set(e.element.id, i);
    const t = e.translationElement;
    if (!t) return;
    const at = byTranslation.get(t.id);
    if (at === undefined) byTranslation.set(t.id, i);
    else if (typeof at === "number") byTranslation.set(t.id, [at, i]);
    else at.push(i);
  });
  return (list.index = { byCue, byTranslation });
}

function newList(tracks: readonly TrackRecord[], map: ReadonlyMap<string, string>, entries: CueEntry[]): CueEntryList {
  return { tracks, translationTrackIdBySource: map, entries, layout: {}, index: null };
}

/**
 * The changed cues of `next` against `previous` when only their other fields changed
 * (texts, styles): both lists have the same tracks and, position by position, cues
 * with the same id, start, clause group and source link, which is all that orders,
 * numbers and pairs the entries. Null when anything of that differs.
 */
function changedCuesOnly(previous: readonly TrackRecord[], next: readonly TrackRecord[]): [before: TextElement, after: TextElement][] | null {
  if (previous.length !== next.length) return null;
  const changed: [TextElement, TextElement][] = [];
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
      if (x.id !== y.id || x.startTime !== y.startTime || x.clauseGroupId !== y.clauseGroupId || x.sourceCueId !== y.sourceCueId) {
        return null;
      }
      changed.push([x, y]);
    }
  }
  return changed;
}

/** Up to this many changed cues, their entries are found by a pass over the list. */
const CHANGES_FOUND_BY_SCAN = 32;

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
      const { byCue } = indexOf(previous);
      for (let i = 0; i < built.length; i++) {
        const e = built[i]!;
        const at = byCue.get(e.element.id);
        const p = at === undefined ? undefined : previous.entries[at]!;
        if (p && p.index === e.index && p.element === e.element && p.trackId === e.trackId &&
            p.translationTrackId === e.translationTrackId && p.translationElement === e.translationElement) built[i] = p;
      }
    }
    return newList(tracks, translationTrackIdBySource, built);
  }
  if (changed.length === 0) return { ...previous, tracks };
  // The same cues in the same places (an index, once built, stays right). A few
  // changed cues (typing) are found by what the entries show, which costs less than
  // building the index of a long list; many are looked up in the index.
  const entries = previous.entries.slice();
  if (changed.length <= CHANGES_FOUND_BY_SCAN) {
    for (const [before, after] of changed) {
      for (let i = 0; i < entries.length; i++) {
        const e = entries[i]!;
        if (e.element === before) entries[i] = { ...e, element: after };
        else if (e.translationElement === before) entries[i] = { ...e, translationElement: after };
      }
    }
    return { ...previous, tracks, entries };
  }
  const index = indexOf(previous);
  for (const [, cue] of changed) {
    const at = index.byCue.get(cue.id);
    if (at !== undefined) entries[at] = { ...entries[at]!, element: cue };
    const shown = index.byTranslation.get(cue.id);
    for (const i of shown === undefined ? [] : typeof shown === "number" ? [shown] : shown) {
      entries[i] = { ...entries[i]!, translationElement: cue };
    }
  }
  return { ...previous, tracks, entries };
}

/**
 * The tracks with every translation cue that carries no link to its source cue linked
 * to the cue it pairs with today (by its rank in the clause group, or by an equal
 * start), so that later edits cannot pair it with another; null when none changed.
 * Projects translated before translations carried the link are fixed so once, when
 * they are opened.
 */
export function linkUnlinkedTranslations(
  tracks: readonly TrackRecord[],
  translationTrackIdBySource: ReadonlyMap<string, string>,
): TrackRecord[] | null {
  const byId = new Map(tracks.map((t) => [t.id, t]));
  const linkedTracks = new Map<string, TextTrack>();
  for (const [sourceId, translationId] of translationTrackIdBySource) {
    const source = byId.get(sourceId);
    const translation = linkedTracks.get(translationId) ?? byId.get(translationId);
    if (source?.type !== "text" || translation?.type !== "text") continue;
    if (!translation.elements.some((t) => t.sourceCueId === undefined)) continue;
    const sourceOf = new Map<string, string>();
    for (const [cueId, t] of pairTranslations(source.elements, translation.elements)) {
      if (t.sourceCueId === undefined && !sourceOf.has(t.id)) sourceOf.set(t.id, cueId);
    }
    if (sourceOf.size === 0) continue;
    linkedTracks.set(translationId, {
      ...translation,
      elements: translation.elements.map((t) => (sourceOf.has(t.id) ? { ...t, sourceCueId: sourceOf.get(t.id)! } : t)),
    });
  }
  if (linkedTracks.size === 0) return null;
  return tracks.map((t) => linkedTracks.get(t.id) ?? t);
}
