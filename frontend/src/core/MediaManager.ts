// The media items of the open project, including relinking a moved source file.
import { resolveSourceMedia, validateRelinkCandidate } from "@/native/commands";
import { assetUrl } from "@/native/shell";
import type { RelinkCandidate, ResolvedSourceMedia } from "@/native/types";
import { ChangeNotifier } from "./ChangeNotifier";
import type { EditorCore } from "./EditorCore";
import { resetSubtitleFields, resetWaveformFields, sourceFileDescriptors, type MediaAsset } from "./mediaRecord";
import { failureText, makeSourceHandle, storageAdapter } from "./NativeStorageAdapter";
import { newId } from "./projectRecord";

export type RelinkErrorCode =
  | "size_mismatch"
  | "unsupported_media_kind"
  | "media_kind_mismatch"
  | "probe_failed"
  | "unreadable_source";

const RELINK_CODES: readonly RelinkErrorCode[] = [
  "size_mismatch",
  "unsupported_media_kind",
  "media_kind_mismatch",
  "probe_failed",
  "unreadable_source",
];

export class RelinkValidationError extends Error {
  readonly name = "RelinkValidationError";
  constructor(
    readonly code: RelinkErrorCode,
    message: string,
    readonly expectedSize?: number,
    readonly actualSize?: number,
  ) {
    super(message);
  }
}

/** A native relink failure as a coded error: "unreadable_source: reason" becomes that code and the reason. */
export function relinkErrorFromFailure(error: unknown): RelinkValidationError {
  const text =
    typeof error === "string" ? error : error instanceof Error ? error.message : error ? failureText(error) : "";
  const message = text || "Failed to validate relink file";
  const lower = message.toLowerCase();
  const code = RELINK_CODES.find((c) => lower.includes(c));
  if (!code) return new RelinkValidationError("probe_failed", message);
  return new RelinkValidationError(code, message.replace(/^[A-Za-z_]+:\s*/, ""));
}

type RemovedCallback = (info: { projectId: string; mediaId: string }) => Promise<void> | void;
type RelinkedCallback = (info: { projectId: string; mediaId: string; fingerprintChanged: boolean }) => Promise<void> | void;

function releaseBlobUrls(asset: MediaAsset): void {
  for (const url of [asset.url, asset.thumbnailUrl]) {
    if (url?.startsWith("blob:")) URL.revokeObjectURL(url);
  }
}

export class MediaManager extends ChangeNotifier {
  private assets: MediaAsset[] = [];
  private isLoading = false;
  private assetRemovedCallbacks = new Set<RemovedCallback>();
  private assetRelinkedCallbacks = new Set<RelinkedCallback>();

  constructor(private readonly editor: EditorCore) {
    super();
  }

  getAssets(): MediaAsset[] {
    return this.assets;
  }
  getUnresolvedAssets(): MediaAsset[] {
    return this.assets.filter((a) => a.sourceStatus === "unresolved");
  }
  getIsLoading(): boolean {
    return this.isLoading;
  }

  onAssetRemoved(callback: RemovedCallback): () => void {
    this.assetRemovedCallbacks.add(callback);
    return () => this.assetRemovedCallbacks.delete(callback);
  }
  onAssetRelinked(callback: RelinkedCallback): () => void {
    this.assetRelinkedCallbacks.add(callback);
    return () => this.assetRelinkedCallbacks.delete(callback);
  }

  async addMediaAsset({ projectId, asset }: { projectId: string; asset: Omit<MediaAsset, "id"> & { id?: string } }): Promise<MediaAsset> {
    const id = newId();
    const path = asset.sourcePath || (asset.file ? sourceFileDescriptors.get(asset.file)?.path : undefined);
    if (!path) throw new Error(`Source path is required for media ${asset.name}`);
    let resolved: ResolvedSourceMedia;
    try {
      resolved = await resolveSourceMedia(path);
    } catch (error) {
      console.error("Failed to resolve source media path:", error);
      throw new Error(error instanceof Error ? error.message : `Failed to resolve source media ${asset.name}`);
    }
    if (asset.file) {
      sourceFileDescriptors.set(asset.file, {
        path: resolved.sourcePath,
        size: resolved.size,
        lastModified: resolved.lastModified,
      });
    }
    const item: MediaAsset = {
      ...asset,
      id,
      sourcePath: resolved.sourcePath,
      sourceStatus: "resolved",
      url: assetUrl(resolved.sourcePath),
    } as MediaAsset;
    delete item.sourceErrorCode;
    this.assets = [...this.assets, item];
    this.notify();
    try {
      await storageAdapter.saveMediaAsset({ projectId, mediaAsset: item });
    } catch (error) {
      console.error("Failed to save media asset:", error);
      this.assets = this.assets.filter((a) => a !== item);
      this.notify();
      throw error;
    }
    return item;
  }

