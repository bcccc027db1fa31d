// The stored records of a project's media items and of the folder list, and the
// in-memory form of a media item.

export type MediaType = "video" | "audio" | "image";
export type SourceStatus = "resolved" | "unresolved";
export type SourceErrorCode = "missing" | "invalid_path" | "permission_denied" | "unknown";
export type WaveformStatus = "pending" | "generating" | "ready" | "failed" | "not_available";

export interface MediaMetadataRecord {
  id: string;
  name: string;
  type: MediaType;
  sourcePath: string;
  sourceStatus: SourceStatus;
  sourceErrorCode?: SourceErrorCode;
  /** Bytes; 0 when unknown. */
  size: number;
  /** ms since the Unix epoch; 0 when unknown. */
  lastModified: number;
  /** The picture as shown (a video's pixels' shape and turn applied). */
  width?: number;
  height?: number;
  /** Seconds. */
  duration?: number;
  thumbnailUrl?: string;
  ephemeral?: boolean;
  fps?: number;
  fpsNumerator?: number | null;
  fpsDenominator?: number | null;
  timebaseNumerator?: number | null;
  timebaseDenominator?: number | null;
  codec?: string;
  pixFmt?: string;
  audioStreamCount?: number;
  audioCodec?: string | null;
  needsCliDecode?: boolean;
  /**
   * A video's turn, stored picture and pixel shape, as the probe reports them. A video
   * record without `rotation` was probed when `width` and `height` were the stored
   * picture's size.
   */
  rotation?: number;
  codedWidth?: number;
  codedHeight?: number;
  sampleAspectNumerator?: number;
  sampleAspectDenominator?: number;
  waveformStatus?: WaveformStatus;
  waveformVersion?: number;
  /** ms since the Unix epoch. */
  waveformUpdatedAt?: number;
  waveformPath?: string;
  waveformReadyUntilSec?: number;
  waveformErrorCode?: string;
  subtitleStatus?: string;
  subtitleJobId?: string;
  subtitleTrackId?: string;
  subtitleMediaFingerprint?: string;
}

/** The record's keys in the order they are written. */
export const MEDIA_METADATA_KEYS = [
  "id",
  "name",
  "type",
  "sourcePath",
  "sourceStatus",
  "sourceErrorCode",
  "size",
  "lastModified",
  "width",
  "height",
  "duration",
  "thumbnailUrl",
  "ephemeral",
  "fps",
  "fpsNumerator",
  "fpsDenominator",
  "timebaseNumerator",
  "timebaseDenominator",
  "codec",
  "pixFmt",
  "audioStreamCount",
  "audioCodec",
  "needsCliDecode",
  "rotation",
  "codedWidth",
  "codedHeight",
  "sampleAspectNumerator",
  "sampleAspectDenominator",
  "waveformStatus",
  "waveformVersion",
  "waveformUpdatedAt",
  "waveformPath",
  "waveformReadyUntilSec",
  "waveformErrorCode",
  "subtitleStatus",
  "subtitleJobId",
  "subtitleTrackId",
  "subtitleMediaFingerprint",
] as const satisfies readonly (keyof MediaMetadataRecord)[];

/**
 * A media record with its keys in the stored order, from any object holding the
 * values (a `MediaAsset` with its size and modification time, say). Undefined
 * values are left out, and `fps` unless it is finite and above 0.
 */
export function buildMediaMetadataRecord(values: Partial<MediaMetadataRecord>): MediaMetadataRecord {
  const out: Record<string, unknown> = {};
  for (const key of MEDIA_METADATA_KEYS) {
    const value = values[key];
    if (value === undefined) continue;
    if (key === "fps" && !(typeof value === "number" && Number.isFinite(value) && value > 0)) continue;
    out[key] = value;
  }
  return out as unknown as MediaMetadataRecord;
}

const WAVEFORM_RESULT_KEYS = ["waveformUpdatedAt", "waveformPath", "waveformReadyUntilSec", "waveformErrorCode"] as const;
const SUBTITLE_KEYS = ["subtitleStatus", "subtitleJobId", "subtitleTrackId", "subtitleMediaFingerprint"] as const;

/** The record with its waveform to be made again: "pending" and no result (unless none can be made). */
export function resetWaveformFields<R extends Partial<MediaMetadataRecord>>(record: R): R {
  if (record.waveformStatus === "not_available") return record;
  const out: R = { ...record, waveformStatus: "pending" };
  for (const key of WAVEFORM_RESULT_KEYS) delete out[key];
  return out;
}

/** The record without the transcription applied to it. */
export function resetSubtitleFields<R extends Partial<MediaMetadataRecord>>(record: R): R {
  const out: R = { ...record };
  for (const key of SUBTITLE_KEYS) delete out[key];
  return out;
}

/** A media item in memory: its record without size and modification time, a file handle and its URL. */
export type MediaAsset = Omit<MediaMetadataRecord, "size" | "lastModified"> & {
  /** The item's name and MIME type; no content. */
  file: File;
  /** The asset-protocol URL of `sourcePath`; absent while unresolved. */
  url?: string;
};

export interface SourceFileDescriptor {
  path: string;
  size: number;
  lastModified: number;
}

/** Path, size and modification time of the files behind media items' file handles. */
export const sourceFileDescriptors = new WeakMap<File, SourceFileDescriptor>();

export interface FolderRecord {
  id: string;
  name: string;
  createdAt: string;
  updatedAt: string;
}

export interface Folder {
  id: string;
  name: string;
  createdAt: Date;
  updatedAt: Date;
}

export function folderToRecord(folder: Folder): FolderRecord {
  return {
    id: folder.id,
    name: folder.name,
    createdAt: folder.createdAt.toISOString(),
    updatedAt: folder.updatedAt.toISOString(),
  };
}

export function folderFromRecord(record: FolderRecord): Folder {
  return {
    id: record.id,
    name: record.name,
    createdAt: new Date(record.createdAt),
    updatedAt: new Date(record.updatedAt),
  };
}
