import type { Session } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { openEditor, stopEditors } from "@/test/testEditor";
import { serializeProject, type TextTrack } from "@/core/projectRecord";
import { useSubtitleJobStore, type ActiveJob } from "@/core/subtitleJobStore";
import { useAuthStore } from "@/stores/authStore";
import type { EditorCore } from "@/core/EditorCore";
import type { SubtitleBlockOutput } from "@/native/types";
import { createJobServiceClient, INVALID_JOB_ID_MESSAGE } from "@/services/jobServiceClient";
import { SubtitleJobTracker } from "./SubtitleJobTracker";
import { SubtitlePipelineService, type SubtitleGenerationProgress } from "./SubtitlePipelineService";

const FINGERPRINT = "a".repeat(64);

const BLOCKS: SubtitleBlockOutput[] = [
  { lines: ["Hello there"], startTime: 0.5, endTime: 1.5, sentenceIndex: 0, clauseGroupIndex: 0, clauseGroupId: "g0" },
  { lines: ["general", "Kenobi"], startTime: 1.5, endTime: 2.5, sentenceIndex: 0, clauseGroupIndex: 0, clauseGroupId: "g0" },
  { lines: ["Bye."], startTime: 3, endTime: 3.4, sentenceIndex: 1, clauseGroupIndex: 1, clauseGroupId: "g1" },
];

const WORDS = {
  version: 1,
  jobId: "job_1",
  provider: "p",
  sourceLanguage: "auto",
  createdAt: "2026-01-01T00:00:00Z",
  tokens: [{ token: "Hello", type: "word", start: 0.5, end: 0.9 }],
};

interface JobScript {
  create?: Record<string, unknown>;
  status?: string;
  artifact?: Record<string, unknown>;
}

/** Answers the job service's calls through the fake proxy; every request is logged. */
function jobService(fake: FakeNative, script: JobScript = {}) {
  const requests: string[] = [];
  fake.answer("backend_json_request", ({ method, path }) => {
    requests.push(`${method} ${path}`);
    if (path === "/subtitles/jobs") return { jobId: "job_1", jobIdentityHash: "ih", existing: false, state: "queued", ...script.create };
    if (/\/result\/download$/.test(path as string))
      return script.artifact ?? { wordTimingRef: "job_1/words.json", mediaFingerprint: FINGERPRINT, detectedLanguage: "en" };
    if (/\/result$/.test(path as string)) return { any: "thing" };
    if (/\/words$/.test(path as string)) return WORDS;
    if (/\/upload-manifest$/.test(path as string)) return { ok: true };
    return { state: script.status ?? "processing", retryCount: 0, maxRetryCount: 3, errorCode: null, completedAt: null };
  });
  let inFlight = 0;
  let maxInFlight = 0;
  fake.answer("post_backend_form_data", async ({ path }) => {
    requests.push(`POST ${path}`);
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    await new Promise((r) => setTimeout(r, 5));
    inFlight--;
    return null;
  });
  return { requests, maxInFlight: () => maxInFlight };
}

function prepareAudio(fake: FakeNative, durationMs: number, chunks: number | "fail" = 0) {
  fake.answer("compute_media_fingerprint", { fingerprint: FINGERPRINT });
  fake.answer("preprocess_subtitle_audio", {
    audioFilePath: "/tmp/a.wav",
    audioDurationMs: durationMs,
    audioSha256: "b".repeat(64),
    audioSizeBytes: 100,
  });
  if (chunks === "fail") fake.fail("vad_chunk_audio", "no speech model");
  else
    fake.answer("vad_chunk_audio", {
      chunks: Array.from({ length: chunks }, (_, index) => ({
        index,
        filePath: `/tmp/c${index}.wav`,
        sha256: "c".repeat(64),
        durationMs: 1000,
        startOffsetMs: index * 2000,
        sizeBytes: 10,
      })),
      totalSpeechDurationMs: chunks * 1000,
      totalSilenceRemovedMs: 0,
      originalDurationMs: durationMs,
    });
}

