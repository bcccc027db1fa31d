import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { appServices } from "@/app/composition";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import type { ProjectRecord } from "@/core/projectRecord";
import { createLocalFileReference } from "./mediaImport";
import {
  createProject,
  deleteProjects,
  ProjectCreationQueue,
  setProjectCreationServices,
  useProjectCreationStatusStore,
  type SubtitleGenerationStart,
} from "./projectCreation";

/** The native side over an in-memory store, with one probe answer per path. */
function nativeStore(probes: Record<string, unknown> = {}) {
  const fake = installFakeNative({ assetUrlPrefix: "asset://localhost" });
  const records = new Map<string, ProjectRecord>();
  const media = new Map<string, Record<string, unknown>>();
  fake.answer("save_project_record", (a) => {
    records.set(a.projectId as string, JSON.parse(JSON.stringify(a.project)));
    return null;
  });
  fake.answer("load_project_record", (a) => records.get(a.projectId as string) ?? null);
  fake.answer("load_all_project_records", () => [...records.values()]);
  fake.answer("delete_project_record", (a) => {
    records.delete(a.projectId as string);
    return null;
  });
  fake.answer("save_media_metadata", (a) => {
    media.set(`${a.projectId}/${a.mediaId}`, a.metadata as Record<string, unknown>);
    return null;
  });
  fake.answer("clear_media_metadata", (a) => {
    for (const k of [...media.keys()]) if (k.startsWith(`${a.projectId}/`)) media.delete(k);
    return null;
  });
  fake.answer("resolve_source_media", (a) => {
    const path = a.path as string;
    return { sourcePath: path.startsWith("/real/") ? path : `/real${path}`, size: 99, lastModified: 5 };
  });
  fake.answer("get_local_file_info", () => ({ size: 10, lastModified: 1234 }));
  fake.answer("render_frame", [255, 216, 255]);
  fake.answer("get_video_info", (a) => {
    const p = probes[a.filePath as string];
    if (p === undefined) throw "No video stream found";
    if (typeof p === "string") throw p;
    return p;
  });
  fake.answer("get_media_duration", 7);
  return { fake, records, media };
}

const v4k = { duration: 10, width: 3840, height: 2160, fps: 25, audioStreamCount: 1 };

let started: SubtitleGenerationStart[];
let ensured: string[];

beforeEach(() => {
  vi.useFakeTimers();
  started = [];
  ensured = [];
  useProjectCreationStatusStore.setState({ projectStatuses: {} });
  appServices();
  setProjectCreationServices({
    initializePipeline: () => {},
    startSubtitleGeneration: async (r) => {
      started.push(r);
    },
    ensureSubtitleMediaArtifacts: ({ mediaAsset }) => {
      ensured.push(mediaAsset.name);
    },
  });
});
afterEach(() => vi.useRealTimers());

const statusOf = (id: string) => useProjectCreationStatusStore.getState().getStatus(id);

async function create(fake: FakeNative, paths: string[], translationLanguage: string | null = null) {
  void fake;
  const queue = new ProjectCreationQueue();
  const files = await Promise.all(paths.map(createLocalFileReference));
  const first = await createProject({ files, sourceLanguage: "auto", translationLanguage, queue });
  return { queue, first };
}

function idsByName(records: Map<string, ProjectRecord>) {
  return Object.fromEntries([...records.values()].map((r) => [r.metadata.name, r.metadata.id]));
}

