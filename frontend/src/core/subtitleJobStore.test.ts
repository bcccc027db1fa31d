import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { User } from "@supabase/supabase-js";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";

type Modules = {
  jobs: typeof import("./subtitleJobStore");
  auth: typeof import("@/stores/authStore");
  record: typeof import("./projectRecord");
};

const KEY = (user: string) => `tessaline:subtitle-jobs:${user}`;

/** Preferences held in the test, with optional slow reads and held writes. */
function preferences(fake: FakeNative, initial: Record<string, string> = {}) {
  const prefs = new Map(Object.entries(initial));
  const writes: { key: string; value: string }[] = [];
  const control = { readDelayMs: 0, holdWrites: false };
  let held: (() => void)[] = [];
  fake.answer("get_preference", async ({ key }) => {
    if (control.readDelayMs) await new Promise((r) => setTimeout(r, control.readDelayMs));
    return prefs.get(key as string) ?? null;
  });
  fake.answer("set_preference", async ({ key, value }) => {
    if (control.holdWrites) await new Promise<void>((r) => held.push(r));
    prefs.set(key as string, value as string);
    writes.push({ key: key as string, value: value as string });
    return null;
  });
  return {
    prefs,
    writes,
    control,
    stored: (key: string) => JSON.parse(prefs.get(key) ?? "null"),
    releaseWrites: () => {
      const h = held;
      held = [];
      h.forEach((r) => r());
    },
  };
}

async function load(): Promise<Modules> {
  vi.resetModules();
  const jobs = await import("./subtitleJobStore");
  const auth = await import("@/stores/authStore");
  const record = await import("./projectRecord");
  jobs.followSignedInUser();
  return { jobs, auth, record };
}

const signIn = (m: Modules, id: string | null) =>
  m.auth.useAuthStore.getState().setUser(id === null ? null : ({ id } as User));

const settle = () => new Promise((r) => setTimeout(r, 0));

const mapping = (trackId: string, mediaId = "m1", extra = {}) => ({
  trackId, jobId: "j1", mediaId, projectId: "p1", mediaFingerprint: "f", sourceLanguage: "en", ...extra,
});

