// The records of projects and media items as calls of the native storage
// commands, and back. The native side stores opaque JSON; failures arrive as texts.
import {
  clearMediaMetadata,
  deleteMediaMetadata,
  deleteProjectRecord,
  getVideoInfo,
  listProjectRecordIds,
  loadAllMediaMetadata,
  loadAllProjectRecords,
  loadMediaMetadata,
  loadProjectRecord,
  resolveSourceMedia,
  saveMediaMetadata,
  saveProjectRecord,
} from "@/native/commands";
import { assetUrl } from "@/native/shell";
import {
  buildMediaMetadataRecord,
  resetWaveformFields,
  sourceFileDescriptors,
  type MediaAsset,
  type MediaMetadataRecord,
  type MediaType,
  type SourceErrorCode,
} from "./mediaRecord";
import { mediaMimeType } from "./mediaMimeTypes";
import { markOpenStep } from "./openMarks";
import { computeTotalDuration, readStoredProject, serializeProject, type Project, type ProjectMetadata } from "./projectRecord";

/** The text of a failure: a native plain text as it is, an error's message. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** `failureText` of an error, or the fallback when there is no error or it says nothing. */
export function failureTextOr(error: unknown, fallback: string): string {
  const text = error === undefined || error === null ? "" : failureText(error);
  return text || fallback;
}

export function classifySourceError(error: unknown): SourceErrorCode {
  const text = failureText(error).toLowerCase();
  if (text.includes("no such file") || text.includes("not found") || text.includes("does not exist")) return "missing";
  if (text.includes("absolute") || text.includes("canonicalize")) return "invalid_path";
  if (text.includes("permission denied")) return "permission_denied";
  return "unknown";
}

/** The probe's fields of a video's picture, as the media record keeps them. */
const PICTURE_KEYS = ["width", "height", "rotation", "codedWidth", "codedHeight", "sampleAspectNumerator", "sampleAspectDenominator"] as const;

/**
 * A video record probed when its size was the stored picture's (it has no `rotation`)
 * probed again, so that its size is the picture as shown, turned and with its pixels'
 * shape; the record as it was when the file cannot be probed now.
 */
async function withShownSize(record: MediaMetadataRecord): Promise<MediaMetadataRecord> {
  if (record.type !== "video" || record.rotation !== undefined) return record;
  try {
    const info = await getVideoInfo(record.sourcePath);
    if (!(info.width > 0) || !(info.height > 0) || typeof info.rotation !== "number") return record;
    const next: MediaMetadataRecord = { ...record };
    for (const key of PICTURE_KEYS) if (info[key] !== undefined) next[key] = info[key];
    return next;
  } catch (error) {
    console.warn(`Could not probe the picture of media ${record.id} again:`, error);
    return record;
  }
}

export function mimeTypeFor(type: MediaType, name: string): string {
  if (!name) return "";
  const dot = name.lastIndexOf(".");
  const extension = dot === -1 ? "" : name.slice(dot + 1).toLowerCase();
  if (type !== "video" && type !== "audio" && type !== "image") return "";
  return mediaMimeType(type, extension, "loaded");
}