describe("createProject", () => {
  it("makes one record per file in order, all queued, with their pending translation, and runs nothing before 200 ms", async () => {
    const { fake, records } = nativeStore({ "/m/a.mp4": v4k, "/m/b.mp4": v4k, "/m/clip.final.mov": v4k });
    const { queue, first } = await create(fake, ["/m/a.mp4", "/m/b.mp4", "/m/clip.final.mov"], "fr");
    const ids = idsByName(records);
    expect(Object.keys(ids)).toEqual(["a", "b", "clip.final"]);
    expect(first).toBe(ids.a);
    expect(queue.queue.map((j) => j.projectId)).toEqual([ids.a, ids.b, ids["clip.final"]]);
    for (const id of Object.values(ids)) {
      expect(statusOf(id!)).toBe("queued");
      expect(useSubtitleJobStore.getState().pendingTranslations[id!]).toBe("fr");
    }
    await vi.advanceTimersByTimeAsync(199);
    expect(queue.activeWorkers).toBe(0);
    expect(fake.callsOf("get_video_info")).toHaveLength(0);
  });

  it("no files: a notification and no record", async () => {
    const { records } = nativeStore();
    const error = vi.spyOn(toast, "error");
    expect(await createProject({ files: [], sourceLanguage: "auto", translationLanguage: null })).toBeNull();
    expect(error).toHaveBeenCalledWith("Please select at least one file");
    expect(records.size).toBe(0);
  });

  it("a failed save: 'Failed to create project' with the message, records saved before kept", async () => {
    const { fake, records } = nativeStore();
    let n = 0;
    fake.answer("save_project_record", (a) => {
      if (++n === 2) throw "disk full";
      records.set(a.projectId as string, a.project as ProjectRecord);
      return null;
    });
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const files = await Promise.all(["/m/a.mp4", "/m/b.mp4"].map(createLocalFileReference));
    expect(await createProject({ files, sourceLanguage: "en", translationLanguage: null, queue: new ProjectCreationQueue() })).toBeNull();
    expect(error).toHaveBeenCalledWith("Failed to create project", { description: "disk full" });
    expect(records.size).toBe(1);
  });
});

