// Follows running transcription jobs until they end: one session per job, woken
// by the hosted backend's change feed and by polls (every 3 s while the feed is
// connected, backing off from 800 ms to about 15 s while it is not).
import { useSubtitleJobStore, type TrackedJob } from "@/core/subtitleJobStore";
import { jobPollerLog } from "@/lib/logger";
import { fallbackPollDelay } from "./jobPolling";
import { isTerminalJobState, jobServiceClient, type JobServiceClient } from "@/services/jobServiceClient";
import { subscribeJobFeed, type JobFeed } from "./realtimeJobFeed";

export const SAFETY_INTERVAL_MS = 3000;
export const MAX_AGE_MS = 86_400_000;
export const MAX_CONSECUTIVE_ERRORS = 10;

export interface TrackableJob {
  jobId: string;
  projectId: string;
  mediaId: string;
}

export type JobCallback = (jobId: string, projectId: string, mediaId: string) => Promise<void> | void;

interface TrackingSession {
  jobId: string;
  projectId: string;
  mediaId: string;
  pollTimerId: ReturnType<typeof setTimeout> | null;
  channel: { remove(): void } | null;
  realtimeConnected: boolean;
  fetchInFlight: boolean;
  backoffAttempt: number;
  consecutiveErrors: number;
  startedAt: number;
  stopped: boolean;
}

export interface SubtitleJobTrackerDeps {
  client?: Pick<JobServiceClient, "getJobStatus" | "getJobResult">;
  feed?: JobFeed;
  random?: () => number;
}

export class SubtitleJobTracker {
  private readonly sessions = new Map<string, TrackingSession>();
  private onCompleted: JobCallback | null = null;
  private onTimedOut: JobCallback | null = null;
  private readonly client: Pick<JobServiceClient, "getJobStatus" | "getJobResult">;
  private readonly feed: JobFeed;
  private readonly random: () => number;

  constructor(deps: SubtitleJobTrackerDeps = {}) {
    this.client = deps.client ?? jobServiceClient;
    this.feed = deps.feed ?? subscribeJobFeed;
    this.random = deps.random ?? Math.random;
  }

  setOnJobCompleted(callback: JobCallback | null): void {
    this.onCompleted = callback;
  }

  setOnJobTimedOut(callback: JobCallback | null): void {
    this.onTimedOut = callback;
  }

  isTracking(jobId: string): boolean {
    return this.sessions.has(jobId);
  }

  startTracking(job: TrackableJob): void {
    if (this.sessions.has(job.jobId)) return;
    const session: TrackingSession = {
      jobId: job.jobId,
      projectId: job.projectId,
      mediaId: job.mediaId,
      pollTimerId: null,
      channel: null,
      realtimeConnected: false,
      fetchInFlight: false,
      backoffAttempt: 0,
      consecutiveErrors: 0,
      startedAt: Date.now(),
      stopped: false,
    };
    this.sessions.set(job.jobId, session);
    this.subscribeRealtime(session);
    if (!session.stopped) this.schedulePoll(session);
  }

  stopTracking(jobId: string): void {
    const session = this.sessions.get(jobId);
    if (session) this.teardownSession(session);
  }

  stopAll(): void {
    for (const session of [...this.sessions.values()]) this.teardownSession(session);
  }

  private subscribeRealtime(session: TrackingSession): void {
    try {
      session.channel = this.feed(session.jobId, {
        onStatus: (status) => this.handleChannelStatus(session, status),
        onChange: () => this.handleRealtimeEvent(session),
      });
    } catch (error) {
      jobPollerLog.warn(`Realtime subscription failed for job ${session.jobId}:`, error);
      session.channel = null;
    }
  }

