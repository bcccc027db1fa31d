// The application's store of transcription jobs and translations that outlive a
// screen: running jobs, the link from each media item to its subtitle and
// translation tracks, translation settings and failures per project, and
// in-memory caches of job results. Its persisted part is kept per signed-in user.
import type { StateCreator } from "zustand";
import { createUserPersistedStore } from "@/stores/createPersistedStore";
import { useAuthStore } from "@/stores/authStore";

export interface ActiveJob {
  jobId: string;
  jobIdentityHash: string;
  mediaFingerprint: string;
  subtitleOptionsHash: string;
  projectId: string;
  mediaId: string;
  /** ISO 8601 */
  startedAt: string;
}

export interface TrackedJob {
  jobId: string;
  projectId: string;
  mediaId: string;
  state: string;
  retryCount: number;
  maxRetryCount: number;
  errorCode?: string | null;
  completedAt?: string | null;
  realtimeConnected: boolean;
  /** True only when applying the finished job failed. */
  applyFailed?: boolean;
}

export interface TranslationCueEntry {
  text: string;
  /** Fractions 0..1 of the clause group's envelope. */
  relativeStart: number;
  relativeEnd: number;
}

export interface TranslationCacheEntry {
  targetLanguage: string;
  groups: { clauseGroupId: string; sourceCues: TranslationCueEntry[]; translationCues: TranslationCueEntry[] }[];
}

export interface SubtitleTrackMapping {
  trackId: string;
  jobId: string;
  mediaId: string;
  projectId: string;
  mediaFingerprint: string;
  /** Normalised language code. */
  sourceLanguage: string;
  translationTrackId?: string;
  translationLanguage?: string;
  /** One entry per target language, the newest last. */
  translationCache?: TranslationCacheEntry[];
}

export interface FailedTranslation {
  targetLanguage: string;
  totalGroups: number;
  failedGroupIndices: number[];
  kind: "partial" | "total";
  /** ISO 8601 */
  lastAttemptAt: string;
}

/** The key of a media item's mapping. */
export function subtitleTrackMappingKey(projectId: string, mediaId: string): string {
  return `${projectId}:${mediaId}`;
}

export interface SubtitleJobsPersisted {
  activeJobs: ActiveJob[];
  subtitleTrackMap: Record<string, SubtitleTrackMapping>;
  autoUpdateTranslationByProject: Record<string, boolean>;
  pendingTranslations: Record<string, string>;
  failedTranslations: Record<string, FailedTranslation>;
}

/** The job pipeline's result records are its own; the store keeps them as given. */
export type JobResult = unknown;
export type JobResultArtifact = unknown;
export type WordTimingArtifact = unknown;

export interface SubtitleJobStore extends SubtitleJobsPersisted {
  trackedJobs: Record<string, TrackedJob>;
  pendingProjectIds: string[];
  completedResults: Record<string, JobResult>;
  cachedArtifacts: Record<string, JobResultArtifact>;
  cachedWordArtifacts: Record<string, WordTimingArtifact>;
  inflightAutoTranslateGroups: string[];
  translatingProjectIds: string[];

  setTrackedJob: (jobId: string, record: TrackedJob) => void;
  removeTrackedJob: (jobId: string) => void;
  addActiveJob: (job: ActiveJob) => void;
  removeActiveJob: (jobId: string) => void;
  getActiveJobsForProject: (projectId: string) => ActiveJob[];
  setCompletedResult: (jobId: string, result: JobResult) => void;
  addPendingProject: (projectId: string) => void;
  removePendingProject: (projectId: string) => void;
  addTranslatingProject: (projectId: string) => void;
  removeTranslatingProject: (projectId: string) => void;
  setSubtitleTrackMapping: (key: string, mapping: SubtitleTrackMapping) => void;
  getSubtitleTrackMapping: (key: string) => SubtitleTrackMapping | undefined;
  removeSubtitleTrackMapping: (key: string) => void;
  getSubtitleTrackIdsForProject: (projectId: string) => string[];
  getTranslationTrackIdsForProject: (projectId: string) => Set<string>;
  getTranslationTrackIdBySourceTrackId: (projectId: string) => Map<string, string>;
  setCachedArtifact: (jobId: string, artifact: JobResultArtifact) => void;
  setCachedWordArtifact: (jobId: string, artifact: WordTimingArtifact) => void;
  clearCachedWordArtifact: (jobId: string) => void;
  setAutoUpdateTranslation: (projectId: string, on: boolean) => void;
  getAutoUpdateTranslation: (projectId: string) => boolean;
  setAutoTranslateGroupInflight: (trackId: string, clauseGroupId: string, on: boolean) => void;
  setPendingTranslation: (projectId: string, language: string) => void;
  removePendingTranslation: (projectId: string) => void;
  setFailedTranslation: (projectId: string, record: FailedTranslation) => void;
  clearFailedTranslation: (projectId: string) => void;
}