/** An empty file handle naming a source file, with its descriptor registered. */
export function makeSourceHandle(
  name: string,
  type: string,
  descriptor: { path: string; size: number; lastModified: number },
): File {
  const file = new File([], name, { type, lastModified: descriptor.lastModified || Date.now() });
  sourceFileDescriptors.set(file, { ...descriptor });
  return file;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const toDate = (value: unknown) => {
  const d = new Date(value as string);
  return Number.isNaN(d.getTime()) ? new Date(0) : d;
};

/** A listing entry read from a stored record as it is, without migrating it. */
export function metadataFromStoredRecord(record: Record<string, unknown>): ProjectMetadata {
  const m = isPlainObject(record.metadata) ? record.metadata : {};
  const tracks = Array.isArray(record.tracks) ? record.tracks : [];
  const out: ProjectMetadata = {
    id: m.id as string,
    name: m.name as string,
    thumbnail: m.thumbnail as string | undefined,
    folderId: (m.folderId as string | null | undefined) ?? null,
    duration: typeof m.duration === "number" ? m.duration : computeTotalDuration({ tracks }),
    createdAt: toDate(m.createdAt),
    updatedAt: toDate(m.updatedAt),
  };
  if (out.thumbnail === undefined) delete out.thumbnail;
  return out;
}

const newestFirst = (list: ProjectMetadata[]) => list.sort((a, b) => b.updatedAt.getTime() - a.updatedAt.getTime());

export interface UnreadableProject {
  id: string;
  error: string;
}

export class NativeStorageAdapter {
  async saveProject({ project }: { project: Project }): Promise<void> {
    await saveProjectRecord(project.metadata.id, serializeProject({ project }));
  }

  async loadProject({ id }: { id: string }): Promise<{ project: Project } | null> {
    const stored = await loadProjectRecord(id);
    markOpenStep("record");
    if (stored === null || stored === undefined) return null;
    return { project: await readStoredProject(stored) };
  }

  async loadAllProjectsMetadata(): Promise<ProjectMetadata[]> {
    const records = await loadAllProjectRecords();
    return newestFirst((records ?? []).filter(isPlainObject).map(metadataFromStoredRecord));
  }

  /**
   * The project list, also when some records cannot be read: when the whole
   * listing fails, each stored record is read on its own and the ones that fail
   * are named instead of hiding the others.
   */
  async loadProjectListing(): Promise<{ projects: ProjectMetadata[]; unreadable: UnreadableProject[] }> {
    let listingError: unknown;
    try {
      return { projects: await this.loadAllProjectsMetadata(), unreadable: [] };
    } catch (error) {
      listingError = error;
    }
    let ids: string[];
    try {
      ids = await listProjectRecordIds();
    } catch {
      throw listingError;
    }
    const results = await Promise.all(
      ids.map(async (id) => {
        try {
          return { id, record: await loadProjectRecord(id) };
        } catch (error) {
          return { id, error: failureText(error) };
        }
      }),
    );
    const projects: ProjectMetadata[] = [];
    const unreadable: UnreadableProject[] = [];
    for (const r of results) {
      if ("error" in r) unreadable.push({ id: r.id, error: r.error as string });
      else if (isPlainObject(r.record)) projects.push(metadataFromStoredRecord(r.record));
    }
    return { projects: newestFirst(projects), unreadable };
  }

  async deleteProject({ id }: { id: string }): Promise<void> {
    await deleteProjectRecord(id);
  }

  async saveMediaMetadata({ projectId, metadata }: { projectId: string; metadata: MediaMetadataRecord }): Promise<void> {
    await saveMediaMetadata(projectId, metadata.id, metadata);
  }

  async saveMediaAsset({ projectId, mediaAsset }: { projectId: string; mediaAsset: MediaAsset }): Promise<void> {
    const descriptor = mediaAsset.file ? sourceFileDescriptors.get(mediaAsset.file) : undefined;
    let sourcePath = mediaAsset.sourcePath || descriptor?.path;
    if (!sourcePath) throw new Error(`Source path is required for desktop storage (${mediaAsset.name})`);
    const handleSize = mediaAsset.file?.size ?? 0;
    let size = handleSize > 0 ? handleSize : (descriptor?.size ?? 0);
    const handleTime = mediaAsset.file?.lastModified ?? 0;
    let lastModified = handleTime > 0 ? handleTime : (descriptor?.lastModified ?? 0);
    let sourceStatus = mediaAsset.sourceStatus;
    let sourceErrorCode = mediaAsset.sourceErrorCode;
    if (sourceStatus !== "unresolved") {
      try {
        const resolved = await resolveSourceMedia(sourcePath);
        sourcePath = resolved.sourcePath;
        size = resolved.size;
        lastModified = resolved.lastModified;
        sourceStatus = "resolved";
        sourceErrorCode = undefined;
      } catch (error) {
        sourceStatus = "unresolved";
        sourceErrorCode = classifySourceError(error);
      }
    }
    const metadata = buildMediaMetadataRecord({
      ...mediaAsset,
      sourcePath,
      size,
      lastModified,
      sourceStatus,
      sourceErrorCode,
    });
    await this.saveMediaMetadata({ projectId, metadata });
  }

  async loadMediaAsset({ projectId, id }: { projectId: string; id: string }): Promise<MediaAsset | null> {
    const stored = await loadMediaMetadata<MediaMetadataRecord>(projectId, id);
    if (!stored) return null;
    if (!stored.sourcePath) {
      console.warn(`Missing source path in media metadata for asset ${id}`);
      return null;
    }
    let record: MediaMetadataRecord = { ...stored };
    let url: string | undefined;
    try {
      const resolved = await resolveSourceMedia(stored.sourcePath);
      record = { ...record, sourcePath: resolved.sourcePath, sourceStatus: "resolved", size: resolved.size, lastModified: resolved.lastModified };
      delete record.sourceErrorCode;
      if (resolved.size !== stored.size || resolved.lastModified !== stored.lastModified) record = resetWaveformFields(record);
      url = assetUrl(resolved.sourcePath);
      record = await withShownSize(record);
    } catch (error) {
      record = { ...record, sourceStatus: "unresolved", sourceErrorCode: classifySourceError(error) };
    }
    const rebuilt = buildMediaMetadataRecord(record);
    if (JSON.stringify(rebuilt) !== JSON.stringify(stored)) {
      await this.saveMediaMetadata({ projectId, metadata: rebuilt });
    }
    const file = makeSourceHandle(rebuilt.name, mimeTypeFor(rebuilt.type, rebuilt.name), {
      path: rebuilt.sourcePath,
      size: rebuilt.size,
      lastModified: rebuilt.lastModified,
    });
    const { size: _size, lastModified: _lastModified, ...rest } = rebuilt;
    return { ...rest, file, ...(url !== undefined ? { url } : {}) };
  }

  async loadAllMediaAssets({ projectId }: { projectId: string }): Promise<MediaAsset[]> {
    const records = (await loadAllMediaMetadata<MediaMetadataRecord>(projectId)) ?? [];
    const assets = await Promise.all(records.map((r) => this.loadMediaAsset({ projectId, id: r.id })));
    return assets.filter((a): a is MediaAsset => a !== null);
  }

  async deleteMediaAsset({ projectId, id }: { projectId: string; id: string }): Promise<void> {
    await deleteMediaMetadata(projectId, id);
  }

  async deleteProjectMedia({ projectId }: { projectId: string }): Promise<void> {
    await clearMediaMetadata(projectId);
  }
}

export const storageAdapter = new NativeStorageAdapter();
