import { describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeNative } from "@/test/fakeNative";
import { sourceFileDescriptors } from "@/core/mediaRecord";
import {
  createLocalFileReference,
  fileKey,
  fileNameOfPath,
  fitThumbnail,
  mediaKindOf,
  mimeTypeForName,
  processMediaFiles,
} from "./mediaImport";
import { projectNameFromFileName } from "./projectCreation";

function fake() {
  const f = installFakeNative({ assetUrlPrefix: "asset://localhost" });
  f.answer("get_local_file_info", () => ({ size: 10, lastModified: 1234 }));
  return f;
}

describe("names, types and kinds", () => {
  it.each([
    ["clip.final.mov", "clip.final"],
    [".env", ".env"],
    ["  talk.mp4  ", "talk"],
    ["interview .wav", "interview"],
    ["noext", "noext"],
  ])("project name of %j is %j", (file, name) => expect(projectNameFromFileName(file)).toBe(name));

  it.each([
    ["/a/b/c.MP4", "c.MP4"],
    ["C:\\media\\talk.mov", "talk.mov"],
    ["/a/b/", "dropped-file"],
  ])("file name of %j is %j", (path, name) => expect(fileNameOfPath(path)).toBe(name));

  it.each([
    ["a.mp4", "video/mp4", "video"],
    ["a.MKV", "video/mp4", "video"],
    ["a.wav", "audio/wav", "audio"],
    ["a.oga", "audio/ogg", "audio"],
    ["a.flac", "audio/mpeg", "audio"],
    ["a.png", "image/png", "image"],
    ["a.svg", "image/svg+xml", "image"],
    ["a.heic", "image/jpeg", "image"],
    ["a.xyz", "", null],
    ["notes.txt", "", null],
    ["README", "", null],
  ])("%s has type %j and kind %j", (name, type, kind) => {
    expect(mimeTypeForName(name)).toBe(type);
    expect(mediaKindOf({ name, type: mimeTypeForName(name) })).toBe(kind);
  });

  it("the MIME prefix decides before the extension", () => {
    expect(mediaKindOf({ name: "a.mp3", type: "video/mp4" })).toBe("video");
    expect(mediaKindOf({ name: "a.mp3", type: "" })).toBe("audio");
  });

  it.each([
    [1000, 2000, 360, 720],
    [3840, 2160, 1280, 720],
    [640, 480, 640, 480],
    [2000, 500, 1280, 320],
  ])("an image of %i×%i is thumbnailed at %i×%i", (w, h, tw, th) =>
    expect(fitThumbnail(w, h)).toEqual({ width: tw, height: th }));
});

describe("local file references", () => {
  it("carry the native path, size and time, with no content; a native time of 0 reads as now", async () => {
    const f = fake();
    const file = await createLocalFileReference("/media/talk.MOV");
    expect(file).toMatchObject({ name: "talk.MOV", type: "video/mp4", size: 0, lastModified: 1234 });
    expect(sourceFileDescriptors.get(file)).toEqual({ path: "/media/talk.MOV", size: 10, lastModified: 1234 });
    expect(fileKey(file)).toBe("native:/media/talk.MOV");

    f.answer("get_local_file_info", { size: 5, lastModified: 0 });
    const before = Date.now();
    const fresh = await createLocalFileReference("/media/b.mp3");
    expect(fresh.lastModified).toBeGreaterThanOrEqual(before);
    expect(fileKey(new File([], "x.mp3", { lastModified: 7 }))).toBe("x.mp3-0-7");
  });
});

