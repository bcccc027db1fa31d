import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative } from "@/test/fakeNative";
import { useSubtitleJobStore, type ActiveJob } from "@/core/subtitleJobStore";
import type { JobStatusResponse } from "@/services/jobServiceClient";
import { SubtitleJobTracker } from "./SubtitleJobTracker";
import type { JobFeedHandlers } from "./realtimeJobFeed";

const JOB = { jobId: "job_1", projectId: "p1", mediaId: "m1" };
const ACTIVE: ActiveJob = {
  ...JOB,
  jobIdentityHash: "h",
  mediaFingerprint: "f",
  subtitleOptionsHash: "o",
  startedAt: "2026-01-01T00:00:00.000Z",
};

const status = (state: string): JobStatusResponse => ({
  state,
  retryCount: 0,
  maxRetryCount: 3,
  errorCode: null,
  completedAt: null,
});

/** A tracker over a scripted status call and a fake change feed. */
function setup(options: { random?: number } = {}) {
  const answers: (() => Promise<JobStatusResponse>)[] = [];
  const pollTimes: number[] = [];
  const feeds: { name: string; handlers: JobFeedHandlers; removed: boolean }[] = [];
  let fallback: () => Promise<JobStatusResponse> = async () => status("processing");
  const client = {
    getJobStatus: vi.fn(async () => {
      pollTimes.push(Date.now());
      return (answers.shift() ?? fallback)();
    }),
    getJobResult: vi.fn(async () => ({ ok: true })),
  };
  const tracker = new SubtitleJobTracker({
    client,
    random: () => options.random ?? 0.5,
    feed: (jobId, handlers) => {
      const feed = { name: `subtitle-job-${jobId}`, handlers, removed: false };
      feeds.push(feed);
      return { remove: () => void (feed.removed = true) };
    },
  });
  const completed = vi.fn(async () => {});
  const timedOut = vi.fn(async () => {});
  tracker.setOnJobCompleted(completed);
  tracker.setOnJobTimedOut(timedOut);
  return {
    tracker,
    client,
    feeds,
    pollTimes,
    completed,
    timedOut,
    queue: (...fns: (() => Promise<JobStatusResponse>)[]) => answers.push(...fns),
    setFallback: (fn: () => Promise<JobStatusResponse>) => (fallback = fn),
  };
}

const gaps = (times: number[]) => times.slice(1).map((t, i) => t - times[i]!);

beforeEach(() => {
  installFakeNative();
  vi.useFakeTimers({ now: 1_000_000 });
  useSubtitleJobStore.setState({ activeJobs: [ACTIVE], trackedJobs: {}, completedResults: {} });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  useSubtitleJobStore.setState({ activeJobs: [], trackedJobs: {} });
});

describe("SubtitleJobTracker pacing", () => {
  it("subscribes one channel per job and ignores a second start", () => {
    const t = setup();
    t.tracker.startTracking(JOB);
    t.tracker.startTracking(JOB);
    expect(t.feeds.map((f) => f.name)).toEqual(["subtitle-job-job_1"]);
    expect(t.tracker.isTracking("job_1")).toBe(true);
    t.tracker.stopTracking("job_1");
    expect(t.feeds[0]!.removed).toBe(true);
    expect(t.tracker.isTracking("job_1")).toBe(false);
  });

  it("without realtime backs off from 800 ms towards 15 s", async () => {
    const t = setup({ random: 0.5 });
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(80_000);
    // u = 0.5 gives the base delay: 800, 1600, 3200, 6400, 12800, then 15000.
    expect(gaps([1_000_000, ...t.pollTimes]).slice(0, 7)).toEqual([800, 1600, 3200, 6400, 12800, 15000, 15000]);
  });

  it("polls every 3 s once subscribed and at once on a change event, and falls back on a channel error", async () => {
    const t = setup({ random: 0.5 });
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(800 + 1600);
    expect(t.pollTimes).toHaveLength(2);
    t.feeds[0]!.handlers.onStatus("SUBSCRIBED");
    await vi.advanceTimersByTimeAsync(9000);
    expect(gaps(t.pollTimes).slice(1)).toEqual([3000, 3000, 3000]);
    const before = t.pollTimes.length;
    t.feeds[0]!.handlers.onChange();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pollTimes).toHaveLength(before + 1);
    // The next poll is 3 s after the one the event made.
    await vi.advanceTimersByTimeAsync(2999);
    expect(t.pollTimes).toHaveLength(before + 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.pollTimes).toHaveLength(before + 2);

    t.feeds[0]!.handlers.onStatus("CHANNEL_ERROR");
    await vi.advanceTimersByTimeAsync(3000); // the pending poll stays
    const at = t.pollTimes.length;
    // Then the fallback delays, from the first attempt after that poll.
    await vi.advanceTimersByTimeAsync(1600 + 3200);
    expect(gaps(t.pollTimes.slice(at - 1))).toEqual([1600, 3200]);
  });

  it("a change event while a poll is in flight does not start another", async () => {
    const t = setup();
    let release!: (s: JobStatusResponse) => void;
    t.queue(() => new Promise((r) => (release = r)));
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(800);
    t.feeds[0]!.handlers.onChange();
    t.feeds[0]!.handlers.onChange();
    expect(t.client.getJobStatus).toHaveBeenCalledTimes(1);
    release(status("processing"));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.client.getJobStatus).toHaveBeenCalledTimes(1);
  });

  it("status reports after the session stopped change nothing", async () => {
    const t = setup();
    t.tracker.startTracking(JOB);
    t.tracker.stopAll();
    t.feeds[0]!.handlers.onStatus("SUBSCRIBED");
    t.feeds[0]!.handlers.onChange();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.client.getJobStatus).not.toHaveBeenCalled();
  });
});

