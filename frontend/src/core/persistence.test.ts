import { afterEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeNative } from "@/test/fakeNative";
import { MigrationCoordinator } from "./MigrationCoordinator";
import { relinkErrorFromFailure, RelinkValidationError } from "./MediaManager";
import { storageAdapter } from "./NativeStorageAdapter";
import { duplicateStoredProjects, renderProjectThumbnail } from "./projectOperations";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import { buildCueEntries } from "./cueEntries";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "./subtitleJobStore";
import { EditorCore } from "./EditorCore";
import { createVideoElement, serializeProject, type Project, type ProjectMetadata } from "./projectRecord";
import { buildMediaMetadataRecord, sourceFileDescriptors, type MediaAsset, type MediaMetadataRecord } from "./mediaRecord";

afterEach(stopEditors);

function fakeWithAssets() {
  const fake = installFakeNative({ assetUrlPrefix: "asset://localhost" });
  return fake;
}

function project(id: string, name: string, extra: Partial<Project> = {}): Project {
  const now = new Date("2026-01-01T00:00:00Z");
  return {
    metadata: { id, name, duration: 0, createdAt: now, updatedAt: now, folderId: null },
    tracks: [{ id: "main", name: "Main Track", type: "video", elements: [], muted: false, isMain: true }],
    bookmarks: [],
    settings: { fps: 30, canvasSize: { width: 640, height: 360 }, originalCanvasSize: null, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "es" },
    version: 6,
    clauseGroups: {},
    ...extra,
  };
}

const meta = (name: string, extra: Partial<ProjectMetadata> = {}): ProjectMetadata => ({
  id: name, name, duration: 0, createdAt: new Date(0), updatedAt: new Date(0), folderId: null, ...extra,
});