function has(map: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, key);
}

function without<V>(map: Record<string, V>, key: string): Record<string, V> {
  const next = { ...map };
  delete next[key];
  return next;
}

function mappingsOfProject(state: SubtitleJobStore, projectId: string): SubtitleTrackMapping[] {
  return Object.values(state.subtitleTrackMap).filter((m) => m && m.projectId === projectId);
}

const creator: StateCreator<SubtitleJobStore, [["zustand/persist", unknown]], []> = (set, get) => {
  // An operation that answers the state itself changed nothing: no notice, no write.
  const change = (fn: (s: SubtitleJobStore) => Partial<SubtitleJobStore>) => {
    const current = get();
    const next = fn(current);
    if (next !== current) set(next);
  };
  return {
  activeJobs: [],
  subtitleTrackMap: {},
  autoUpdateTranslationByProject: {},
  pendingTranslations: {},
  failedTranslations: {},
  trackedJobs: {},
  pendingProjectIds: [],
  completedResults: {},
  cachedArtifacts: {},
  cachedWordArtifacts: {},
  inflightAutoTranslateGroups: [],
  translatingProjectIds: [],

  setTrackedJob: (jobId, record) => change((s) => ({ trackedJobs: { ...s.trackedJobs, [jobId]: record } })),
  removeTrackedJob: (jobId) =>
    change((s) => (has(s.trackedJobs, jobId) ? { trackedJobs: without(s.trackedJobs, jobId) } : s)),

  addActiveJob: (job) =>
    change((s) => (s.activeJobs.some((j) => j.jobId === job.jobId) ? s : { activeJobs: [...s.activeJobs, job] })),
  removeActiveJob: (jobId) =>
    change((s) =>
      s.activeJobs.some((j) => j.jobId === jobId) ? { activeJobs: s.activeJobs.filter((j) => j.jobId !== jobId) } : s,
    ),
  getActiveJobsForProject: (projectId) => get().activeJobs.filter((j) => j.projectId === projectId),

  setCompletedResult: (jobId, result) =>
    change((s) => ({ completedResults: { ...s.completedResults, [jobId]: result } })),

  addPendingProject: (projectId) =>
    change((s) => (s.pendingProjectIds.includes(projectId) ? s : { pendingProjectIds: [...s.pendingProjectIds, projectId] })),
  removePendingProject: (projectId) =>
    change((s) =>
      s.pendingProjectIds.includes(projectId)
        ? { pendingProjectIds: s.pendingProjectIds.filter((id) => id !== projectId) }
        : s,
    ),
  addTranslatingProject: (projectId) =>
    change((s) =>
      s.translatingProjectIds.includes(projectId) ? s : { translatingProjectIds: [...s.translatingProjectIds, projectId] },
    ),
  removeTranslatingProject: (projectId) =>
    change((s) =>
      s.translatingProjectIds.includes(projectId)
        ? { translatingProjectIds: s.translatingProjectIds.filter((id) => id !== projectId) }
        : s,
    ),

  setSubtitleTrackMapping: (key, mapping) =>
    change((s) => ({ subtitleTrackMap: { ...s.subtitleTrackMap, [key]: mapping } })),
  getSubtitleTrackMapping: (key) => {
    const map = get().subtitleTrackMap;
    return has(map, key) ? map[key] : undefined;
  },
  removeSubtitleTrackMapping: (key) =>
    change((s) => (has(s.subtitleTrackMap, key) ? { subtitleTrackMap: without(s.subtitleTrackMap, key) } : s)),
  getSubtitleTrackIdsForProject: (projectId) => [
    ...new Set(mappingsOfProject(get(), projectId).map((m) => m.trackId)),
  ],
  getTranslationTrackIdsForProject: (projectId) =>
    new Set(
      mappingsOfProject(get(), projectId)
        .map((m) => m.translationTrackId)
        .filter((id): id is string => typeof id === "string" && id !== ""),
    ),
  getTranslationTrackIdBySourceTrackId: (projectId) => {
    const out = new Map<string, string>();
    for (const m of mappingsOfProject(get(), projectId)) {
      if (typeof m.translationTrackId === "string" && m.translationTrackId !== "") out.set(m.trackId, m.translationTrackId);
    }
    return out;
  },

  setCachedArtifact: (jobId, artifact) =>
    change((s) => ({ cachedArtifacts: { ...s.cachedArtifacts, [jobId]: artifact } })),
  setCachedWordArtifact: (jobId, artifact) =>
    change((s) => ({ cachedWordArtifacts: { ...s.cachedWordArtifacts, [jobId]: artifact } })),
  clearCachedWordArtifact: (jobId) =>
    change((s) => (has(s.cachedWordArtifacts, jobId) ? { cachedWordArtifacts: without(s.cachedWordArtifacts, jobId) } : s)),

  setAutoUpdateTranslation: (projectId, on) =>
    change((s) => ({ autoUpdateTranslationByProject: { ...s.autoUpdateTranslationByProject, [projectId]: on } })),
  getAutoUpdateTranslation: (projectId) => get().autoUpdateTranslationByProject[projectId] === true,
  setAutoTranslateGroupInflight: (trackId, clauseGroupId, on) =>
    change((s) => {
      const entry = `${trackId}:${clauseGroupId}`;
      const present = s.inflightAutoTranslateGroups.includes(entry);
      if (on === present) return s;
      return {
        inflightAutoTranslateGroups: on
          ? [...s.inflightAutoTranslateGroups, entry]
          : s.inflightAutoTranslateGroups.filter((e) => e !== entry),
      };
    }),

  setPendingTranslation: (projectId, language) =>
    change((s) => ({ pendingTranslations: { ...s.pendingTranslations, [projectId]: language } })),
  removePendingTranslation: (projectId) =>
    change((s) => (has(s.pendingTranslations, projectId) ? { pendingTranslations: without(s.pendingTranslations, projectId) } : s)),
  setFailedTranslation: (projectId, record) =>
    change((s) => ({ failedTranslations: { ...s.failedTranslations, [projectId]: record } })),
  clearFailedTranslation: (projectId) =>
    change((s) => (has(s.failedTranslations, projectId) ? { failedTranslations: without(s.failedTranslations, projectId) } : s)),
  };
};

