import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { LruMap } from "@/lib/LruMap";
import { WaveformService, type WaveformProgressEvent } from "./WaveformService";
import { SubtitleMediaArtifacts } from "./SubtitleMediaArtifacts";

function asset(id: string, extra: Partial<MediaAsset> = {}): MediaAsset {
  return {
    id,
    name: `${id}.wav`,
    type: "audio",
    sourcePath: `/media/${id}.wav`,
    sourceStatus: "resolved",
    file: { lastModified: 1000 } as File,
    ...extra,
  } as MediaAsset;
}

/** A media manager that keeps the patches made to its items. */
function editorWith(items: MediaAsset[]) {
  const assets = new Map(items.map((a) => [a.id, a]));
  const media = {
    getAssets: () => [...assets.values()],
    updateAssetWaveform: (id: string, patch: Partial<MediaAsset>) => {
      const item = assets.get(id);
      if (item) assets.set(id, { ...item, ...patch });
    },
  };
  return { editor: { media } as unknown as EditorCore, item: (id: string) => assets.get(id)! };
}

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNative();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const progress = (p: WaveformProgressEvent) => fake.emit("waveform_progress", p);

describe("WaveformService windows", () => {
  it("drops windows read past what was written once generation moves on; 'ready' drops them all", async () => {
    const { editor, item } = editorWith([asset("m1", { waveformStatus: "generating" })]);
    const service = new WaveformService(() => editor);
    await service.init();
    fake.answer("read_waveform_window", [1, 2, 3]);
    const read = (startTime: number, endTime: number) =>
      service.getWaveformWindow({ projectId: "p", mediaId: "m1", startTime, endTime });

    progress({ mediaId: "m1", readyUntilSec: 12, status: "generating" });
    await read(0, 10);
    await read(5, 20);
    expect(service.cachedWindowKeys()).toEqual(["m1:0:10", "m1:5:20"]);
    progress({ mediaId: "m1", readyUntilSec: 25, status: "generating" });
    expect(service.cachedWindowKeys()).toEqual(["m1:0:10"]);
    await read(0, 10);
    expect(fake.callsOf("read_waveform_window")).toHaveLength(2);
    progress({ mediaId: "m1", readyUntilSec: 40, status: "ready" });
    expect(service.cachedWindowKeys()).toEqual([]);
    expect(item("m1")).toMatchObject({ waveformStatus: "ready", waveformReadyUntilSec: 40 });
  });

  it("never caches an empty window", async () => {
    const service = new WaveformService(() => null);
    fake.answer("read_waveform_window", []);
    for (let i = 0; i < 2; i++) await service.getWaveformWindow({ projectId: "p", mediaId: "m", startTime: 0, endTime: 1 });
    expect(fake.callsOf("read_waveform_window")).toHaveLength(2);
  });

  it("keeps 32 windows, the least recently used going first", async () => {
    const service = new WaveformService(() => null);
    fake.answer("read_waveform_window", [9]);
    for (let i = 0; i <= 32; i++) await service.getWaveformWindow({ projectId: "p", mediaId: "m", startTime: i, endTime: i + 0.05 });
    expect(service.cachedWindowKeys()).toHaveLength(32);
    expect(service.cachedWindowKeys()[0]).toBe("m:1:1.05");
  });
});

