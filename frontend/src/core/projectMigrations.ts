// Raising stored project records to the current schema version. Each step takes
// a record of one version and answers a new record of the next; the input is
// never changed.
import { newId } from "@/lib/newId";
import type { ClauseGroupRecord } from "./projectRecord";
import type { SubtitleTrackMapping } from "./subtitleJobStore";
import { useSubtitleJobStore } from "./subtitleJobStore";

type RecordValue = Record<string, unknown>;
type Step = (record: RecordValue) => RecordValue;

const CURRENT_VERSION = 6;
/** The prefix of the media key of cues whose media could not be found. */
const ORPHAN_PREFIX = "orphan:";

function isPlainObject(value: unknown): value is RecordValue {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null;
}

/** The media whose subtitles a text track holds, by the job store's track links. */
function mediaKeyForTrack(trackId: unknown, mappings: Record<string, SubtitleTrackMapping>): string {
  for (const mapping of Object.values(mappings ?? {})) {
    if (!mapping) continue;
    if (mapping.trackId === trackId || (mapping.translationTrackId !== undefined && mapping.translationTrackId === trackId)) {
      return mapping.mediaId;
    }
  }
  return ORPHAN_PREFIX + String(trackId);
}

interface Group {
  /** The shared clause group id when the group was formed by it. */
  sharedId?: unknown;
  elements: RecordValue[];
}

/** Clause groups made from the cues of each text track; every cue names its group. */
function clauseGroupsFromCues(record: RecordValue): RecordValue {
  const mappings = useSubtitleJobStore.getState().subtitleTrackMap;
  const clauseGroups: Record<string, unknown[]> = {};
  const tracks = Array.isArray(record.tracks)
    ? record.tracks.map((track) => {
        if (!isPlainObject(track) || track.type !== "text") return track;
        const mediaKey = mediaKeyForTrack(track.id, mappings);
        const elements = Array.isArray(track.elements) ? track.elements : [];

        const groups: Group[] = [];
        const byId = new Map<unknown, Group>();
        const byIndex = new Map<unknown, Group>();
        const groupOf = new Map<RecordValue, Group>();
        for (const element of elements) {
          if (!isPlainObject(element)) continue;
          let group: Group | undefined;
          if (isPresent(element.clauseGroupId)) {
            group = byId.get(element.clauseGroupId);
            if (!group) {
              group = { sharedId: element.clauseGroupId, elements: [] };
              byId.set(element.clauseGroupId, group);
              groups.push(group);
            }
          } else if (isPresent(element.clauseGroupIndex)) {
            group = byIndex.get(element.clauseGroupIndex);
            if (!group) {
              group = { elements: [] };
              byIndex.set(element.clauseGroupIndex, group);
              groups.push(group);
            }
          } else {
            group = { elements: [] };
            groups.push(group);
          }
          group.elements.push(element);
          groupOf.set(element, group);
        }

        const ids = new Map<Group, string>();
        const list = (clauseGroups[mediaKey] ??= []);
        for (const group of groups) {
          const id = (group.sharedId !== undefined ? group.sharedId : newId()) as string;
          ids.set(group, id);
          let start = Infinity;
          let end = -Infinity;
          for (const e of group.elements) {
            const s = Number(e.startTime);
            const d = Number(e.duration);
            start = Math.min(start, s);
            end = Math.max(end, s + d);
          }
          const envelope = Number.isFinite(start) && Number.isFinite(end) ? { start, end } : { start: 0, end: 0 };
          const first = group.elements[0]!;
          const groupRecord: ClauseGroupRecord = {
            id,
            mediaId: mediaKey,
            envelope,
            sentenceIndex: typeof first.sentenceIndex === "number" ? first.sentenceIndex : 0,
            revision: 0,
          };
          list.push(groupRecord);
        }

        return {
          ...track,
          elements: elements.map((element) => {
            const group = isPlainObject(element) ? groupOf.get(element) : undefined;
            return group ? { ...element, clauseGroupId: ids.get(group) } : element;
          }),
        };
      })
    : record.tracks;
  return { ...record, tracks, clauseGroups, version: 4 };
}

function mapClauseGroupRecords(
  record: RecordValue,
  change: (group: RecordValue, mediaKey: string) => RecordValue,
): RecordValue["clauseGroups"] {
  if (!isPlainObject(record.clauseGroups)) return {};
  const out: Record<string, unknown> = {};
  for (const [key, list] of Object.entries(record.clauseGroups)) {
    out[key] = Array.isArray(list) ? list.map((g) => (isPlainObject(g) ? change(g, key) : g)) : list;
  }
  return out;
}

const STEPS: Readonly<Record<number, Step>> = {
  3: clauseGroupsFromCues,
  4: (record) => ({
    ...record,
    clauseGroups: mapClauseGroupRecords(record, (group, mediaKey) => ({ ...group, mediaId: mediaKey })),
    version: 5,
  }),
  5: (record) => ({
    ...record,
    clauseGroups: mapClauseGroupRecords(record, (group) => ({ ...group, revision: 0 })),
    version: 6,
  }),
};

/**
 * A stored project record raised to the current version. Versions without a step
 * are only raised by one; a record from a newer program is answered as it is.
 */
export function migrateProjectRecord<T = unknown>(record: T): T {
  if (!isPlainObject(record)) return record;
  let current: RecordValue = record;
  let version = typeof current.version === "number" && Number.isFinite(current.version) ? current.version : 0;
  while (version < CURRENT_VERSION) {
    const step = STEPS[version];
    current = step ? step(current) : { ...current, version: version + 1 };
    version = current.version as number;
  }
  return current as T;
}
