// Local media files by path: file objects without content that carry the native
// path, size and time, the kind of a file from its name, and the import that probes
// each file natively and turns it into a media asset. No media byte enters the page.
import { toast } from "sonner";
import { generateImageThumbnail, getImageInfo, getLocalFileInfo, getMediaDuration, getVideoInfo } from "@/native/commands";
import { assetUrl } from "@/native/shell";
import type { VideoInfo } from "@/native/types";
import { mediaMimeType } from "@/core/mediaMimeTypes";
import { sourceFileDescriptors, type MediaAsset, type MediaType } from "@/core/mediaRecord";
import { failureText } from "@/core/NativeStorageAdapter";
import { bytesToBase64 } from "@/core/projectOperations";

export const VIDEO_EXTENSIONS: readonly string[] = [
  "mp4", "mov", "m4v", "mkv", "webm", "avi", "wmv", "flv", "mpeg", "mpg", "3gp", "ts", "ogv", "vob", "m2ts",
  "mts", "3g2", "f4v", "asf", "rm", "rmvb", "divx", "dv", "mxf", "m2v", "nsv", "wtv", "y4m", "nut",
];
export const AUDIO_EXTENSIONS: readonly string[] = [
  "mp3", "wav", "aac", "m4a", "ogg", "oga", "opus", "flac", "wma", "aiff", "aif", "ra", "amr", "ac3", "dts",
  "au", "snd", "mka", "ape", "wv", "tak", "spx", "caf", "w64", "mp2", "mpc", "tta", "dsf", "dff",
];
export const IMAGE_EXTENSIONS: readonly string[] = ["jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "avif", "heic", "heif"];

const VIDEO_SET = new Set(VIDEO_EXTENSIONS);
const AUDIO_SET = new Set(AUDIO_EXTENSIONS);
const IMAGE_SET = new Set(IMAGE_EXTENSIONS);

/** The lower-cased text after the last dot of a name or path; "" without a dot. */
export function extensionOf(name: string): string {
  const base = baseName(name);
  const dot = base.lastIndexOf(".");
  return dot === -1 ? "" : base.slice(dot + 1).toLowerCase();
}

/** The last segment of a path (backslashes count as slashes); "" when it ends in a separator. */
function baseName(path: string): string {
  const normal = path.replace(/\\/g, "/");
  return normal.slice(normal.lastIndexOf("/") + 1);
}

/** The file name of a path: its last segment, or "dropped-file" when the path ends in a separator. */
export function fileNameOfPath(path: string): string {
  return baseName(path) || "dropped-file";
}

/**
 * The MIME type a name's extension stands for. An extension in no set gives ""
 * (so such a file has no media kind and is refused as unsupported).
 */
export function mimeTypeForName(name: string): string {
  const ext = extensionOf(name);
  if (!ext) return "";
  if (VIDEO_SET.has(ext)) return mediaMimeType("video", ext, "import");
  if (AUDIO_SET.has(ext)) return mediaMimeType("audio", ext, "import");
  if (IMAGE_SET.has(ext)) return mediaMimeType("image", ext, "import");
  return "";
}

/** A file's kind: its MIME type's prefix first, else its extension (image, video, audio). */
export function mediaKindOf(file: { name: string; type: string }): MediaType | null {
  if (file.type.startsWith("image/")) return "image";
  if (file.type.startsWith("video/")) return "video";
  if (file.type.startsWith("audio/")) return "audio";
  const ext = extensionOf(file.name);
  if (IMAGE_SET.has(ext)) return "image";
  if (VIDEO_SET.has(ext)) return "video";
  if (AUDIO_SET.has(ext)) return "audio";
  return null;
}

/** Whether a path names a video or audio file by its extension. */
export function isSupportedMediaPath(path: string): boolean {
  const ext = extensionOf(path);
  return VIDEO_SET.has(ext) || AUDIO_SET.has(ext);
}

/** The native path behind a file object, when it has one. */
export function nativePathOf(file: File): string | null {
  return sourceFileDescriptors.get(file)?.path || null;
}

/** The key that tells two chosen files apart. */
export function fileKey(file: File): string {
  const path = nativePathOf(file);
  return path ? `native:${path}` : `${file.name}-${file.size}-${file.lastModified}`;
}

/** A content-free file object for a local path, with its native size and time. */
export async function createLocalFileReference(path: string): Promise<File> {
  const info = await getLocalFileInfo(path);
  const name = fileNameOfPath(path);
  const lastModified = info.lastModified || Date.now();
  const file = new File([], name, { type: mimeTypeForName(name), lastModified });
  sourceFileDescriptors.set(file, { path, size: info.size, lastModified: info.lastModified });
  return file;
}

// ---- the import ----

export type MediaProcessingErrorCode = "invalid_video_metadata" | "video_probe_failed";

export class MediaProcessingError extends Error {
  readonly code: MediaProcessingErrorCode;
  readonly fileName: string;
  constructor(code: MediaProcessingErrorCode, fileName: string, text: string) {
    super(`${fileName}: ${text}`);
    this.name = "MediaProcessingError";
    this.code = code;
    this.fileName = fileName;
  }
}

/** What the video probe answers for a container that holds no picture. */
export const NO_VIDEO_STREAM = "No video stream found";

export const THUMBNAIL_MAX_WIDTH = 1280;
export const THUMBNAIL_MAX_HEIGHT = 720;

/** An image's thumbnail size: the width down to 1280 first, then the height down to 720. */
export function fitThumbnail(width: number, height: number): { width: number; height: number } {
  const ratio = width / height;
  let w = width;
  let h = height;
  if (w > THUMBNAIL_MAX_WIDTH) {
    w = THUMBNAIL_MAX_WIDTH;
    h = Math.round(w / ratio);
  }
  if (h > THUMBNAIL_MAX_HEIGHT) {
    h = THUMBNAIL_MAX_HEIGHT;
    w = Math.round(h * ratio);
  }
  return { width: w, height: h };
}

const positive = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;

const yieldToEventLoop = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

async function probeVideo(filePath: string, name: string): Promise<VideoInfo> {
  let info: VideoInfo;
  try {
    info = await getVideoInfo(filePath);
  } catch (error) {
    const text = failureText(error);
    if (text.includes(NO_VIDEO_STREAM)) throw error;
    throw new MediaProcessingError("video_probe_failed", name, text || "Failed to probe video metadata");
  }
  if (!positive(info?.duration)) throw new MediaProcessingError("invalid_video_metadata", name, "Video duration must be greater than zero");
  if (!positive(info.width)) throw new MediaProcessingError("invalid_video_metadata", name, "Video width must be greater than zero");
  if (!positive(info.height)) throw new MediaProcessingError("invalid_video_metadata", name, "Video height must be greater than zero");
  return info;
}

function isNoVideoStream(error: unknown): boolean {
  return !(error instanceof MediaProcessingError) && failureText(error).includes(NO_VIDEO_STREAM);
}

async function importAudio(base: MediaAsset, filePath: string): Promise<MediaAsset> {
  const duration = await getMediaDuration(filePath);
  return { ...base, type: "audio", duration };
}

async function importOne(file: File, kind: MediaType, filePath: string): Promise<MediaAsset> {
  const base: MediaAsset = {
    id: "",
    name: file.name,
    type: kind,
    file,
    url: assetUrl(filePath),
    sourcePath: filePath,
    sourceStatus: "resolved",
  };
  if (kind === "image") {
    const { width, height } = await getImageInfo(filePath);
    const size = fitThumbnail(width, height);
    let thumbnailUrl: string;
    try {
      const bytes = await generateImageThumbnail(filePath, size.width, size.height);
      if (!bytes || bytes.length === 0) throw new Error("empty");
      thumbnailUrl = `data:image/jpeg;base64,${bytesToBase64(bytes)}`;
    } catch {
      throw new Error("Failed to read thumbnail");
    }
    return { ...base, width, height, thumbnailUrl };
  }
  if (kind === "video") {
    let info: VideoInfo;
    try {
      info = await probeVideo(filePath, file.name);
    } catch (error) {
      // A container of the video set that holds only sound is imported as audio.
      if (isNoVideoStream(error)) return importAudio(base, filePath);
      throw error;
    }
    const asset: MediaAsset = { ...base, duration: info.duration, width: info.width, height: info.height };
    if (positive(info.fps)) asset.fps = info.fps;
    for (const key of [
      "fpsNumerator", "fpsDenominator", "timebaseNumerator", "timebaseDenominator", "codec", "pixFmt",
      "audioStreamCount", "audioCodec", "needsCliDecode",
      "rotation", "codedWidth", "codedHeight", "sampleAspectNumerator", "sampleAspectDenominator",
    ] as const) {
      if (info[key] !== undefined) (asset as unknown as Record<string, unknown>)[key] = info[key];
    }
    return asset;
  }
  return importAudio(base, filePath);
}

/**
 * Probes each file natively and returns its media asset (without an id), in file
 * order. A file that cannot be imported is reported and skipped; `onProgress`
 * gets the percentage done after each file, skipped ones included.
 */
export async function processMediaFiles({
  files,
  onProgress,
}: {
  files: readonly File[];
  onProgress?: (p: { progress: number }) => void;
}): Promise<MediaAsset[]> {
  const assets: MediaAsset[] = [];
  let done = 0;
  const step = () => {
    done += 1;
    onProgress?.({ progress: Math.round((done / files.length) * 100) });
  };
  for (const file of files) {
    const kind = mediaKindOf(file);
    if (!kind) {
      toast.error(`Unsupported file type: ${file.name}`);
      step();
      continue;
    }
    const filePath = nativePathOf(file);
    if (!filePath) {
      toast.error(`Desktop media import requires source file path (${file.name})`);
      step();
      continue;
    }
    try {
      assets.push(await importOne(file, kind, filePath));
    } catch (error) {
      console.error("Error processing file:", file.name, error);
      toast.error(`Failed to process ${file.name}`);
      step();
      continue;
    }
    await yieldToEventLoop();
    step();
  }
  return assets;
}