describe("SubtitleJobTracker endings", () => {
  it("nine failures then a success reset the count; the tenth failure in a row stops and keeps the job", async () => {
    const t = setup();
    const fail = () => Promise.reject(new Error("503"));
    t.queue(...Array(9).fill(fail), async () => status("processing"), ...Array(9).fill(fail));
    t.setFallback(fail);
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    // 9 + 1 + 10 calls: the count started again after the success.
    expect(t.client.getJobStatus).toHaveBeenCalledTimes(20);
    expect(t.tracker.isTracking("job_1")).toBe(false);
    expect(t.timedOut).toHaveBeenCalledWith("job_1", "p1", "m1");
    const store = useSubtitleJobStore.getState();
    expect(store.activeJobs.map((j) => j.jobId)).toEqual(["job_1"]);
    expect(store.trackedJobs.job_1).toMatchObject({ state: "failed_terminal", errorCode: "INTERNAL_ERROR", maxRetryCount: 0 });
    expect(console.warn).toHaveBeenCalledWith("[job-poller]", "Job job_1 hit 10 consecutive errors, stopping");
  });

  it("stops after 24 hours of tracking, counted from the session's start", async () => {
    const t = setup();
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(24 * 3600_000 + 30_000);
    expect(t.tracker.isTracking("job_1")).toBe(false);
    expect(t.timedOut).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("[job-poller]", expect.stringMatching(/^Job job_1 exceeded max polling age \(14\d\dmin\), stopping$/));
    expect(useSubtitleJobStore.getState().activeJobs).toHaveLength(1);
    // A new session (a resume) gets another 24 hours.
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(23 * 3600_000);
    expect(t.tracker.isTracking("job_1")).toBe(true);
  });

  it("on completion fetches the result, runs the callback and forgets the job", async () => {
    const t = setup();
    t.queue(async () => status("processing"), async () => status("completed"));
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.completed).toHaveBeenCalledWith("job_1", "p1", "m1");
    const store = useSubtitleJobStore.getState();
    expect(store.completedResults.job_1).toEqual({ ok: true });
    expect(store.activeJobs).toEqual([]);
    expect(store.trackedJobs.job_1?.state).toBe("completed");
    expect(t.tracker.isTracking("job_1")).toBe(false);
  });

  it("keeps the job with applyFailed when the completion callback fails", async () => {
    const t = setup();
    t.completed.mockRejectedValueOnce(new Error("disk full"));
    t.queue(async () => status("completed"));
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(1000);
    const store = useSubtitleJobStore.getState();
    expect(store.activeJobs).toHaveLength(1);
    expect(store.trackedJobs.job_1).toMatchObject({ state: "completed", applyFailed: true });
    expect(t.tracker.isTracking("job_1")).toBe(false);
  });

  it("removes a job that failed for good without calling back", async () => {
    const t = setup();
    t.queue(async () => ({ ...status("failed_terminal"), errorCode: "BAD_AUDIO" }));
    t.tracker.startTracking(JOB);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.completed).not.toHaveBeenCalled();
    expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
    expect(useSubtitleJobStore.getState().trackedJobs.job_1?.errorCode).toBe("BAD_AUDIO");
  });
});
