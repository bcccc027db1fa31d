// The page's half of waveforms: a queue that has the native side build one
// media item's waveform file at a time, a small cache of the windows read from
// those files, and the progress listener that keeps each item's waveform status.
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { LruMap } from "@/lib/LruMap";
import { listen, type UnlistenFn } from "@/native/channel";
import { generateWaveform, readWaveformWindow } from "@/native/commands";
import { waveformWindowKey } from "./waveformWindowKey";

export const WAVEFORM_CACHE_ENTRIES = 32;
export const WAVEFORM_PROGRESS_EVENT = "waveform_progress";

export interface WaveformProgressEvent {
  mediaId: string;
  readyUntilSec: number;
  status: "generating" | "ready" | "failed";
}

export type WaveformProgressCallback = (progress: WaveformProgressEvent) => void;

interface WaveformJob {
  projectId: string;
  mediaId: string;
  filePath: string;
  bucketMs?: number;
}

/** The end time of a window key: the text after its last ":". */
function windowEnd(key: string): number {
  return Number(key.slice(key.lastIndexOf(":") + 1));
}

export class WaveformService {
  private unlisten: UnlistenFn | null = null;
  private subscribing: Promise<void> | null = null;
  private readonly subscribers = new Map<string, Set<WaveformProgressCallback>>();
  private queue: WaveformJob[] = [];
  private processing = false;
  private readonly activeMediaIds = new Set<string>();
  private readonly cache = new LruMap<string, Uint8Array>(WAVEFORM_CACHE_ENTRIES);
  private readonly lastReadyUntilSec = new Map<string, number>();
  private generation = 0;

  /** `editor`: the editor core whose media items the waveforms belong to, when one is open. */
  constructor(private readonly editor: () => Pick<EditorCore, "media"> | null) {}

  init(): Promise<void> {
    if (this.unlisten) return Promise.resolve();
    if (!this.subscribing) {
      const generation = this.generation;
      this.subscribing = listen<WaveformProgressEvent>(WAVEFORM_PROGRESS_EVENT, (event) => this.handleProgress(event.payload))
        .then((unlisten) => {
          // A destroy during the subscription ends it at once.
          if (generation !== this.generation) unlisten();
          else this.unlisten = unlisten;
        })
        .finally(() => {
          this.subscribing = null;
        });
    }
    return this.subscribing;
  }

  destroy(): void {
    this.generation += 1;
    this.unlisten?.();
    this.unlisten = null;
    this.subscribing = null;
    this.subscribers.clear();
    this.queue = [];
    this.activeMediaIds.clear();
    this.cache.clear();
    this.lastReadyUntilSec.clear();
    this.processing = false;
  }

  /** How many windows are cached (for tests and diagnostics). */
  cachedWindowKeys(): string[] {
    return [...this.cache.keys()];
  }

  private dropWindows(mediaId: string, beyondSec?: number): void {
    const prefix = `${mediaId}:`;
    if (beyondSec === undefined) this.cache.deleteByPrefix(prefix);
    else this.cache.deleteWhere((key) => key.startsWith(prefix) && windowEnd(key) > beyondSec);
  }

  private media(mediaId: string): MediaAsset | undefined {
    return this.editor()?.media.getAssets().find((a) => a.id === mediaId);
  }

  private patch(mediaId: string, patch: Partial<MediaAsset>): void {
    this.editor()?.media.updateAssetWaveform(mediaId, patch);
  }

  private notify(progress: WaveformProgressEvent): void {
    for (const callback of [...(this.subscribers.get(progress.mediaId) ?? [])]) {
      try {
        callback(progress);
      } catch (error) {
        console.error("Waveform progress callback failed:", error);
      }
    }
  }