function service(editor: EditorCore | null = null) {
  const sound = vi.fn(async () => {});
  const client = createJobServiceClient({ baseUrl: () => "http://127.0.0.1:1" });
  const svc = new SubtitlePipelineService({
    client,
    tracker: new SubtitleJobTracker({ client, feed: () => ({ remove() {} }) }),
    editor: () => editor,
    playSound: sound,
  });
  const translation = vi.fn(async () => {});
  svc.setPendingTranslationRunner(translation);
  return { svc, sound, translation };
}

const REQUEST = { projectId: "p1", mediaId: "m1", filePath: "/media/talk.mp4", sourceLanguage: "en", mediaFilename: "talk.mp4" };

beforeEach(() => {
  useAuthStore.getState().setSession({ access_token: "tok" } as Session);
  useSubtitleJobStore.setState({
    activeJobs: [],
    trackedJobs: {},
    subtitleTrackMap: {},
    cachedArtifacts: {},
    cachedWordArtifacts: {},
    completedResults: {},
  });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  stopEditors();
  vi.restoreAllMocks();
});

describe("startSubtitleGeneration", () => {
  it.each([
    { durationMs: 29_999, chunks: 4, chunked: false },
    { durationMs: 30_000, chunks: 4, chunked: true },
    { durationMs: 60_000, chunks: 0, chunked: false },
    { durationMs: 60_000, chunks: "fail" as const, chunked: false },
  ])("audio of $durationMs ms with chunks $chunks uploads chunked: $chunked", async ({ durationMs, chunks, chunked }) => {
    const fake = installFakeNative();
    prepareAudio(fake, durationMs, chunks);
    const log = jobService(fake);
    const { svc } = service();
    const progress: SubtitleGenerationProgress[] = [];
    await svc.startSubtitleGeneration(REQUEST, (p) => progress.push(p));
    svc.stopAll();

    expect(fake.callsOf("vad_chunk_audio")).toHaveLength(durationMs >= 30_000 ? 1 : 0);
    const uploads = log.requests.filter((r) => r !== "POST /subtitles/jobs");
    if (chunked) {
      expect(uploads).toEqual([
        "POST /subtitles/jobs/job_1/upload-manifest",
        ...[0, 1, 2, 3].map((i) => `POST /subtitles/jobs/job_1/chunks/${i}`),
      ]);
      expect(log.maxInFlight()).toBe(3);
      expect(progress.filter((p) => p.message.startsWith("Uploading chunk")).map((p) => p.message)).toEqual([
        "Uploading chunk 1 of 4...",
        "Uploading chunk 2 of 4...",
        "Uploading chunk 3 of 4...",
        "Uploading chunk 4 of 4...",
      ]);
    } else {
      expect(uploads).toEqual(["POST /subtitles/jobs/job_1/upload"]);
      const manifest = JSON.parse((fake.callsOf("post_backend_form_data")[0]!.args.payload as { fields: { manifest: string } }).fields.manifest);
      expect(manifest).toMatchObject({ chunkBundleKey: "job_1/chunks_bundle.bin", processedAudioDurationMs: durationMs });
      expect(manifest.chunks).toBeUndefined();
    }
    if (chunks === "fail")
      expect(console.warn).toHaveBeenCalledWith("VAD chunking failed, falling back to single-file upload:", "no speech model");
    expect(progress.map((p) => p.phase).filter((p, i, a) => a.indexOf(p) === i)).toEqual([
      "fingerprinting",
      "preprocessing",
      ...(durationMs >= 30_000 ? ["chunking"] : []),
      "creating",
      "uploading",
      "submitted",
      "polling",
    ]);
    expect(useSubtitleJobStore.getState().activeJobs).toMatchObject([
      { jobId: "job_1", jobIdentityHash: "ih", mediaFingerprint: FINGERPRINT, projectId: "p1", mediaId: "m1" },
    ]);
  });

  it.each([
    { name: "an existing finished job", create: { existing: true, state: "completed" }, uploads: 0 },
    { name: "an existing failed job", create: { existing: true, state: "failed_terminal" }, uploads: 0 },
    { name: "a new job already terminal", create: { existing: false, state: "failed_terminal" }, uploads: 1 },
  ])("$name records and tracks nothing", async ({ create, uploads }) => {
    const fake = installFakeNative();
    prepareAudio(fake, 10_000);
    jobService(fake, { create });
    fake.answer("load_project_record", null);
    const { svc } = service();
    const tracking = vi.spyOn(svc.tracker, "startTracking");
    await svc.startSubtitleGeneration(REQUEST);
    expect(fake.callsOf("post_backend_form_data")).toHaveLength(uploads);
    expect(tracking).not.toHaveBeenCalled();
    expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
  });

  it.each(["../x", "a/b", "x?y", "j".repeat(129)])("refuses the job id %j with nothing sent for it", async (jobId) => {
    const fake = installFakeNative();
    prepareAudio(fake, 10_000);
    const log = jobService(fake, { create: { jobId } });
    const { svc } = service();
    await expect(svc.startSubtitleGeneration(REQUEST)).rejects.toThrow(INVALID_JOB_ID_MESSAGE);
    expect(log.requests).toEqual(["POST /subtitles/jobs"]);
    expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
  });

  it("a failed upload ends the start with its error and records nothing", async () => {
    const fake = installFakeNative();
    prepareAudio(fake, 10_000);
    jobService(fake);
    fake.fail("post_backend_form_data", "");
    const { svc } = service();
    await expect(svc.startSubtitleGeneration(REQUEST)).rejects.toThrow("Upload failed");
    expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
  });

  it("applies an existing finished job to the new project, then runs its pending translation", async () => {
    const fake = installFakeNative();
    prepareAudio(fake, 10_000);
    jobService(fake, { create: { existing: true, state: "completed" } });
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    fake.answer("load_project_record", null);
    const { svc, translation } = service();
    await svc.startSubtitleGeneration(REQUEST);
    expect(fake.callsOf("load_project_record")).toHaveLength(1);
    expect(translation).toHaveBeenCalledWith("p1");
  });
});

