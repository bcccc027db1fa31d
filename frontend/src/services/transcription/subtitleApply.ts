// Turning the segmentation engine's blocks into a project's subtitles: the cues,
// their clause groups, the track that holds them, the undoable edit for the open
// project and the same change written into a stored project.
import { Edit } from "@/core/CommandManager";
import type { EditorCore } from "@/core/EditorCore";
import { loadStoredProject, saveProjectStamped } from "@/core/projectOperations";
import {
  createTrack,
  newId,
  subtitleCueDefaults,
  type ClauseGroupRecord,
  type TextElement,
  type TextTrack,
  type TrackRecord,
} from "@/core/projectRecord";
import { storageAdapter } from "@/core/NativeStorageAdapter";
import { applyPresetToCue, getDefaultSubtitlePreset, getProjectStyle, type SubtitleStylePreset } from "@/core/subtitleStyle";
import { subtitleLog } from "@/lib/logger";
import type { SubtitleBlockOutput } from "@/native/types";

export const SUBTITLE_TRACK_NAME = "Subtitles";

/** One cue per block, named "Subtitle {n}", in the project's style. */
export function buildSubtitleCues(blocks: readonly SubtitleBlockOutput[], preset: SubtitleStylePreset): TextElement[] {
  return blocks.map((block, i) => {
    const cue: TextElement = {
      ...subtitleCueDefaults,
      transform: { ...subtitleCueDefaults.transform, position: { ...subtitleCueDefaults.transform.position } },
      id: newId(),
      name: `Subtitle ${i + 1}`,
      content: block.lines.join("\n"),
      startTime: block.startTime,
      duration: block.endTime - block.startTime,
      sentenceIndex: block.sentenceIndex,
      clauseGroupIndex: block.clauseGroupIndex,
      clauseGroupId: block.clauseGroupId,
    };
    return applyPresetToCue(cue, preset);
  });
}

/** One record per clause group, in order of first appearance, spanning its blocks. */
export function clauseGroupsFromBlocks(blocks: readonly SubtitleBlockOutput[], mediaId: string): ClauseGroupRecord[] {
  const groups = new Map<string, ClauseGroupRecord>();
  for (const block of blocks) {
    const group = groups.get(block.clauseGroupId);
    if (!group) {
      groups.set(block.clauseGroupId, {
        id: block.clauseGroupId,
        mediaId,
        envelope: { start: block.startTime, end: block.endTime },
        sentenceIndex: block.sentenceIndex,
        revision: 0,
      });
    } else {
      group.envelope.start = Math.min(group.envelope.start, block.startTime);
      group.envelope.end = Math.max(group.envelope.end, block.endTime);
    }
  }
  return [...groups.values()];
}

/**
 * The tracks with the cues in place: in the mapped text track when it still
 * exists, else in a new "Subtitles" track before the main track, else before the
 * first audio track, else last.
 */
export function placeSubtitleCues(
  tracks: readonly TrackRecord[],
  cues: TextElement[],
  existingTrackId: string | null | undefined,
  newTrackId: string = newId(),
): { tracks: TrackRecord[]; trackId: string } {
  const existing = existingTrackId ? tracks.find((t) => t.id === existingTrackId && t.type === "text") : undefined;
  if (existing) {
    return {
      tracks: tracks.map((t) => (t === existing ? ({ ...t, elements: cues } as TextTrack) : t)),
      trackId: existing.id,
    };
  }
  const track = { ...(createTrack({ id: newTrackId, type: "text", name: SUBTITLE_TRACK_NAME }) as TextTrack), elements: cues };
  const main = tracks.findIndex((t) => t.type === "video" && t.isMain);
  const audio = tracks.findIndex((t) => t.type === "audio");
  const at = main !== -1 ? main : audio !== -1 ? audio : tracks.length;
  return { tracks: [...tracks.slice(0, at), track, ...tracks.slice(at)], trackId: track.id };
}

/**
 * Puts a job's cues and clause groups into the open project as one undoable step.
 * A redo makes new cues but keeps the track id, so the job's mapping stays valid.
 */
export function applySubtitlesEdit(
  editor: Pick<EditorCore, "project" | "timeline" | "subtitle">,
  blocks: readonly SubtitleBlockOutput[],
  mediaId: string,
  existingTrackId: string | null,
  preset: SubtitleStylePreset | null = null,
): Edit & { getTrackId(): string | null } {
  let trackId: string | null = null;
  const edit = new Edit(editor, "Apply subtitles", (save) => {
    const project = editor.project.getActiveOrNull();
    if (!project) return;
    // Undone last first: the tracks go back, then the clause groups.
    const clauseGroups = editor.project.getClauseGroupsForMedia(mediaId);
    save.then(() => editor.project.setClauseGroupsForMedia({ mediaId, records: clauseGroups }));
    save.tracks();
    const cues = buildSubtitleCues(blocks, preset ?? getDefaultSubtitlePreset(project.settings.canvasSize?.height ?? 0));
    const placed = placeSubtitleCues(editor.timeline.getTracks(), cues, existingTrackId, trackId ?? undefined);
    trackId = placed.trackId;
    editor.timeline.updateTracks(placed.tracks);
    editor.project.setClauseGroupsForMedia({ mediaId, records: clauseGroupsFromBlocks(blocks, mediaId) });
  });
  return Object.assign(edit, { getTrackId: () => trackId });
}

export interface StoredApplyInput {
  projectId: string;
  mediaId: string;
  jobId: string;
  blocks: readonly SubtitleBlockOutput[];
  existingTrackId: string | null;
  mediaFingerprint: string;
}

/**
 * Writes a job's subtitles into a project that is not open: its record gets the
 * cues and clause groups, its media record the subtitle fields. Answers the
 * track id, or null when the project no longer exists.
 */
export async function applySubtitlesToStoredProject(input: StoredApplyInput): Promise<string | null> {
  const { projectId, mediaId } = input;
  const project = await loadStoredProject({ id: projectId });
  if (!project) {
    subtitleLog.error(`Project ${projectId} not found when applying subtitles`);
    return null;
  }
  const preset = getProjectStyle(projectId, project.settings.canvasSize);
  const placed = placeSubtitleCues(project.tracks, buildSubtitleCues(input.blocks, preset), input.existingTrackId);
  await saveProjectStamped({
    project: {
      ...project,
      tracks: placed.tracks,
      clauseGroups: { ...project.clauseGroups, [mediaId]: clauseGroupsFromBlocks(input.blocks, mediaId) },
    },
  });
  try {
    const media = await storageAdapter.loadMediaAsset({ projectId, id: mediaId });
    if (media) {
      await storageAdapter.saveMediaAsset({
        projectId,
        mediaAsset: {
          ...media,
          subtitleStatus: "ready",
          subtitleJobId: input.jobId,
          subtitleTrackId: placed.trackId,
          subtitleMediaFingerprint: input.mediaFingerprint,
        },
      });
    }
  } catch (error) {
    subtitleLog.error(`Failed to update media asset subtitle metadata for ${mediaId}:`, error);
  }
  return placed.trackId;
}