describe("the creation queue", () => {
  it("runs at most two jobs at a time in queue order; a failing job frees its slot", async () => {
    const { fake, records } = nativeStore({ "/m/1.mp4": "boom", "/m/2.mp4": v4k, "/m/3.mp4": v4k, "/m/4.mp4": v4k });
    fake.answer("get_video_info", (a) => {
      if (a.filePath === "/m/1.mp4") return Promise.reject("boom");
      return new Promise((r) => setTimeout(() => r(v4k), 1000));
    }, 0);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { queue } = await create(fake, ["/m/1.mp4", "/m/2.mp4", "/m/3.mp4", "/m/4.mp4"]);
    const ids = idsByName(records);
    await vi.advanceTimersByTimeAsync(200);
    // 1 failed at once, so 3 took its slot; 4 waits.
    expect(fake.callsOf("get_video_info").map((c) => c.args.filePath)).toEqual(["/m/1.mp4", "/m/2.mp4", "/m/3.mp4"]);
    expect(queue.activeWorkers).toBe(2);
    expect(statusOf(ids["1"]!)).toBeNull();
    expect([statusOf(ids["2"]!), statusOf(ids["3"]!), statusOf(ids["4"]!)]).toEqual(["uploading", "uploading", "queued"]);
    await vi.advanceTimersByTimeAsync(1050);
    expect(fake.callsOf("get_video_info").map((c) => c.args.filePath)).toContain("/m/4.mp4");
    await vi.advanceTimersByTimeAsync(1100);
    expect(queue.activeWorkers).toBe(0);
    expect(Object.values(ids).map((id) => statusOf(id!))).toEqual([null, null, null, null]);
    expect(started.map((s) => s.mediaFilename)).toEqual(["2.mp4", "3.mp4", "4.mp4"]);
  });

  it("a 3840×2160 video at 25 fps sets the canvas, the original canvas and fps, on the main track at 0", async () => {
    const { fake, records, media } = nativeStore({ "/m/big.mp4": v4k });
    const { queue } = await create(fake, ["/m/big.mp4"]);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    const record = [...records.values()][0]!;
    expect(record.settings).toMatchObject({ canvasSize: { width: 3840, height: 2160 }, originalCanvasSize: { width: 3840, height: 2160 }, fps: 25 });
    const main = record.tracks.find((t) => t.type === "video" && (t as { isMain?: boolean }).isMain)!;
    expect(main.elements).toHaveLength(1);
    expect(main.elements[0]).toMatchObject({ type: "video", startTime: 0, duration: 10, name: "big.mp4" });
    expect(record.metadata.duration).toBe(10);
    expect(record.metadata.thumbnail).toBe("data:image/jpeg;base64,/9j/");
    const [saved] = [...media.values()];
    expect(saved).toMatchObject({ sourcePath: "/real/m/big.mp4", sourceStatus: "resolved", size: 99 });
    expect(started).toEqual([{ projectId: record.metadata.id, mediaId: saved!.id, filePath: "/real/m/big.mp4", sourceLanguage: "auto", mediaFilename: "big.mp4" }]);
  });

  it("an audio file keeps the canvas and adds an 'Audio track' last; an audio-only .mp4 the same", async () => {
    const { fake, records } = nativeStore();
    const { queue } = await create(fake, ["/m/voice.wav", "/m/voice-only.mp4"]);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    for (const record of records.values()) {
      expect(record.settings.canvasSize).toEqual({ width: 1920, height: 1080 });
      expect(record.settings.originalCanvasSize).toBeNull();
      const last = record.tracks.at(-1)!;
      expect(last).toMatchObject({ name: "Audio track", type: "audio", muted: false });
      expect(last.elements[0]).toMatchObject({ type: "audio", sourceType: "upload", volume: 1, duration: 7 });
    }
    expect(started.map((s) => s.mediaFilename).sort()).toEqual(["voice-only.mp4", "voice.wav"]);
  });

  it("a video without audio gets its element, waveform request and thumbnail but no job, and the user is told why", async () => {
    const { fake, records } = nativeStore({
      "/m/mute.mp4": { ...v4k, audioStreamCount: 0 },
      "/m/unknown.mp4": { duration: 10, width: 3840, height: 2160, fps: 25 },
      "/m/talk.mp4": v4k,
    });
    const warning = vi.spyOn(toast, "warning");
    const { queue } = await create(fake, ["/m/mute.mp4", "/m/unknown.mp4", "/m/talk.mp4", "/m/voice.wav"], "fr");
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0 && queue.queue.length === 0);
    const ids = idsByName(records);
    // The silent ones will have no transcript to translate: their translation is not kept waiting.
    const pending = useSubtitleJobStore.getState().pendingTranslations;
    expect(["mute", "unknown", "talk", "voice"].map((name) => pending[ids[name]!] ?? null)).toEqual([null, null, "fr", "fr"]);
    for (const name of ["mute", "unknown"]) {
      const record = records.get(ids[name]!)!;
      expect(record.tracks.find((t) => t.type === "video")!.elements).toHaveLength(1);
      expect(record.metadata.thumbnail).toBeTruthy();
      expect(statusOf(ids[name]!)).toBeNull();
    }
    expect(ensured.sort()).toEqual(["mute.mp4", "talk.mp4", "unknown.mp4", "voice.wav"]);
    // Only the files with sound are transcribed; each silent one is named once.
    expect(started.map((s) => s.mediaFilename).sort()).toEqual(["talk.mp4", "voice.wav"]);
    expect(warning.mock.calls).toEqual([
      ["mute.mp4 has no audio track", { description: "No transcript will be made. You can add subtitles by hand in the editor." }],
      ["unknown.mp4 has no audio track", { description: "No transcript will be made. You can add subtitles by hand in the editor." }],
    ]);
  });

  it("a video with duration 0: 'Failed to process <name>', the project kept, empty, without badge", async () => {
    const { fake, records, media } = nativeStore({ "/m/zero.mp4": { ...v4k, duration: 0 } });
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { queue } = await create(fake, ["/m/zero.mp4"]);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect(error).toHaveBeenCalledWith("Failed to process zero.mp4");
    const record = [...records.values()][0]!;
    expect(record.tracks.every((t) => t.elements.length === 0)).toBe(true);
    expect(media.size).toBe(0);
    expect(statusOf(record.metadata.id)).toBeNull();
  });

  it("a later step failing: 'Failed to set up project for <name>' and the status cleared", async () => {
    const { fake, records } = nativeStore({ "/m/a.mp4": v4k });
    fake.fail("save_media_metadata", "read-only file system");
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { queue } = await create(fake, ["/m/a.mp4"]);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect(error).toHaveBeenCalledWith("Failed to set up project for a.mp4", { description: "read-only file system" });
    expect(statusOf([...records.keys()][0]!)).toBeNull();
  });

  it("a failed start of transcription is shown and the job still completes", async () => {
    const { fake, records } = nativeStore({ "/m/a.mp4": v4k });
    setProjectCreationServices({ startSubtitleGeneration: () => Promise.reject(new Error("upload refused")) });
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { queue } = await create(fake, ["/m/a.mp4"]);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect(error).toHaveBeenCalledWith("Transcription failed", { description: "upload refused" });
    expect(statusOf([...records.keys()][0]!)).toBeNull();
  });

  it("a slow upload keeps its slot for hours without a failure; one the proxy ends as stalled shows the proxy's error", async () => {
    const { fake, records } = nativeStore({ "/m/a.mp4": v4k, "/m/b.mp4": v4k, "/m/c.mp4": v4k });
    const uploads: { resolve: () => void; reject: (e: Error) => void }[] = [];
    setProjectCreationServices({
      startSubtitleGeneration: (r) => {
        started.push(r);
        return new Promise<void>((resolve, reject) => uploads.push({ resolve, reject }));
      },
    });
    const error = vi.spyOn(toast, "error");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { queue } = await create(fake, ["/m/a.mp4", "/m/b.mp4", "/m/c.mp4"]);
    const ids = idsByName(records);
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => started.length === 2);
    await vi.advanceTimersByTimeAsync(3 * 60 * 60 * 1000);
    expect([statusOf(ids.a!), statusOf(ids.b!), statusOf(ids.c!)]).toEqual(["uploading", "uploading", "queued"]);
    expect(started).toHaveLength(2);
    expect(error).not.toHaveBeenCalled();

    uploads[0]!.resolve();
    await vi.waitUntil(() => started.length === 3);
    expect(statusOf(ids.a!)).toBeNull();
    const stalled = "Upload failed: the transfer stalled: nothing arrived or left for 30 s";
    uploads[1]!.reject(new Error(stalled));
    await vi.waitUntil(() => statusOf(ids.b!) === null);
    expect(error).toHaveBeenCalledWith("Transcription failed", { description: stalled });
    uploads[2]!.resolve();
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe("deleting projects", () => {
  it("while queued: the job is dropped with its pending translation and nothing is written again", async () => {
    const { fake, records } = nativeStore({ "/m/a.mp4": v4k, "/m/b.mp4": v4k });
    const { queue } = await create(fake, ["/m/a.mp4", "/m/b.mp4"], "de");
    const ids = idsByName(records);
    await deleteProjects({ ids: [ids.b!], queue });
    expect(useSubtitleJobStore.getState().pendingTranslations[ids.b!]).toBeUndefined();
    expect(statusOf(ids.b!)).toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect([...records.keys()]).toEqual([ids.a]);
    expect(fake.callsOf("get_video_info")).toHaveLength(1);
  });

  it("while running: the job stops before its next step, the write in flight is deleted again, nothing is shown", async () => {
    const { fake, records, media } = nativeStore({ "/m/a.mp4": v4k });
    let releaseSave: (() => void) | null = null;
    const saved = new Map<string, unknown>();
    fake.answer("save_media_metadata", (a) => new Promise((resolve) => {
      releaseSave = () => {
        media.set(`${a.projectId}/${a.mediaId}`, a.metadata as Record<string, unknown>);
        saved.set(a.projectId as string, a.metadata);
        resolve(null);
      };
    }));
    const error = vi.spyOn(toast, "error");
    const { queue } = await create(fake, ["/m/a.mp4"]);
    const id = [...records.keys()][0]!;
    await vi.advanceTimersByTimeAsync(200);
    await vi.waitUntil(() => releaseSave !== null);
    await deleteProjects({ ids: [id], queue });
    expect(records.size).toBe(0);
    const deletesBefore = fake.callsOf("delete_project_record").length;
    releaseSave!();
    await vi.waitUntil(() => queue.activeWorkers === 0);
    expect(fake.callsOf("delete_project_record").length).toBe(deletesBefore + 1);
    expect(fake.callsOf("clear_media_metadata").length).toBeGreaterThanOrEqual(2);
    expect(media.size).toBe(0);
    expect(records.size).toBe(0);
    expect(started).toEqual([]);
    expect(statusOf(id)).toBeNull();
    expect(error).not.toHaveBeenCalled();
  });
});