export const SUBTITLE_JOBS_STORE_NAME = "subtitle-jobs";

const subtitleJobs = createUserPersistedStore<SubtitleJobStore, SubtitleJobsPersisted>(SUBTITLE_JOBS_STORE_NAME, creator, {
  partialize: (s) => ({
    activeJobs: s.activeJobs,
    subtitleTrackMap: s.subtitleTrackMap,
    autoUpdateTranslationByProject: s.autoUpdateTranslationByProject,
    pendingTranslations: s.pendingTranslations,
    failedTranslations: s.failedTranslations,
  }),
});

/** The `subtitle-jobs` store: one for the application, holding the signed-in user's jobs. */
export const useSubtitleJobStore = subtitleJobs.store;

/** Resolves once the signed-in user's stored jobs were read or found unreadable. */
export function whenSubtitleJobsHydrated(): Promise<void> {
  return subtitleJobs.whenHydrated();
}

/** Resolves when every write of the store queued so far has been made. */
export function flushSubtitleJobWrites(): Promise<void> {
  return subtitleJobs.flushWrites();
}

/**
 * Follows the signed-in user: the store holds exactly that user's jobs, and none
 * while signed out. The application starts this where it composes its services.
 */
export function followSignedInUser(): () => void {
  const userIdOf = (state: ReturnType<typeof useAuthStore.getState>) => state.user?.id ?? null;
  void subtitleJobs.setUser(userIdOf(useAuthStore.getState()));
  return useAuthStore.subscribe((state) => {
    const userId = userIdOf(state);
    if (userId !== subtitleJobs.userId()) void subtitleJobs.setUser(userId);
  });
}
