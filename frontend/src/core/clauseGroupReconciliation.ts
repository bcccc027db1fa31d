// Keeps a media item's clause groups in step with the cues of its source
// subtitle track after an edit. A group whose time span stayed within 1 ms keeps
// its identity (and its cached translations); any other group gets a new id.
import type { EditorCore } from "./EditorCore";
import { newId, type ClauseGroupRecord, type TextElement, type TrackRecord } from "./projectRecord";
import { useSubtitleJobStore } from "./subtitleJobStore";

// Differences are taken in milliseconds with a little room for rounding, so a
// move of exactly 1 ms (2.001 - 2 is 0.99999... ms in floating point) counts as a move.
const withinOneMs = (a: number, b: number) => Math.abs(a - b) * 1000 < 1 - 1e-9;

export function reconcileClauseGroupsForTrack({
  editor,
  trackId,
  newIds,
}: {
  editor: EditorCore;
  trackId: string;
  /**
   * The new id of each moved group, kept across runs: an edit that is redone gives
   * its groups the ids it gave them the first time.
   */
  newIds?: Map<string, string>;
}): Map<string, string> {
  const rewritten = new Map<string, string>();
  const track = editor.timeline.getTracks().find((t) => t.id === trackId && t.type === "text");
  if (!track) return rewritten;
  const jobs = useSubtitleJobStore.getState();
  const mapping = Object.values(jobs.subtitleTrackMap).find((m) => m.trackId === trackId);
  if (!mapping) return rewritten;
  const media = mapping.mediaId;
  const current = new Map(editor.subtitle.getClauseGroupsForMedia(media).map((r) => [r.id, r]));

  const groups = new Map<string, TextElement[]>();
  for (const cue of track.elements as TextElement[]) {
    if (!cue.clauseGroupId) continue;
    const list = groups.get(cue.clauseGroupId);
    if (list) list.push(cue);
    else groups.set(cue.clauseGroupId, [cue]);
  }

  const result: ClauseGroupRecord[] = [];
  for (const [groupId, cues] of groups) {
    let start = Infinity;
    let end = -Infinity;
    for (const c of cues) {
      start = Math.min(start, c.startTime);
      end = Math.max(end, c.startTime + c.duration);
    }
    if (!Number.isFinite(start) || !Number.isFinite(end)) continue;
    const envelope = { start, end };
    const record = current.get(groupId);
    const sentenceIndex = cues[0]!.sentenceIndex ?? record?.sentenceIndex ?? 0;
    if (!record) {
      result.push({ id: groupId, mediaId: media, envelope, sentenceIndex, revision: 0 });
    } else if (withinOneMs(record.envelope.start, start) && withinOneMs(record.envelope.end, end)) {
      result.push({ ...record, mediaId: media, envelope });
    } else {
      let id = newIds?.get(groupId);
      if (id === undefined) {
        id = newId();
        newIds?.set(groupId, id);
      }
      rewritten.set(groupId, id);
      result.push({
        id,
        mediaId: media,
        envelope,
        sentenceIndex,
        revision: 0,
        ...(record.speakerId !== undefined ? { speakerId: record.speakerId } : {}),
      });
    }
  }

  if (rewritten.size > 0) {
    const affected = new Set([trackId, ...(mapping.translationTrackId ? [mapping.translationTrackId] : [])]);
    const tracks: TrackRecord[] = editor.timeline.getTracks().map((t) => {
      if (t.type !== "text" || !affected.has(t.id)) return t;
      let changed = false;
      const elements = t.elements.map((cue) => {
        const to = cue.clauseGroupId ? rewritten.get(cue.clauseGroupId) : undefined;
        if (!to) return cue;
        changed = true;
        return { ...cue, clauseGroupId: to };
      });
      return changed ? { ...t, elements } : t;
    });
    editor.timeline.updateTracks(tracks);
  }

  editor.subtitle.setClauseGroupsForMedia({ mediaId: media, records: result });

  if (rewritten.size > 0) {
    const kept = new Set(result.map((r) => r.id));
    const store = useSubtitleJobStore.getState();
    for (const [key, m] of Object.entries(store.subtitleTrackMap)) {
      if (m.mediaId !== media || !m.translationCache) continue;
      store.setSubtitleTrackMapping(key, {
        ...m,
        translationCache: m.translationCache.map((entry) => ({
          ...entry,
          groups: entry.groups.filter((g) => kept.has(g.clauseGroupId)),
        })),
      });
    }
  }
  return rewritten;
}
