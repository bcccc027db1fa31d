// The timed words a split in the cue list is timed with: for each mapped subtitle
// track of the open project, the tokens of its job's word artifact once it is in
// memory. Artifacts not yet in memory are asked for (memory, the project's stored
// file, then the job service) once per change of the set of such jobs; a failed
// load leaves the track's splits on the text alone.
import { useEffect, useMemo } from "react";
import type { TimedTokenInput } from "@/native/types";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import type { WordTimingArtifact } from "@/services/jobServiceClient";

export type LoadWordTimings = (jobId: string) => Promise<unknown>;

export function timedTokensByTrack(
  mappings: readonly SubtitleTrackMapping[],
  trackIds: ReadonlySet<string>,
  artifacts: Readonly<Record<string, unknown>>,
): Map<string, TimedTokenInput[]> {
  const out = new Map<string, TimedTokenInput[]>();
  for (const m of mappings) {
    if (!trackIds.has(m.trackId)) continue;
    const tokens = (artifacts[m.jobId] as Partial<WordTimingArtifact> | undefined)?.tokens;
    if (Array.isArray(tokens) && tokens.length > 0) out.set(m.trackId, tokens);
  }
  return out;
}

/** The sorted job ids of the listed mappings whose word artifact is not in memory. */
export function jobsWithoutWords(
  mappings: readonly SubtitleTrackMapping[],
  trackIds: ReadonlySet<string>,
  artifacts: Readonly<Record<string, unknown>>,
): string[] {
  const ids = new Set<string>();
  for (const m of mappings) if (trackIds.has(m.trackId) && !artifacts[m.jobId]) ids.add(m.jobId);
  return [...ids].sort();
}

export function useTrackTimedTokens(
  mappings: readonly SubtitleTrackMapping[],
  trackIds: ReadonlySet<string>,
  load: LoadWordTimings,
): Map<string, TimedTokenInput[]> {
  const artifacts = useSubtitleJobStore((s) => s.cachedWordArtifacts);
  const tokens = useMemo(() => timedTokensByTrack(mappings, trackIds, artifacts), [mappings, trackIds, artifacts]);
  const missing = jobsWithoutWords(mappings, trackIds, artifacts).join("\n");
  useEffect(() => {
    if (!missing) return;
    for (const jobId of missing.split("\n")) load(jobId).catch(() => undefined);
    // Asked again only when the set of jobs without words changes.
  }, [missing]);
  return tokens;
}