const activeJob = (jobId: string, projectId = "p1") => ({
  jobId, jobIdentityHash: "h", mediaFingerprint: "f", subtitleOptionsHash: "o", projectId, mediaId: "m1",
  startedAt: "2026-01-01T00:00:00.000Z",
});

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("subtitle job store persistence", () => {
  it("keeps the defaults and logs when the stored value has another version", async () => {
    preferences(fake, {
      [KEY("A")]: JSON.stringify({ state: { activeJobs: [activeJob("j9")] }, version: 1 }),
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const m = await load();
    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    expect(m.jobs.useSubtitleJobStore.getState().activeJobs).toEqual([]);
    expect(error).toHaveBeenCalledWith(
      "State loaded from storage couldn't be migrated since no migrate function was provided",
    );
  });

  it("merges the stored fields over the defaults and writes the five fields whole after a change", async () => {
    const backend = preferences(fake, {
      [KEY("A")]: JSON.stringify({ state: { pendingTranslations: { p1: "fr" } }, version: 0 }),
    });
    const m = await load();
    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    const store = m.jobs.useSubtitleJobStore;
    expect(store.getState()).toMatchObject({ pendingTranslations: { p1: "fr" }, activeJobs: [], subtitleTrackMap: {} });

    store.getState().setTrackedJob("j1", {
      jobId: "j1", projectId: "p1", mediaId: "m1", state: "running", retryCount: 0, maxRetryCount: 3, realtimeConnected: true,
    });
    store.getState().addActiveJob(activeJob("j1"));
    await settle();
    expect(backend.prefs.get(KEY("A"))).toBe(
      JSON.stringify({
        state: {
          activeJobs: [activeJob("j1")],
          subtitleTrackMap: {},
          autoUpdateTranslationByProject: {},
          pendingTranslations: { p1: "fr" },
          failedTranslations: {},
        },
        version: 0,
      }),
    );
  });

  it("loses no stored mapping when the store changes before a slow read answers", async () => {
    const backend = preferences(fake, {
      [KEY("A")]: JSON.stringify({ state: { subtitleTrackMap: { "p1:m1": mapping("t1") } }, version: 0 }),
    });
    backend.control.readDelayMs = 30;
    const m = await load();
    signIn(m, "A");
    const store = m.jobs.useSubtitleJobStore;
    store.getState().setAutoUpdateTranslation("p1", true);
    await settle();
    expect(backend.writes).toEqual([]);
    await m.jobs.whenSubtitleJobsHydrated();
    await settle();
    expect(store.getState().getSubtitleTrackMapping("p1:m1")).toEqual(mapping("t1"));
    expect(backend.stored(KEY("A")).state.subtitleTrackMap).toEqual({ "p1:m1": mapping("t1") });
  });

  it("shows user B nothing of user A's, and gives A its jobs back", async () => {
    const backend = preferences(fake, {
      [KEY("A")]: JSON.stringify({
        state: { activeJobs: [activeJob("jA")], subtitleTrackMap: { "p1:m1": mapping("tA") } },
        version: 0,
      }),
    });
    const m = await load();
    const store = m.jobs.useSubtitleJobStore;
    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    store.getState().addPendingProject("p1");
    store.getState().setCachedArtifact("jA", { cues: 1 });
    expect(store.getState().activeJobs).toHaveLength(1);

    signIn(m, "B");
    // Nothing of A's, not even in memory, before B's value has been read.
    expect(store.getState()).toMatchObject({
      activeJobs: [], subtitleTrackMap: {}, pendingProjectIds: [], cachedArtifacts: {},
    });
    await m.jobs.whenSubtitleJobsHydrated();
    expect(store.getState().activeJobs).toEqual([]);
    store.getState().addActiveJob(activeJob("jB", "p2"));
    await settle();

    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    expect(store.getState().activeJobs.map((j) => j.jobId)).toEqual(["jA"]);
    expect(store.getState().getSubtitleTrackMapping("p1:m1")).toEqual(mapping("tA"));
    expect(store.getState().pendingProjectIds).toEqual([]);
    expect(backend.stored(KEY("B")).state.activeJobs.map((j: { jobId: string }) => j.jobId)).toEqual(["jB"]);
    expect(backend.writes.filter((w) => w.key === KEY("B")).every((w) => !w.value.includes("jA"))).toBe(true);
  });

  it("finishes the previous user's pending writes under that user's key", async () => {
    const backend = preferences(fake);
    const m = await load();
    const store = m.jobs.useSubtitleJobStore;
    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    backend.control.holdWrites = true;
    store.getState().addActiveJob(activeJob("j1"));
    await settle();
    store.getState().addActiveJob(activeJob("j2")); // queued behind the held write
    signIn(m, "B");
    await m.jobs.whenSubtitleJobsHydrated();
    store.getState().setPendingTranslation("pB", "de");
    backend.control.holdWrites = false;
    backend.releaseWrites();
    await m.jobs.flushSubtitleJobWrites();
    expect(backend.stored(KEY("A")).state.activeJobs.map((j: { jobId: string }) => j.jobId)).toEqual(["j1", "j2"]);
    expect(backend.stored(KEY("B")).state).toMatchObject({ activeJobs: [], pendingTranslations: { pB: "de" } });
  });

  it("writes nothing while signed out or when the stored value cannot be read", async () => {
    const backend = preferences(fake);
    const m = await load();
    const store = m.jobs.useSubtitleJobStore;
    await m.jobs.whenSubtitleJobsHydrated();
    store.getState().addActiveJob(activeJob("j1"));
    await settle();
    expect(fake.callsOf("get_preference")).toEqual([]);

    fake.fail("get_preference", "Failed to acquire preferences lock");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    signIn(m, "A");
    expect(store.getState().activeJobs).toEqual([]);
    await m.jobs.whenSubtitleJobsHydrated();
    store.getState().addActiveJob(activeJob("j2"));
    signIn(m, null);
    expect(store.getState().activeJobs).toEqual([]);
    store.getState().addActiveJob(activeJob("j3"));
    await settle();
    expect(backend.writes).toEqual([]);
    expect(error).toHaveBeenCalled();
  });

  it("lets the project loader find a version 3 track's media once the jobs were read", async () => {
    const backend = preferences(fake, {
      [KEY("A")]: JSON.stringify({ state: { subtitleTrackMap: { "p1:m1": mapping("tx") } }, version: 0 }),
    });
    backend.control.readDelayMs = 20;
    const m = await load();
    signIn(m, "A");
    const project = await m.record.readStoredProject({
      metadata: { id: "p1", name: "P" },
      tracks: [{ id: "tx", type: "text", elements: [{ id: "c", type: "text", startTime: 0, duration: 1, clauseGroupId: "g" }] }],
      version: 3,
    });
    expect(Object.keys(project.clauseGroups)).toEqual(["m1"]);
  });
});

describe("subtitle job store operations", () => {
  it.each([
    ["adding a listed job", (s: any) => s.addActiveJob({ ...activeJob("j1"), projectId: "other" })],
    ["removing an unknown job", (s: any) => s.removeActiveJob("nope")],
    ["removing an unknown mapping", (s: any) => s.removeSubtitleTrackMapping("nope")],
    ["adding a pending project twice", (s: any) => s.addPendingProject("p1")],
    ["marking an in-flight group again", (s: any) => s.setAutoTranslateGroupInflight("t", "g", true)],
    ["clearing an unknown failure", (s: any) => s.clearFailedTranslation("nope")],
  ])("%s changes nothing", async (_name, op) => {
    const backend = preferences(fake);
    const m = await load();
    const store = m.jobs.useSubtitleJobStore;
    signIn(m, "A");
    await m.jobs.whenSubtitleJobsHydrated();
    const s = store.getState();
    s.addActiveJob(activeJob("j1"));
    s.addPendingProject("p1");
    s.setAutoTranslateGroupInflight("t", "g", true);
    await settle();
    const before = store.getState();
    const writes = backend.writes.length;
    const listener = vi.fn();
    store.subscribe(listener);
    op(store.getState());
    await settle();
    expect(store.getState()).toBe(before);
    expect(listener).not.toHaveBeenCalled();
    expect(backend.writes.length).toBe(writes);
  });

  it("answers the read functions over the mappings", async () => {
    preferences(fake);
    const m = await load();
    const s = () => m.jobs.useSubtitleJobStore.getState();
    s().setSubtitleTrackMapping("p1:m1", mapping("t1", "m1", { translationTrackId: "tr1" }));
    s().setSubtitleTrackMapping("p1:m2", mapping("t1", "m2"));
    s().setSubtitleTrackMapping("p2:m3", { ...mapping("t3", "m3", { translationTrackId: "tr3" }), projectId: "p2" });
    expect(s().getSubtitleTrackIdsForProject("p1")).toEqual(["t1"]);
    expect(s().getTranslationTrackIdsForProject("p1")).toEqual(new Set(["tr1"]));
    expect(s().getTranslationTrackIdBySourceTrackId("p2")).toEqual(new Map([["t3", "tr3"]]));
    expect(s().getAutoUpdateTranslation("p1")).toBe(false);
    s().setAutoUpdateTranslation("p1", true);
    expect(s().getAutoUpdateTranslation("p1")).toBe(true);
    s().setAutoTranslateGroupInflight("t1", "g", true);
    s().setAutoTranslateGroupInflight("t1", "g", false);
    expect(s().inflightAutoTranslateGroups).toEqual([]);
    s().addActiveJob(activeJob("a", "p1"));
    s().addActiveJob(activeJob("b", "p2"));
    expect(s().getActiveJobsForProject("p2").map((j) => j.jobId)).toEqual(["b"]);
  });
});