const ACTIVE: ActiveJob = {
  jobId: "job_1",
  jobIdentityHash: "ih",
  mediaFingerprint: FINGERPRINT,
  subtitleOptionsHash: "o",
  projectId: "p1",
  mediaId: "m1",
  startedAt: "2026-01-01T00:00:00.000Z",
};

describe("applying a finished job", () => {
  it("puts the cues into the open project as one undo step; redo makes new cue ids", async () => {
    const { editor, fake } = await openEditor();
    jobService(fake);
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    fake.answer("save_project_record", null);
    const projectId = editor.project.getActive().metadata.id;
    const before = editor.timeline.getTracks();
    const { svc } = service(editor);
    await svc.applySubtitleResult("job_1", projectId, "m1");

    const tracks = editor.timeline.getTracks();
    const mainIndex = tracks.findIndex((t) => t.type === "video" && t.isMain);
    const subtitles = tracks[mainIndex - 1] as TextTrack;
    expect(subtitles.name).toBe("Subtitles");
    expect(subtitles.elements.map((e) => [e.name, e.content, e.startTime, e.duration, e.clauseGroupId])).toEqual([
      ["Subtitle 1", "Hello there", 0.5, 1, "g0"],
      ["Subtitle 2", "general\nKenobi", 1.5, 1, "g0"],
      ["Subtitle 3", "Bye.", 3, expect.closeTo(0.4, 9), "g1"],
    ]);
    expect(editor.project.getClauseGroupsForMedia("m1")).toEqual([
      { id: "g0", mediaId: "m1", envelope: { start: 0.5, end: 2.5 }, sentenceIndex: 0, revision: 0 },
      { id: "g1", mediaId: "m1", envelope: { start: 3, end: 3.4 }, sentenceIndex: 1, revision: 0 },
    ]);
    expect(useSubtitleJobStore.getState().subtitleTrackMap[`${projectId}:m1`]).toEqual({
      trackId: subtitles.id,
      jobId: "job_1",
      mediaId: "m1",
      projectId,
      mediaFingerprint: FINGERPRINT,
      sourceLanguage: "en",
    });
    expect(fake.callsOf("save_word_timing_artifact")[0]!.args).toMatchObject({ projectId, jobId: "job_1" });
    expect(fake.callsOf("save_project_record").length).toBeGreaterThan(0);

    const ids = subtitles.elements.map((e) => e.id);
    editor.command.undo();
    expect(editor.timeline.getTracks()).toEqual(before);
    expect(editor.project.getClauseGroupsForMedia("m1")).toEqual([]);
    editor.command.redo();
    const redone = editor.timeline.getTracks().find((t) => t.id === subtitles.id) as TextTrack;
    expect(redone.elements.map((e) => e.content)).toEqual(["Hello there", "general\nKenobi", "Bye."]);
    expect(redone.elements.some((e) => ids.includes(e.id))).toBe(false);
  });

  it("reuses the mapped text track and replaces its cues", async () => {
    const { editor, fake } = await openEditor();
    jobService(fake);
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    const projectId = editor.project.getActive().metadata.id;
    const { svc } = service(editor);
    await svc.applySubtitleResult("job_1", projectId, "m1");
    const count = editor.timeline.getTracks().length;
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS.slice(0, 1));
    await svc.applySubtitleResult("job_1", projectId, "m1");
    const tracks = editor.timeline.getTracks();
    expect(tracks).toHaveLength(count);
    expect(tracks.filter((t) => t.type === "text").map((t) => t.elements.length)).toEqual([1]);
  });

  it("writes a project that is not open: the record's track and clause groups, the media record 'ready'", async () => {
    const { editor, fake } = await openEditor();
    const stored = serializeProject({ project: { ...editor.project.getActive(), metadata: { ...editor.project.getActive().metadata, id: "other" } } });
    jobService(fake);
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    fake.answer("load_project_record", JSON.parse(JSON.stringify(stored)));
    fake.answer("load_media_metadata", { id: "m1", name: "talk.mp4", type: "video", sourcePath: "/media/talk.mp4", sourceStatus: "resolved", size: 1, lastModified: 1 });
    fake.answer("resolve_source_media", { sourcePath: "/media/talk.mp4", size: 1, lastModified: 1 });
    const openTracks = editor.timeline.getTracks();
    const { svc } = service(editor);
    await svc.applySubtitleResult("job_1", "other", "m1");

    const saved = fake.callsOf("save_project_record").at(-1)!.args as { projectId: string; project: Record<string, any> };
    expect(saved.projectId).toBe("other");
    const names = saved.project.tracks.map((t: { name: string }) => t.name);
    expect(names.indexOf("Subtitles")).toBe(names.indexOf("Main Track") - 1);
    expect(saved.project.clauseGroups.m1.map((g: { id: string }) => g.id)).toEqual(["g0", "g1"]);
    const media = fake.callsOf("save_media_metadata").at(-1)!.args.metadata as Record<string, unknown>;
    expect(media).toMatchObject({ subtitleStatus: "ready", subtitleJobId: "job_1", subtitleMediaFingerprint: FINGERPRINT });
    expect(editor.timeline.getTracks()).toEqual(openTracks);
    expect(fake.callsOf("load_all_project_records").length).toBeGreaterThan(1);
  });

  it("a result without word timings removes the job and still runs the translation and the sound", async () => {
    const fake = installFakeNative();
    jobService(fake, { status: "completed", artifact: { mediaFingerprint: FINGERPRINT } });
    useSubtitleJobStore.setState({ activeJobs: [ACTIVE] });
    vi.useFakeTimers();
    try {
      const { svc, sound, translation } = service();
      svc.tracker.startTracking(ACTIVE);
      await vi.advanceTimersByTimeAsync(1000);
      expect(fake.callsOf("build_subtitle_blocks_from_timed_tokens")).toHaveLength(0);
      expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
      expect(translation).toHaveBeenCalledWith("p1");
      expect(sound).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("resume keeps a completed job whose apply fails, and applies it on the next resume", async () => {
    const fake = installFakeNative();
    jobService(fake, { status: "completed" });
    fake.fail("build_subtitle_blocks_from_timed_tokens", "engine crashed");
    fake.answer("load_project_record", null);
    useSubtitleJobStore.setState({ activeJobs: [ACTIVE, { ...ACTIVE, jobId: "../evil" }] });
    const { svc, sound } = service();
    await svc.resumeActiveJobs();
    expect(useSubtitleJobStore.getState().activeJobs.map((j) => j.jobId)).toEqual(["job_1"]);

    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    await svc.resumeActiveJobs();
    expect(fake.callsOf("load_project_record")).toHaveLength(1);
    expect(useSubtitleJobStore.getState().activeJobs).toEqual([]);
    expect(sound).not.toHaveBeenCalled();
    svc.stopAll();
  });

  it("a second apply of the same job while the first runs returns at once", async () => {
    const fake = installFakeNative();
    jobService(fake);
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS, 20);
    fake.answer("load_project_record", null);
    const { svc } = service();
    await Promise.all([svc.applySubtitleResult("job_1", "p1", "m1"), svc.applySubtitleResult("job_1", "p1", "m1")]);
    expect(fake.callsOf("build_subtitle_blocks_from_timed_tokens")).toHaveLength(1);
  });
});

describe("relink and user change", () => {
  it("a changed fingerprint removes the subtitle and translation tracks and the mapping", async () => {
    const { editor, fake } = await openEditor();
    jobService(fake);
    fake.answer("build_subtitle_blocks_from_timed_tokens", BLOCKS);
    const projectId = editor.project.getActive().metadata.id;
    const { svc } = service(editor);
    svc.initialize();
    await svc.applySubtitleResult("job_1", projectId, "m1");
    const translationTrack = editor.timeline.addTrack({ type: "text" });
    const key = `${projectId}:m1`;
    const mapping = useSubtitleJobStore.getState().subtitleTrackMap[key]!;
    useSubtitleJobStore.getState().setSubtitleTrackMapping(key, { ...mapping, translationTrackId: translationTrack });
    const emit = (fingerprintChanged: boolean) =>
      (editor.media as unknown as { assetRelinkedCallbacks: Set<(i: unknown) => void> }).assetRelinkedCallbacks.forEach((cb) =>
        cb({ projectId, mediaId: "m1", fingerprintChanged }),
      );
    emit(false);
    expect(editor.timeline.getTracks().filter((t) => t.type === "text")).toHaveLength(2);
    emit(true);
    expect(editor.timeline.getTracks().filter((t) => t.type === "text")).toHaveLength(0);
    expect(useSubtitleJobStore.getState().subtitleTrackMap[key]).toBeUndefined();
    svc.stopAll();
    useSubtitleJobStore.getState().setSubtitleTrackMapping(key, mapping);
    emit(true);
    expect(useSubtitleJobStore.getState().subtitleTrackMap[key]).toBeDefined();
  });

  it("a change of user stops every session and clears the caches", async () => {
    installFakeNative();
    const { svc } = service();
    svc.initialize();
    svc.tracker.startTracking(ACTIVE);
    useSubtitleJobStore.getState().setCachedWordArtifact("job_1", WORDS);
    svc.resetForUserChange();
    expect(svc.tracker.isTracking("job_1")).toBe(false);
    expect(svc.isInitialized()).toBe(false);
    expect(useSubtitleJobStore.getState().cachedWordArtifacts).toEqual({});
  });
});