  private handleProgress(progress: WaveformProgressEvent): void {
    if (!progress || typeof progress.mediaId !== "string") return;
    const { mediaId } = progress;
    const previous = this.lastReadyUntilSec.get(mediaId) ?? 0;
    if (progress.status === "ready") {
      this.dropWindows(mediaId);
      this.lastReadyUntilSec.delete(mediaId);
      this.patch(mediaId, {
        waveformStatus: "ready",
        waveformReadyUntilSec: progress.readyUntilSec,
        waveformUpdatedAt: Date.now(),
      });
    } else {
      // Windows reaching past what was written last time were read half-written.
      this.dropWindows(mediaId, previous);
      this.lastReadyUntilSec.set(mediaId, progress.readyUntilSec);
      if (progress.status === "generating") {
        const item = this.media(mediaId);
        if (item && item.waveformStatus !== "generating") this.patch(mediaId, { waveformStatus: "generating" });
      } else if (progress.status === "failed") {
        this.patch(mediaId, { waveformStatus: "failed" });
      }
    }
    this.notify(progress);
  }

  subscribeWaveformProgress({ mediaId }: { mediaId: string }, callback: WaveformProgressCallback): () => void {
    let set = this.subscribers.get(mediaId);
    if (!set) {
      set = new Set();
      this.subscribers.set(mediaId, set);
    }
    set.add(callback);
    return () => {
      const current = this.subscribers.get(mediaId);
      if (!current) return;
      current.delete(callback);
      if (current.size === 0) this.subscribers.delete(mediaId);
    };
  }

  ensureWaveform({ projectId, mediaAsset, bucketMs }: { projectId: string; mediaAsset: MediaAsset; bucketMs?: number }): void {
    const item = mediaAsset;
    if (item.waveformStatus === "not_available" || item.sourceStatus !== "resolved" || !item.sourcePath) return;
    const modified = item.file?.lastModified;
    const stale =
      item.waveformStatus === "ready" &&
      typeof item.waveformUpdatedAt === "number" &&
      typeof modified === "number" &&
      modified > 0 &&
      modified > item.waveformUpdatedAt;
    if (item.waveformStatus === "ready" && !stale) return;
    if (stale) this.dropWindows(item.id);
    if (this.activeMediaIds.has(item.id) || this.queue.some((job) => job.mediaId === item.id)) return;
    this.queue.push({ projectId, mediaId: item.id, filePath: item.sourcePath, bucketMs });
    void this.processQueue();
  }

  async getWaveformWindow({
    projectId,
    mediaId,
    startTime,
    endTime,
  }: {
    projectId: string;
    mediaId: string;
    startTime: number;
    endTime: number;
  }): Promise<Uint8Array> {
    const key = waveformWindowKey(mediaId, startTime, endTime);
    const cached = this.cache.get(key);
    if (cached) return cached;
    const bytes = await readWaveformWindow(projectId, mediaId, startTime, endTime);
    if (bytes.length > 0) this.cache.set(key, bytes);
    return bytes;
  }

  prioritize(mediaId: string): void {
    const index = this.queue.findIndex((job) => job.mediaId === mediaId);
    if (index <= 0) return;
    const [job] = this.queue.splice(index, 1);
    this.queue.unshift(job!);
  }

  invalidateWaveform({ mediaId }: { projectId: string; mediaId: string }): void {
    this.dropWindows(mediaId);
    this.lastReadyUntilSec.delete(mediaId);
    this.queue = this.queue.filter((job) => job.mediaId !== mediaId);
  }

  clearCache(): void {
    this.cache.clear();
  }

  async processQueue(): Promise<void> {
    if (this.processing) return;
    this.processing = true;
    const generation = this.generation;
    try {
      while (this.queue.length > 0 && generation === this.generation) {
        const job = this.queue.shift()!;
        if (this.activeMediaIds.has(job.mediaId)) continue;
        this.activeMediaIds.add(job.mediaId);
        try {
          const path = await generateWaveform(job.projectId, job.mediaId, job.filePath, job.bucketMs);
          if (generation !== this.generation) return;
          this.patch(job.mediaId, { waveformStatus: "ready", waveformPath: path, waveformUpdatedAt: Date.now() });
        } catch (error) {
          if (generation !== this.generation) return;
          console.error("Waveform generation failed for " + job.mediaId + ":", error);
          this.patch(job.mediaId, { waveformStatus: "failed", waveformErrorCode: "generation_failed" });
          this.notify({ mediaId: job.mediaId, readyUntilSec: 0, status: "failed" });
        } finally {
          this.activeMediaIds.delete(job.mediaId);
        }
      }
    } finally {
      if (generation === this.generation) this.processing = false;
    }
  }
}