  async relinkMediaAsset({
    projectId,
    mediaId,
    sourcePath,
    allowSizeMismatch = false,
  }: {
    projectId: string;
    mediaId: string;
    sourcePath: string;
    allowSizeMismatch?: boolean;
  }): Promise<MediaAsset> {
    const item = this.assets.find((a) => a.id === mediaId);
    if (!item) throw new Error(`Media asset ${mediaId} not found`);
    let candidate: RelinkCandidate;
    try {
      candidate = await validateRelinkCandidate(sourcePath);
    } catch (error) {
      throw relinkErrorFromFailure(error);
    }
    if (item.type !== "video" && item.type !== "audio") {
      throw new RelinkValidationError("unsupported_media_kind", "Relink is only supported for audio and video assets");
    }
    if (candidate.mediaKind !== item.type) {
      throw new RelinkValidationError("media_kind_mismatch", `Relink requires a ${item.type} file`);
    }
    const descriptor = item.file ? sourceFileDescriptors.get(item.file) : undefined;
    const knownSize = descriptor?.size ?? ((item.file?.size ?? 0) > 0 ? item.file.size : undefined);
    const knownTime = descriptor?.lastModified ?? ((item.file?.lastModified ?? 0) > 0 ? item.file.lastModified : undefined);
    if (knownSize !== undefined && knownSize !== candidate.size && !allowSizeMismatch) {
      throw new RelinkValidationError(
        "size_mismatch",
        "Selected file size does not match original source size",
        knownSize,
        candidate.size,
      );
    }
    const changed =
      knownSize === undefined || knownTime === undefined || knownSize !== candidate.size || knownTime !== candidate.lastModified;
    const file = makeSourceHandle(item.name, item.file?.type ?? "", {
      path: candidate.sourcePath,
      size: candidate.size,
      lastModified: candidate.lastModified,
    });
    let relinked: MediaAsset = {
      ...item,
      file,
      sourcePath: candidate.sourcePath,
      sourceStatus: "resolved",
      url: assetUrl(candidate.sourcePath),
    };
    delete relinked.sourceErrorCode;
    if (changed) relinked = resetSubtitleFields(resetWaveformFields(relinked));
    this.assets = this.assets.map((a) => (a === item ? relinked : a));
    this.notify();
    try {
      await storageAdapter.saveMediaAsset({ projectId, mediaAsset: relinked });
    } catch (error) {
      this.assets = this.assets.map((a) => (a === relinked ? item : a));
      this.notify();
      throw error;
    }
    for (const callback of [...this.assetRelinkedCallbacks]) {
      try {
        await callback({ projectId, mediaId, fingerprintChanged: changed });
      } catch (error) {
        console.error("Asset relink callback failed:", error);
      }
    }
    return relinked;
  }

  async removeMediaAsset({ projectId, id }: { projectId: string; id: string }): Promise<void> {
    const item = this.assets.find((a) => a.id === id);
    if (item) releaseBlobUrls(item);
    this.assets = this.assets.filter((a) => a.id !== id);
    this.notify();
    const tracks = this.editor.timeline.getTracks();
    if (tracks.some((t) => t.elements.some((e) => (e as { mediaId?: string }).mediaId === id))) {
      this.editor.timeline.updateTracks(
        tracks.map((t) => ({ ...t, elements: t.elements.filter((e) => (e as { mediaId?: string }).mediaId !== id) }) as typeof t),
      );
    }
    try {
      await storageAdapter.deleteMediaAsset({ projectId, id });
    } catch (error) {
      console.error("Failed to delete media asset:", error);
    }
    for (const callback of [...this.assetRemovedCallbacks]) {
      try {
        await callback({ projectId, mediaId: id });
      } catch (error) {
        console.error("Asset removal callback failed:", error);
      }
    }
  }

  /** Starts reading a project's media items, for `loadProjectMedia`. */
  readProjectMedia({ projectId }: { projectId: string }): Promise<MediaAsset[]> {
    const read = storageAdapter.loadAllMediaAssets({ projectId });
    // A read that is not used (the record was missing, or the load was overtaken) fails quietly.
    read.catch(() => {});
    return read;
  }

  /**
   * The project's media items; `read` is a read of them already under way (a project
   * being opened reads them beside its record).
   */
  async loadProjectMedia({ projectId, read }: { projectId: string; read?: Promise<MediaAsset[]> }): Promise<void> {
    this.isLoading = true;
    this.notify();
    try {
      this.assets = await (read ?? storageAdapter.loadAllMediaAssets({ projectId }));
      this.notify();
    } catch (error) {
      console.error("Failed to load media assets:", error);
    } finally {
      this.isLoading = false;
      this.notify();
    }
  }

  clearAllAssets(): void {
    for (const a of this.assets) releaseBlobUrls(a);
    this.assets = [];
    this.notify();
  }

  patchAsset(id: string, patch: Partial<MediaAsset>): void {
    const item = this.assets.find((a) => a.id === id);
    if (!item) return;
    const differs = Object.entries(patch).some(
      ([key, value]) => value !== undefined && (item as Record<string, unknown>)[key] !== value,
    );
    if (!differs) return;
    const next = { ...item, ...patch } as MediaAsset;
    this.assets = this.assets.map((a) => (a === item ? next : a));
    this.notify();
  }

  updateAssetWaveform(id: string, patch: Partial<MediaAsset>): void {
    this.patchAsset(id, patch);
  }

  updateAssetSubtitle(id: string, patch: Partial<MediaAsset>): void {
    this.patchAsset(id, patch);
  }
}