describe("WaveformService queue", () => {
  it("generates one waveform at a time: two requests for one item make one job, a third item waits", async () => {
    const { editor, item } = editorWith([asset("a"), asset("b")]);
    const service = new WaveformService(() => editor);
    fake.answer("generate_waveform", ({ mediaId }) => `/wave/${mediaId}.bin`, 20);
    service.ensureWaveform({ projectId: "p", mediaAsset: item("a") });
    service.ensureWaveform({ projectId: "p", mediaAsset: item("a") });
    await new Promise((r) => setTimeout(r, 5));
    service.ensureWaveform({ projectId: "p", mediaAsset: item("b"), bucketMs: 20 });
    await vi.waitFor(() => expect(item("b").waveformStatus).toBe("ready"));
    const calls = fake.callsOf("generate_waveform");
    expect(calls.map((c) => c.args)).toEqual([
      { projectId: "p", mediaId: "a", filePath: "/media/a.wav" },
      { projectId: "p", mediaId: "b", filePath: "/media/b.wav", bucketMs: 20 },
    ]);
    expect(calls[1]!.startMs).toBeGreaterThanOrEqual(calls[0]!.endMs!);
    expect(item("a")).toMatchObject({ waveformStatus: "ready", waveformPath: "/wave/a.bin" });
  });

  it("a failed generation marks the item failed and tells its subscribers", async () => {
    const { editor, item } = editorWith([asset("a")]);
    const service = new WaveformService(() => editor);
    fake.fail("generate_waveform", "no audio stream");
    const seen: WaveformProgressEvent[] = [];
    service.subscribeWaveformProgress({ mediaId: "a" }, (p) => seen.push(p));
    service.ensureWaveform({ projectId: "p", mediaAsset: item("a") });
    await vi.waitFor(() => expect(item("a").waveformStatus).toBe("failed"));
    expect(item("a").waveformErrorCode).toBe("generation_failed");
    expect(seen).toEqual([{ mediaId: "a", readyUntilSec: 0, status: "failed" }]);
    expect(console.error).toHaveBeenCalledWith("Waveform generation failed for a:", "no audio stream");
  });

  it("regenerates a ready waveform whose file changed since, and leaves a current one alone", async () => {
    const { editor } = editorWith([]);
    const service = new WaveformService(() => editor);
    fake.answer("generate_waveform", "/w.bin");
    service.ensureWaveform({ projectId: "p", mediaAsset: asset("a", { waveformStatus: "ready", waveformUpdatedAt: 2000 }) });
    service.ensureWaveform({ projectId: "p", mediaAsset: asset("b", { waveformStatus: "ready", waveformUpdatedAt: 500 }) });
    service.ensureWaveform({ projectId: "p", mediaAsset: asset("c", { sourceStatus: "unresolved" }) });
    await vi.waitFor(() => expect(fake.callsOf("generate_waveform")).toHaveLength(1));
    expect(fake.callsOf("generate_waveform")[0]!.args.mediaId).toBe("b");
  });

  it("prioritize moves a queued item to the front; invalidate removes it", async () => {
    const { editor, item } = editorWith([asset("a"), asset("b"), asset("c")]);
    const service = new WaveformService(() => editor);
    fake.answer("generate_waveform", "/w.bin", 10);
    for (const id of ["a", "b", "c"]) service.ensureWaveform({ projectId: "p", mediaAsset: item(id) });
    service.prioritize("c");
    service.invalidateWaveform({ projectId: "p", mediaId: "b" });
    await vi.waitFor(() => expect(fake.callsOf("generate_waveform")).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 30));
    expect(fake.callsOf("generate_waveform").map((c) => c.args.mediaId)).toEqual(["a", "c"]);
  });
});

describe("SubtitleMediaArtifacts", () => {
  it.each([
    { name: "a video without audio streams", extra: { type: "video", audioStreamCount: 0 }, generated: false },
    { name: "a video with audio", extra: { type: "video", audioStreamCount: 1 }, generated: true },
    { name: "a video not yet probed", extra: { type: "video" }, generated: true },
    { name: "an image", extra: { type: "image" }, generated: false },
  ] as const)("$name", async ({ extra, generated }) => {
    const { editor, item } = editorWith([asset("a", extra as Partial<MediaAsset>)]);
    const service = new WaveformService(() => editor);
    const ensure = vi.spyOn(service, "ensureWaveform").mockImplementation(() => {});
    const artifacts = new SubtitleMediaArtifacts();
    artifacts.setWaveformGateway(service);
    artifacts.setEditorGateway(() => editor);
    artifacts.ensureSubtitleMediaArtifacts({ projectId: "p", mediaAsset: item("a") });
    expect(ensure).toHaveBeenCalledTimes(generated ? 1 : 0);
    expect(item("a").waveformStatus).toBe(generated ? undefined : "not_available");
  });
});

describe("LruMap drops", () => {
  it("drops by prefix and by a test", () => {
    const m = new LruMap<string, number>(8);
    for (const k of ["a:0:1", "a:1:2", "ab:0:1", "b:0:5"]) m.set(k, 1);
    expect(m.deleteByPrefix("a:")).toBe(2);
    expect([...m.keys()]).toEqual(["ab:0:1", "b:0:5"]);
    expect(m.deleteWhere((k) => k.endsWith(":5"))).toBe(1);
    expect([...m.keys()]).toEqual(["ab:0:1"]);
  });
});