  private handleChannelStatus(session: TrackingSession, status: string): void {
    if (session.stopped) return;
    if (status === "SUBSCRIBED") {
      session.realtimeConnected = true;
      session.backoffAttempt = 0;
      this.rescheduleWithSafetyInterval(session);
    } else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") {
      session.realtimeConnected = false;
    }
  }

  private handleRealtimeEvent(session: TrackingSession): void {
    if (session.stopped || session.fetchInFlight) return;
    this.clearTimer(session);
    void this.executePoll(session);
  }

  private clearTimer(session: TrackingSession): void {
    if (session.pollTimerId !== null) clearTimeout(session.pollTimerId);
    session.pollTimerId = null;
  }

  private schedulePoll(session: TrackingSession): void {
    this.clearTimer(session);
    if (session.stopped) return;
    const delay = session.realtimeConnected ? SAFETY_INTERVAL_MS : fallbackPollDelay(session.backoffAttempt, this.random);
    session.pollTimerId = setTimeout(() => {
      session.pollTimerId = null;
      void this.executePoll(session);
    }, delay);
  }

  private rescheduleWithSafetyInterval(session: TrackingSession): void {
    this.clearTimer(session);
    if (session.stopped) return;
    session.pollTimerId = setTimeout(() => {
      session.pollTimerId = null;
      void this.executePoll(session);
    }, SAFETY_INTERVAL_MS);
  }

  private record(session: TrackingSession, fields: Omit<TrackedJob, "jobId" | "projectId" | "mediaId">): void {
    useSubtitleJobStore.getState().setTrackedJob(session.jobId, {
      jobId: session.jobId,
      projectId: session.projectId,
      mediaId: session.mediaId,
      ...fields,
    });
  }

  /** Ends tracking of a job that ran too long or failed too often; its `ActiveJob` stays for the next resume. */
  private async giveUp(session: TrackingSession): Promise<void> {
    this.record(session, {
      state: "failed_terminal",
      retryCount: 0,
      maxRetryCount: 0,
      errorCode: "INTERNAL_ERROR",
      completedAt: null,
      realtimeConnected: false,
    });
    try {
      await this.onTimedOut?.(session.jobId, session.projectId, session.mediaId);
    } catch (error) {
      jobPollerLog.error(`Timeout callback failed for job ${session.jobId}:`, error);
    }
    this.teardownSession(session);
  }

  private async executePoll(session: TrackingSession): Promise<void> {
    if (session.stopped || session.fetchInFlight) return;
    const age = Date.now() - session.startedAt;
    if (age > MAX_AGE_MS) {
      jobPollerLog.warn(`Job ${session.jobId} exceeded max polling age (${Math.round(age / 60000)}min), stopping`);
      await this.giveUp(session);
      return;
    }
    session.fetchInFlight = true;
    try {
      const status = await this.client.getJobStatus(session.jobId);
      if (session.stopped) return;
      session.consecutiveErrors = 0;
      this.record(session, {
        state: status.state,
        retryCount: status.retryCount,
        maxRetryCount: status.maxRetryCount,
        errorCode: status.errorCode,
        completedAt: status.completedAt,
        realtimeConnected: session.realtimeConnected,
      });
      if (isTerminalJobState(status.state)) {
        await this.finish(session, status.state);
        return;
      }
      if (!session.realtimeConnected) session.backoffAttempt += 1;
    } catch (error) {
      if (session.stopped) return;
      session.consecutiveErrors += 1;
      jobPollerLog.warn(`Poll failed for job ${session.jobId} (attempt ${session.consecutiveErrors}):`, error);
      if (session.consecutiveErrors >= MAX_CONSECUTIVE_ERRORS) {
        jobPollerLog.warn(`Job ${session.jobId} hit ${session.consecutiveErrors} consecutive errors, stopping`);
        session.fetchInFlight = false;
        await this.giveUp(session);
        return;
      }
      if (!session.realtimeConnected) session.backoffAttempt += 1;
    } finally {
      session.fetchInFlight = false;
    }
    if (!session.stopped) this.schedulePoll(session);
  }

  private async finish(session: TrackingSession, state: string): Promise<void> {
    const store = useSubtitleJobStore.getState;
    if (state === "completed") {
      try {
        store().setCompletedResult(session.jobId, await this.client.getJobResult(session.jobId));
      } catch {
        // The result is informational; the words are fetched when applying.
      }
      if (session.stopped) return;
      let failed = false;
      try {
        await this.onCompleted?.(session.jobId, session.projectId, session.mediaId);
      } catch (error) {
        failed = true;
        jobPollerLog.error(`Completion callback failed for job ${session.jobId}:`, error);
      }
      if (failed) {
        const tracked = store().trackedJobs[session.jobId];
        if (tracked) store().setTrackedJob(session.jobId, { ...tracked, applyFailed: true });
      } else {
        store().removeActiveJob(session.jobId);
      }
    } else {
      store().removeActiveJob(session.jobId);
    }
    this.teardownSession(session);
  }

  private teardownSession(session: TrackingSession): void {
    session.stopped = true;
    this.clearTimer(session);
    try {
      session.channel?.remove();
    } catch {
      // A channel that cannot be removed is gone with the session anyway.
    }
    session.channel = null;
    if (this.sessions.get(session.jobId) === session) this.sessions.delete(session.jobId);
  }
}