describe("media records", () => {
  const stored: MediaMetadataRecord = buildMediaMetadataRecord({
    id: "m1", name: "talk.MOV", type: "video", sourcePath: "/media/talk.mov", sourceStatus: "resolved",
    size: 100, lastModified: 5000, waveformStatus: "ready", waveformPath: "/w.bin",
  });

  it("a moved file loads unresolved with its path kept, written back once, without a URL", async () => {
    const fake = fakeWithAssets();
    let record: unknown = stored;
    fake.answer("load_media_metadata", () => record);
    fake.answer("save_media_metadata", (a) => { record = a.metadata; return null; });
    fake.fail("resolve_source_media", "Source file does not exist: /media/talk.mov");
    const asset = (await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" }))!;
    expect(asset).toMatchObject({ sourceStatus: "unresolved", sourceErrorCode: "missing", sourcePath: "/media/talk.mov" });
    expect(asset.url).toBeUndefined();
    expect(asset.file.type).toBe("video/quicktime");
    expect(fake.callsOf("save_media_metadata")).toHaveLength(1);
    await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" });
    expect(fake.callsOf("save_media_metadata")).toHaveLength(1);

    fake.answer("resolve_source_media", { sourcePath: "/media/talk.mov", size: 120, lastModified: 5000 });
    const back = (await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" }))!;
    expect(back).toMatchObject({ sourceStatus: "resolved", waveformStatus: "pending", url: "asset://localhost/media/talk.mov" });
    expect(back.sourceErrorCode).toBeUndefined();
    expect(back.waveformPath).toBeUndefined();
    expect(sourceFileDescriptors.get(back.file)).toEqual({ path: "/media/talk.mov", size: 120, lastModified: 5000 });
  });

  it.each([
    ["No such file or directory", "missing"],
    ["path must be absolute", "invalid_path"],
    ["failed to canonicalize", "invalid_path"],
    ["Permission denied", "permission_denied"],
    ["something else", "unknown"],
  ])("a resolve failure %j is classified %s", async (text, code) => {
    const fake = fakeWithAssets();
    fake.answer("load_media_metadata", stored);
    fake.fail("resolve_source_media", text);
    expect((await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" }))!.sourceErrorCode).toBe(code);
  });
});

describe("media records probed before sizes were the shown ones", () => {
  // A phone's portrait clip, stored 1280 x 720 with a quarter turn, as an older probe
  // recorded it: the stored size and no rotation.
  const old: MediaMetadataRecord = buildMediaMetadataRecord({
    id: "m1", name: "phone.mp4", type: "video", sourcePath: "/media/phone.mp4", sourceStatus: "resolved",
    size: 100, lastModified: 5000, width: 1280, height: 720, duration: 4, fps: 30,
  });
  const shown = { duration: 4, width: 720, height: 1280, rotation: 90, codedWidth: 1280, codedHeight: 720, sampleAspectNumerator: 1, sampleAspectDenominator: 1 };

  function stores(record: unknown) {
    const fake = fakeWithAssets();
    const held = { record };
    fake.answer("load_media_metadata", () => held.record);
    fake.answer("save_media_metadata", (a) => { held.record = a.metadata; return null; });
    fake.answer("resolve_source_media", { sourcePath: "/media/phone.mp4", size: 100, lastModified: 5000 });
    return { fake, held };
  }

  it("is probed again once and written back with the shown size and the turn", async () => {
    const { fake, held } = stores(old);
    fake.answer("get_video_info", shown);
    const asset = (await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" }))!;
    expect(asset).toMatchObject({ width: 720, height: 1280, rotation: 90, codedWidth: 1280, codedHeight: 720 });
    expect(held.record).toMatchObject({ width: 720, height: 1280, rotation: 90, size: 100, lastModified: 5000 });
    await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" });
    expect(fake.callsOf("get_video_info")).toHaveLength(1);
    expect(fake.callsOf("save_media_metadata")).toHaveLength(1);
  });

  it("keeps the record as it was while the file cannot be probed or is missing", async () => {
    const { fake, held } = stores(old);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.fail("get_video_info", "Invalid data found when processing input");
    expect(await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" })).toMatchObject({ width: 1280, height: 720 });
    expect(held.record).toEqual(old);
    fake.fail("resolve_source_media", "Source file does not exist: /media/phone.mp4");
    expect(await storageAdapter.loadMediaAsset({ projectId: "p", id: "m1" })).toMatchObject({ width: 1280, height: 720, sourceStatus: "unresolved" });
    expect(fake.callsOf("get_video_info")).toHaveLength(1);
  });

  it("opens its project on the shown canvas with every placed element where it was, and a new thumbnail", async () => {
    const { editor, fake } = await openEditor();
    const clip = { ...createVideoElement({ mediaId: "m1", name: "phone", duration: 4, startTime: 0 }), id: "clip" };
    const stored = project("A", "A", {
      tracks: [
        { id: "main", name: "Main Track", type: "video", elements: [clip], muted: false, isMain: true },
        { id: "subs", name: "Subtitles", type: "text", hidden: false, elements: [cue("c1", 0, 2, { transform: { scale: 1, position: { x: 64, y: 252 }, rotate: 0 } })] },
      ] as never,
      settings: { ...project("A", "A").settings, canvasSize: { width: 1280, height: 720 }, originalCanvasSize: { width: 1280, height: 720 } },
    });
    const records: Record<string, unknown> = { A: serializeProject({ project: stored }) };
    fake.answer("load_project_record", (a) => records[a.projectId as string] ?? null);
    fake.answer("save_project_record", (a) => { records[a.projectId as string] = a.project; return null; });
    const media = { record: old as unknown };
    fake.answer("load_all_media_metadata", () => [media.record]);
    fake.answer("load_media_metadata", () => media.record);
    fake.answer("save_media_metadata", (a) => { media.record = a.metadata; return null; });
    fake.answer("resolve_source_media", { sourcePath: "/media/phone.mp4", size: 100, lastModified: 5000 });
    fake.answer("get_video_info", shown);
    fake.answer("render_frame", [0xff, 0xd8, 0xff]);

    await editor.project.loadProject({ id: "A" });
    const open = editor.project.getActive();
    expect(open.settings.canvasSize).toEqual({ width: 720, height: 1280 });
    expect(open.settings.originalCanvasSize).toEqual({ width: 720, height: 1280 });
    expect(editor.subtitle.getCuesForTrack("subs")[0]!.transform.position).toEqual({ x: 36, y: 448 });
    await vi.waitFor(() => expect(fake.callsOf("render_frame")).toHaveLength(1));
    expect(fake.callsOf("render_frame")[0]!.args.scene).toMatchObject({ width: 720, height: 1280 });
    await editor.save.flush();
    const saved = records.A as { settings: { canvasSize: unknown }; tracks: { id: string; elements: { transform: { position: unknown } }[] }[] };
    expect(saved.settings.canvasSize).toEqual({ width: 720, height: 1280 });
    expect(saved.tracks.find((t) => t.id === "subs")!.elements[0]!.transform.position).toEqual({ x: 36, y: 448 });
    // Opened again, nothing moves: the canvas is the shown size now.
    await editor.project.loadProject({ id: "A" });
    expect(editor.project.getActive().settings.canvasSize).toEqual({ width: 720, height: 1280 });
    expect(editor.subtitle.getCuesForTrack("subs")[0]!.transform.position).toEqual({ x: 36, y: 448 });
  });
});

describe("duplicating", () => {
  it.each([
    [["Talk"], ["Talk", "(2) Talk"], ["(3) Talk"]],
    [["Talk", "(1) Talk"], ["Talk", "(1) Talk"], ["(2) Talk", "(3) Talk"]],
    [["Other"], ["Other"], ["(1) Other"]],
  ])("copies of %o beside %o are named %o", async (sources, listed, names) => {
    const fake = installFakeNative();
    const stored = new Map(sources.map((n) => [n, serializeProject({ project: project(n, n) })]));
    fake.answer("load_project_record", (a) => stored.get(a.projectId as string) ?? null);
    fake.answer("load_all_media_metadata", []);
    const result = await duplicateStoredProjects({ ids: sources, savedProjects: listed.map((n) => meta(n)) });
    expect(result.newProjects.map((p) => p.metadata.name)).toEqual(names);
    expect(fake.callsOf("save_project_record")).toHaveLength(names.length);
  });

  it("gives clause groups new ids and maps the cues to them; a missing id writes nothing", async () => {
    const fake = installFakeNative();
    const group = { id: "g", mediaId: "m", envelope: { start: 0, end: 1 }, sentenceIndex: 0, revision: 4 };
    const source = project("a", "Talk", {
      clauseGroups: { m: [group] },
      tracks: [{ id: "t", name: "t", type: "text", hidden: false, elements: [{ id: "c", type: "text", content: "hi", startTime: 0, duration: 1, clauseGroupId: "g" } as never] }],
    });
    fake.answer("load_project_record", (a) => (a.projectId === "a" ? serializeProject({ project: source }) : null));
    const missing = await duplicateStoredProjects({ ids: ["a", "zz"], savedProjects: [] });
    expect(missing.missingProjectIds).toEqual(["zz"]);
    expect(fake.callsOf("save_project_record")).toHaveLength(0);
    const { newProjects } = await duplicateStoredProjects({ ids: ["a", "a"], savedProjects: [] });
    const copy = newProjects[0]!;
    const g = copy.clauseGroups.m![0]!;
    expect(g.id).not.toBe("g");
    expect(g.revision).toBe(0);
    expect(copy.tracks.find((t) => t.type === "text")!.elements[0]).toMatchObject({ id: "c", clauseGroupId: g.id });
  });
});

describe("thumbnails", () => {
  const asset = { id: "m", type: "video", sourceStatus: "resolved", sourcePath: "/v.mp4" } as MediaAsset;
  const tracks = [{ id: "main", name: "", type: "video", muted: false, isMain: true, elements: [createVideoElement({ mediaId: "m", name: "v", duration: 10, startTime: 0 })] }] as Project["tracks"];

  it.each([
    [10, 3],
    [2, 1.9],
    [0.05, 0],
  ])("a project of %s s is shot at %s s", async (duration, time) => {
    const fake = installFakeNative();
    fake.answer("render_frame", [0xff, 0xd8, 0xff]);
    const url = await renderProjectThumbnail({ project: project("p", "P"), tracks, mediaAssets: [asset], duration });
    expect(url).toBe("data:image/jpeg;base64,/9j/");
    expect(fake.callsOf("render_frame")[0]!.args.time).toBeCloseTo(time, 9);
    const scene = fake.callsOf("render_frame")[0]!.args.scene as { layers: unknown[] };
    expect(scene.layers).toEqual([expect.objectContaining({ type: "video", filePath: "/v.mp4", mediaId: "m", forceCliDecode: false })]);
  });

  it("none for a project without elements, none when rendering fails", async () => {
    const fake = installFakeNative();
    expect(await renderProjectThumbnail({ project: project("p", "P"), tracks: [], mediaAssets: [], duration: 0 })).toBeNull();
    expect(fake.callsOf("render_frame")).toHaveLength(0);
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("render_frame", "decoder failed");
    expect(await renderProjectThumbnail({ project: project("p", "P"), tracks, mediaAssets: [asset], duration: 5 })).toBeNull();
  });

  it("converts a large image in chunks", async () => {
    const fake = installFakeNative();
    const bytes = Array.from({ length: 300_000 }, (_, i) => i % 256);
    fake.answer("render_frame", bytes);
    const url = (await renderProjectThumbnail({ project: project("p", "P"), tracks, mediaAssets: [asset], duration: 5 }))!;
    const decoded = atob(url.slice("data:image/jpeg;base64,".length));
    expect(decoded.length).toBe(300_000);
    expect(decoded.charCodeAt(299_999)).toBe(299_999 % 256);
  });
});

describe("relinking", () => {
  it.each([
    ["unreadable_source: cannot open file", "unreadable_source", "cannot open file"],
    ["probe_failed: no streams", "probe_failed", "no streams"],
    ["Probe failed: no streams", "probe_failed", "Probe failed: no streams"],
    ["weird", "probe_failed", "weird"],
    [new Error("size_mismatch: sizes differ"), "size_mismatch", "sizes differ"],
    [null, "probe_failed", "Failed to validate relink file"],
  ])("a native failure %j becomes %s %j", (failure, code, message) => {
    const e = relinkErrorFromFailure(failure);
    expect([e.name, e.code, e.message]).toEqual(["RelinkValidationError", code, message]);
  });

  async function editorWithAudio() {
    const { editor, fake } = await openEditor();
    const file = new File([], "a.wav", { type: "audio/wav" });
    sourceFileDescriptors.set(file, { path: "/old.wav", size: 100, lastModified: 7 });
    const item = { id: "a", name: "a.wav", type: "audio", sourcePath: "/old.wav", sourceStatus: "unresolved", sourceErrorCode: "missing", waveformStatus: "ready", subtitleJobId: "j", file } as MediaAsset;
    (editor.media as unknown as { assets: MediaAsset[] }).assets = [item];
    fake.answer("resolve_source_media", (a) => ({ sourcePath: a.path, size: 100, lastModified: 7 }));
    return { editor, fake };
  }

  it.each([
    [{ sourcePath: "/v.mp4", size: 100, lastModified: 7, mediaKind: "video" }, false, "media_kind_mismatch", "Relink requires a audio file"],
    [{ sourcePath: "/b.wav", size: 99, lastModified: 7, mediaKind: "audio" }, false, "size_mismatch", "Selected file size does not match original source size"],
  ])("candidate %o is refused", async (candidate, allow, code, message) => {
    const { editor, fake } = await editorWithAudio();
    fake.answer("validate_relink_candidate", candidate);
    const failure = await editor.media.relinkMediaAsset({ projectId: "p", mediaId: "a", sourcePath: candidate.sourcePath, allowSizeMismatch: allow }).catch((e) => e);
    expect(failure).toBeInstanceOf(RelinkValidationError);
    expect([failure.code, failure.message]).toEqual([code, message]);
    if (code === "size_mismatch") expect([failure.expectedSize, failure.actualSize]).toEqual([100, 99]);
    expect(editor.media.getAssets()[0]!.sourceStatus).toBe("unresolved");
  });

  it.each([
    [{ sourcePath: "/b.wav", size: 100, lastModified: 7, mediaKind: "audio" }, false, "ready", "j"],
    [{ sourcePath: "/b.wav", size: 90, lastModified: 7, mediaKind: "audio" }, true, "pending", undefined],
  ])("relinking to %o keeps or resets the waveform and subtitle fields", async (candidate, changed, waveform, job) => {
    const { editor, fake } = await editorWithAudio();
    fake.answer("validate_relink_candidate", candidate);
    const seen = vi.fn();
    editor.media.onAssetRelinked(seen);
    const item = await editor.media.relinkMediaAsset({ projectId: "p", mediaId: "a", sourcePath: "/b.wav", allowSizeMismatch: true });
    expect(item).toMatchObject({ sourceStatus: "resolved", sourcePath: "/b.wav", waveformStatus: waveform, url: "asset://localhost/b.wav" });
    expect(item.subtitleJobId).toBe(job);
    expect(item.sourceErrorCode).toBeUndefined();
    expect(seen).toHaveBeenCalledWith({ projectId: "p", mediaId: "a", fingerprintChanged: changed });
  });

  it("patchAsset without a real change raises no notice", async () => {
    const { editor } = await editorWithAudio();
    const notices = vi.fn();
    editor.media.subscribe(notices);
    editor.media.patchAsset("a", { waveformStatus: undefined });
    editor.media.patchAsset("a", { waveformStatus: "ready", name: "a.wav" });
    editor.media.patchAsset("zz", { name: "x" });
    expect(notices).not.toHaveBeenCalled();
    editor.media.updateAssetWaveform("a", { waveformStatus: "failed" });
    expect(notices).toHaveBeenCalledTimes(1);
  });
});

describe("storage preparation", () => {
  it("three calls at once run the layout once; after a failure the next call runs it again", async () => {
    const fake = installFakeNative();
    fake.answer("ensure_filesystem_layout", null, 5);
    const coordinator = new MigrationCoordinator();
    await Promise.all([1, 2, 3].map(() => coordinator.ensureMigrations({})));
    expect(fake.callsOf("ensure_filesystem_layout")).toHaveLength(1);

    const second = new MigrationCoordinator();
    fake.fail("ensure_filesystem_layout", "read-only file system");
    const failures = await Promise.allSettled([1, 2].map(() => second.ensureMigrations({})));
    expect(failures.map((f) => f.status)).toEqual(["rejected", "rejected"]);
    fake.answer("ensure_filesystem_layout", null);
    await second.ensureMigrations({});
    expect(fake.callsOf("ensure_filesystem_layout")).toHaveLength(3);
  });
});

describe("the project manager", () => {
  it("loading B while A still loads: only B opens, the autosave resumes once", async () => {
    const { editor, fake } = await openEditor();
    const records: Record<string, unknown> = { A: serializeProject({ project: project("A", "A") }), B: serializeProject({ project: project("B", "B") }) };
    fake.answer("load_project_record", (a) => records[a.projectId as string], 20);
    const resume = vi.spyOn(editor.save, "resume");
    const a = editor.project.loadProject({ id: "A" });
    await new Promise((r) => setTimeout(r, 5));
    const b = editor.project.loadProject({ id: "B" });
    await Promise.all([a, b]);
    expect(editor.project.getActive().metadata.id).toBe("B");
    expect(resume).toHaveBeenCalledTimes(1);
    expect(editor.project.getIsLoading()).toBe(false);
    await expect(editor.project.loadProject({ id: "C" })).rejects.toThrow("Project with id C not found");
  });

  it("links translations stored without their source cue to the cue they pair with, once on opening, and saves them so", async () => {
    const { editor, fake } = await openEditor();
    const text = (id: string, startTime: number, content: string, extra: Record<string, unknown> = {}) =>
      ({ ...cue(id, startTime, 1, { content, ...extra }) });
    const group = { clauseGroupId: "g", clauseGroupIndex: 0, sentenceIndex: 0 };
    const stored = project("A", "A", {
      tracks: [
        { id: "main", name: "Main Track", type: "video", elements: [], muted: false, isMain: true },
        { id: "src", name: "Subtitles", type: "text", hidden: false, elements: [
          text("s1", 0, "one", group), text("s2", 1, "two", group), text("s3", 2, "three", group), text("s4", 5, "solo"),
        ] },
        { id: "tr", name: "Translation", type: "text", hidden: false, elements: [
          text("t1", 0, "un", group), text("t2", 1, "deux", group), text("t3", 2, "trois", group), text("t4", 5, "seul"), text("t5", 7, "orphelin"),
        ] },
      ] as never,
    });
    fake.answer("load_project_record", () => serializeProject({ project: stored }));
    fake.answer("load_all_media_metadata", []);
    useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey("A", "m"), {
      projectId: "A", mediaId: "m", jobId: "j", trackId: "src", translationTrackId: "tr", translationLanguage: "fr",
    } as never);
    try {
      await editor.project.loadProject({ id: "A" });
      const links = () => Object.fromEntries(editor.subtitle.getCuesForTrack("tr").map((c) => [c.content, c.sourceCueId ?? null]));
      expect(links()).toEqual({ un: "s1", deux: "s2", trois: "s3", seul: "s4", orphelin: null });
      // The first cue of the group goes: its neighbours keep their own translations.
      editor.timeline.replaceTextTrackElements({ trackId: "src", elements: editor.subtitle.getCuesForTrack("src").filter((c) => c.id !== "s1") });
      const pairs = buildCueEntries(editor.timeline.getTracks(), new Map([["src", "tr"]])).map((e) => [e.element.content, e.translationElement?.content]);
      expect(pairs).toEqual([["two", "deux"], ["three", "trois"], ["solo", "seul"]]);
      await editor.save.flush();
      const saved = fake.callsOf("save_project_record").at(-1)!.args.project as { tracks: { id: string; elements: { sourceCueId?: string }[] }[] };
      expect(saved.tracks.find((t) => t.id === "tr")!.elements.map((c) => c.sourceCueId ?? null)).toEqual(["s1", "s2", "s3", "s4", null]);
    } finally {
      useSubtitleJobStore.setState({ subtitleTrackMap: {} });
    }
  });

  describe("a project chosen on the projects page", () => {
    // An editor on the projects page (no project open) over stored records A and B.
    async function onProjectsPage() {
      const { editor, fake } = await openEditor();
      editor.project.closeProject();
      const records: Record<string, unknown> = { A: serializeProject({ project: project("A", "A") }), B: serializeProject({ project: project("B", "B") }) };
      fake.answer("load_project_record", (a) => records[a.projectId as string] ?? null);
      fake.answer("save_project_record", (a) => { records[a.projectId as string] = a.project; return null; });
      fake.answer("load_all_media_metadata", []);
      const reads = (id: string) => fake.callsOf("load_project_record").filter((c) => c.args.projectId === id).length;
      return { editor, fake, reads };
    }

    it("is read from the press on, once, with its media items", async () => {
      const { editor, fake, reads } = await onProjectsPage();
      // The press, then its click.
      editor.project.prefetchProject({ id: "A" });
      editor.project.prefetchProject({ id: "A" });
      expect(reads("A")).toBe(1);
      expect(fake.callsOf("load_all_media_metadata")).toHaveLength(1);
      await editor.project.loadProject({ id: "A" });
      expect(editor.project.getActive().metadata.name).toBe("A");
      expect(reads("A")).toBe(1);
      expect(fake.callsOf("load_all_media_metadata")).toHaveLength(1);
      // Taken once: opening it again reads it again.
      editor.project.closeProject();
      await editor.project.loadProject({ id: "A" });
      expect(reads("A")).toBe(2);
    });

    it.each([
      ["another project is opened", async ({ editor }: Awaited<ReturnType<typeof onProjectsPage>>) => {
        editor.project.prefetchProject({ id: "B" });
      }, "A", 1],
      ["the open comes more than a second later", async ({ editor }: Awaited<ReturnType<typeof onProjectsPage>>) => {
        const now = performance.now();
        editor.project.prefetchProject({ id: "A" });
        vi.spyOn(performance, "now").mockReturnValue(now + 1500);
      }, "A", 2],
      ["it was renamed meanwhile", async ({ editor }: Awaited<ReturnType<typeof onProjectsPage>>) => {
        editor.project.prefetchProject({ id: "A" });
        await editor.library.renameProject({ id: "A", name: "Renamed" });
      }, "Renamed", 3],
    ])("an early read is not used when %s", async (_, before, name, readsOfA) => {
      const page = await onProjectsPage();
      await before(page);
      await page.editor.project.loadProject({ id: "A" });
      vi.restoreAllMocks();
      expect(page.editor.project.getActive().metadata.name).toBe(name);
      expect(page.reads("A")).toBe(readsOfA);
    });

    it("is not read early before the storage was prepared, nor while a project is open", async () => {
      const fake = installFakeNative();
      const editor = new EditorCore();
      editor.project.prefetchProject({ id: "A" });
      expect(fake.callsOf("load_project_record")).toHaveLength(0);
      const open = await openEditor();
      open.editor.project.prefetchProject({ id: "A" });
      expect(open.fake.callsOf("load_project_record")).toHaveLength(0);
    });

    it("a missing project still fails, and its unused media read does not leak a rejection", async () => {
      const { editor, fake } = await onProjectsPage();
      fake.fail("load_all_media_metadata", "no such folder");
      editor.project.prefetchProject({ id: "C" });
      await expect(editor.project.loadProject({ id: "C" })).rejects.toThrow("Project with id C not found");
    });
  });

  it("one unreadable record: the others are listed and its id named", async () => {
    const { editor, fake } = await openEditor();
    const shown = vi.spyOn(toast, "error");
    const good = serializeProject({ project: project("good", "Good") });
    fake.fail("load_all_project_records", "Failed to parse project record bad.json");
    fake.answer("list_project_record_ids", ["bad", "good", "list"]);
    fake.answer("load_project_record", (a) => {
      if (a.projectId === "bad") throw "Failed to parse project record bad.json";
      return a.projectId === "good" ? good : [1, 2];
    });
    await editor.library.loadAllProjects();
    expect(editor.library.getSavedProjects().map((p) => p.id)).toEqual(["good"]);
    expect(editor.library.getUnreadableProjects()).toEqual([{ id: "bad", error: "Failed to parse project record bad.json" }]);
    expect(shown).toHaveBeenCalledWith("Some projects could not be read", { description: "bad" });
  });

  it("lists newest first, sorts by character codes and filters by folder", async () => {
    const { editor, fake } = await openEditor();
    const rec = (id: string, name: string, updated: string, folderId: string | null = null) =>
      serializeProject({ project: project(id, name, { metadata: { id, name, duration: 0, createdAt: new Date(updated), updatedAt: new Date(updated), folderId } }) });
    fake.answer("load_all_project_records", [rec("1", "apple", "2026-01-01"), rec("2", "Zebra", "2026-03-01", "f"), rec("3", "mango", "2026-02-01")]);
    await editor.library.loadAllProjects();
    expect(editor.library.getSavedProjects().map((p) => p.name)).toEqual(["Zebra", "mango", "apple"]);
    const names = (o: Parameters<typeof editor.library.getFilteredAndSortedProjects>[0]) => editor.library.getFilteredAndSortedProjects(o).map((p) => p.name);
    expect(names({ searchQuery: "", sortOption: "name-asc" })).toEqual(["Zebra", "apple", "mango"]);
    expect(names({ searchQuery: "", sortOption: "updatedAt-desc" })).toEqual(["Zebra", "mango", "apple"]);
    expect(names({ searchQuery: "", sortOption: "name-asc", folderId: null })).toEqual(["apple", "mango"]);
    expect(names({ searchQuery: "ZE", sortOption: "name-asc", folderId: "f" })).toEqual(["Zebra"]);
  });

  it("renaming the open project keeps its unsaved changes; deleting it closes it", async () => {
    const { editor, fake } = await openEditor();
    const id = editor.project.getActive().metadata.id;
    editor.timeline.addTrack({ type: "audio" });
    fake.answer("load_project_record", serializeProject({ project: project(id, "Test") }));
    await editor.library.renameProject({ id, name: "Renamed" });
    expect(editor.project.getActive().metadata.name).toBe("Renamed");
    expect(editor.timeline.getTracks()).toHaveLength(2);
    await editor.library.deleteProjects({ ids: [id, id] });
    expect(editor.project.getActiveOrNull()).toBeNull();
    for (const cmd of ["clear_media_metadata", "delete_project_record", "delete_project_artifacts", "backend_json_request"]) {
      expect(fake.callsOf(cmd)).toHaveLength(1);
    }
    expect(fake.callsOf("backend_json_request")[0]!.args).toMatchObject({ method: "DELETE", path: `/subtitles/projects/${id}` });
  });

  it("a failed job-service clean-up does not fail the deletion; a local failure does", async () => {
    const { editor, fake } = await openEditor();
    const id = editor.project.getActive().metadata.id;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("backend_json_request", "connection refused");
    await editor.library.deleteProjects({ ids: [id] });
    expect(warn).toHaveBeenCalledWith(`Subtitle artifact cleanup failed for project ${id}`, "connection refused");
    expect(editor.project.getActiveOrNull()).toBeNull();
    fake.fail("delete_project_artifacts", "busy");
    await editor.library.deleteProjects({ ids: ["other"] });
    expect(error).toHaveBeenCalledWith("Failed to delete projects:", "busy");
  });
});

describe("folders", () => {
  it("changes apply in memory, then the whole list is written", async () => {
    const fake = installFakeNative();
    fake.answer("load_folders", [{ id: "f", name: "One", createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" }]);
    const { FolderManager } = await import("./FolderManager");
    const folders = new FolderManager();
    await folders.loadFolders();
    const created = await folders.createFolder({ name: "Two" });
    await folders.renameFolder({ id: "f", name: "Uno" });
    await folders.deleteFolder({ id: created.id });
    const last = fake.callsOf("save_folders").at(-1)!.args.folders as { name: string; createdAt: string }[];
    expect(last).toEqual([expect.objectContaining({ name: "Uno", createdAt: "2026-01-01T00:00:00.000Z" })]);
    fake.fail("save_folders", "disk full");
    await expect(folders.createFolder({ name: "Three" })).rejects.toBe("disk full");
    expect(folders.getFolders().map((f) => f.name)).toEqual(["Uno", "Three"]);
  });
});

describe("adding and removing media", () => {
  it("adds a resolved item with its URL; a failed save takes it out again", async () => {
    const { editor, fake } = await openEditor();
    fake.answer("resolve_source_media", { sourcePath: "/real/clip.mp4", size: 10, lastModified: 3 });
    const file = new File([], "clip.mp4");
    const asset = { name: "clip.mp4", type: "video", sourcePath: "/link/clip.mp4", sourceStatus: "unresolved", sourceErrorCode: "missing", file } as unknown as MediaAsset;
    const item = await editor.media.addMediaAsset({ projectId: "p", asset });
    expect(item).toMatchObject({ sourcePath: "/real/clip.mp4", sourceStatus: "resolved", url: "asset://localhost/real/clip.mp4" });
    expect(item.sourceErrorCode).toBeUndefined();
    expect(fake.callsOf("save_media_metadata")[0]!.args.metadata).toMatchObject({ id: item.id, size: 10, lastModified: 3 });

    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.fail("save_media_metadata", "disk full");
    await expect(editor.media.addMediaAsset({ projectId: "p", asset })).rejects.toBe("disk full");
    expect(editor.media.getAssets().map((a) => a.id)).toEqual([item.id]);
    fake.fail("resolve_source_media", "No such file or directory");
    await expect(editor.media.addMediaAsset({ projectId: "p", asset })).rejects.toThrow("Failed to resolve source media clip.mp4");
    await expect(editor.media.addMediaAsset({ projectId: "p", asset: { ...asset, sourcePath: "", file: new File([], "x") } })).rejects.toThrow(
      "Source path is required for media clip.mp4",
    );
  });

  it("removing an item removes its elements from every track, outside the history", async () => {
    const { editor, fake } = await openEditor();
    (editor.media as unknown as { assets: MediaAsset[] }).assets = [{ id: "m1", name: "a", type: "video", sourcePath: "/a", sourceStatus: "resolved", file: new File([], "a") } as MediaAsset];
    editor.timeline.insertElement({ element: createVideoElement({ mediaId: "m1", name: "v", duration: 3, startTime: 0 }), placement: { mode: "auto" } });
    editor.command.clear();
    const removed = vi.fn();
    editor.media.onAssetRemoved(removed);
    await editor.media.removeMediaAsset({ projectId: "p", id: "m1" });
    expect(editor.timeline.getTotalDuration()).toBe(0);
    expect(editor.media.getAssets()).toEqual([]);
    expect(editor.command.canUndo()).toBe(false);
    expect(fake.callsOf("delete_media_metadata")[0]!.args).toEqual({ projectId: "p", mediaId: "m1" });
    expect(removed).toHaveBeenCalledWith({ projectId: "p", mediaId: "m1" });
  });

  it("relinking an unknown item or an image is refused", async () => {
    const { editor, fake } = await openEditor();
    (editor.media as unknown as { assets: MediaAsset[] }).assets = [{ id: "i", name: "p.png", type: "image", sourcePath: "/p.png", sourceStatus: "unresolved", file: new File([], "p.png") } as MediaAsset];
    fake.answer("validate_relink_candidate", { sourcePath: "/q.png", size: 1, lastModified: 1, mediaKind: "video" });
    await expect(editor.media.relinkMediaAsset({ projectId: "p", mediaId: "zz", sourcePath: "/q" })).rejects.toThrow("Media asset zz not found");
    const failure = await editor.media.relinkMediaAsset({ projectId: "p", mediaId: "i", sourcePath: "/q.png" }).catch((e) => e);
    expect([failure.code, failure.message]).toEqual(["unsupported_media_kind", "Relink is only supported for audio and video assets"]);
  });
});

describe("project settings", () => {
  it("a settings edit is undoable and marks the project dirty", async () => {
    const { editor } = await openEditor();
    const before = editor.project.getActive().settings;
    editor.project.updateSettings({ settings: { fps: 24 } });
    expect(editor.project.getActive().settings.fps).toBe(24);
    expect(editor.save.getIsDirty()).toBe(true);
    editor.command.undo();
    expect(editor.project.getActive().settings).toBe(before);
  });
});
