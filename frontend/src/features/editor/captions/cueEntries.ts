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