describe("processMediaFiles", () => {
  const video = { duration: 12.5, width: 1920, height: 1080, fps: 25, fpsNumerator: 25, fpsDenominator: 1, timebaseNumerator: 1, timebaseDenominator: 12800, codec: "h264", pixFmt: "yuv420p", audioStreamCount: 1, audioCodec: "aac", needsCliDecode: false };

  it("probes each file by path in order, with progress after each file, skipped ones counted", async () => {
    const f = fake();
    f.answer("get_video_info", () => video);
    f.answer("get_media_duration", 3.25);
    f.answer("get_image_info", { width: 1000, height: 2000 });
    f.answer("generate_image_thumbnail", [1, 2, 3]);
    const error = vi.spyOn(toast, "error");
    const files = await Promise.all(["/m/a.mp4", "/m/b.mp3", "/m/c.png", "/m/d.xyz"].map(createLocalFileReference));
    const progress: number[] = [];
    const assets = await processMediaFiles({ files, onProgress: ({ progress: p }) => progress.push(p) });
    expect(assets.map((a) => [a.name, a.type, a.duration])).toEqual([
      ["a.mp4", "video", 12.5],
      ["b.mp3", "audio", 3.25],
      ["c.png", "image", undefined],
    ]);
    expect(assets[0]).toMatchObject({ url: "asset://localhost/m/a.mp4", sourcePath: "/m/a.mp4", sourceStatus: "resolved", fps: 25, width: 1920, audioStreamCount: 1, codec: "h264" });
    expect(assets[2]).toMatchObject({ width: 1000, height: 2000, thumbnailUrl: "data:image/jpeg;base64,AQID" });
    expect(f.callsOf("generate_image_thumbnail")[0]!.args).toEqual({ filePath: "/m/c.png", width: 360, height: 720 });
    expect(progress).toEqual([25, 50, 75, 100]);
    expect(error).toHaveBeenCalledWith("Unsupported file type: d.xyz");
    expect(f.commands()).not.toContain("get_local_file_bytes");
  });

  it.each([
    [{ ...video, duration: 0 }, "Video duration must be greater than zero"],
    [{ ...video, width: Number.NaN }, "Video width must be greater than zero"],
    [{ ...video, height: -1 }, "Video height must be greater than zero"],
  ])("a video probed as %j fails with %j and is skipped", async (info, text) => {
    const f = fake();
    f.answer("get_video_info", info);
    const error = vi.spyOn(toast, "error");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const assets = await processMediaFiles({ files: [await createLocalFileReference("/m/v.mov")] });
    expect(assets).toEqual([]);
    expect(error).toHaveBeenCalledWith("Failed to process v.mov");
    const thrown = logged.mock.calls[0]![2] as Error & { code: string };
    expect(thrown).toMatchObject({ name: "MediaProcessingError", code: "invalid_video_metadata", message: `v.mov: ${text}` });
  });

  it("a probe failure becomes video_probe_failed; fps only when finite and above 0", async () => {
    const f = fake();
    f.fail("get_video_info", "Invalid data found when processing input");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await processMediaFiles({ files: [await createLocalFileReference("/m/v.mp4")] })).toEqual([]);
    expect(logged.mock.calls[0]![2]).toMatchObject({ code: "video_probe_failed", message: "v.mp4: Invalid data found when processing input" });

    f.answer("get_video_info", { ...video, fps: Number.POSITIVE_INFINITY });
    const [asset] = await processMediaFiles({ files: [await createLocalFileReference("/m/v.mp4")] });
    expect(asset).not.toHaveProperty("fps");
  });

  it("a container of the video set without a picture is imported as audio", async () => {
    const f = fake();
    f.fail("get_video_info", "No video stream found");
    f.answer("get_media_duration", 4);
    const [asset] = await processMediaFiles({ files: [await createLocalFileReference("/m/voice.mp4")] });
    expect(asset).toMatchObject({ type: "audio", duration: 4, name: "voice.mp4" });
  });

  it("a file without a native path is refused", async () => {
    fake();
    const error = vi.spyOn(toast, "error");
    expect(await processMediaFiles({ files: [new File([], "a.mp4", { type: "video/mp4" })] })).toEqual([]);
    expect(error).toHaveBeenCalledWith("Desktop media import requires source file path (a.mp4)");
  });
});
