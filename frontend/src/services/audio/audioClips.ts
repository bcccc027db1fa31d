// Turns the timeline's sounds into the mixer's clips: audio elements (uploaded
// files and library audio) and the sound of video elements that the player does
// not play. File bytes are read once and kept in small caches.
import type { AudioClip, AudioClipCollector } from "@/core/AudioManager";
import type { MediaAsset } from "@/core/mediaRecord";
import type { AudioElement, TrackRecord, VideoElement } from "@/core/projectRecord";
import { LruMap } from "@/lib/LruMap";
import { fetchRemoteFileBytes } from "@/native/commands";
import { assetUrl } from "@/native/shell";

const CACHE_ENTRIES = 64;

export interface AudioClipSources {
  /** The bytes behind a local file's URL. */
  fetchUrlBytes(url: string): Promise<ArrayBuffer>;
  fetchRemoteBytes(url: string): Promise<Uint8Array>;
  assetUrl(path: string): string;
}

const pageSources: AudioClipSources = {
  async fetchUrlBytes(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status} for ${url}`);
    return response.arrayBuffer();
  },
  fetchRemoteBytes: (url) => fetchRemoteFileBytes(url),
  assetUrl: (path) => assetUrl(path),
};

const holdsBytes = (file: File | undefined): file is File => !!file && file.size > 0;

export class AudioClipCollection {
  readonly bytes = new LruMap<string, Promise<ArrayBuffer | null>>(CACHE_ENTRIES);
  readonly files = new LruMap<string, Promise<File | null>>(CACHE_ENTRIES);
  readonly library = new LruMap<string, Promise<File | null>>(CACHE_ENTRIES);

  constructor(private readonly sources: AudioClipSources = pageSources) {}

  readMediaBytes(item: MediaAsset): Promise<ArrayBuffer | null> {
    if (holdsBytes(item.file)) return item.file.arrayBuffer();
    if (item.sourceStatus !== "resolved" || !item.sourcePath) return Promise.resolve(null);
    const cached = this.bytes.get(item.id);
    if (cached) return cached;
    const read = (async () => {
      try {
        const url = item.url || this.sources.assetUrl(item.sourcePath);
        return await this.sources.fetchUrlBytes(url);
      } catch (error) {
        console.warn("Failed to read media bytes:", error);
        return null;
      }
    })();
    this.bytes.set(item.id, read);
    return read;
  }

  hydrateMediaFile(item: MediaAsset): Promise<File | null> {
    if (holdsBytes(item.file)) return Promise.resolve(item.file);
    if (item.sourceStatus !== "resolved" || !item.sourcePath) return Promise.resolve(null);
    const cached = this.files.get(item.id);
    if (cached) return cached;
    const made = (async () => {
      try {
        const bytes = await this.readMediaBytes(item);
        if (!bytes) return null;
        return new File([bytes], item.name, {
          type: item.file?.type || "application/octet-stream",
          lastModified: item.file?.lastModified || Date.now(),
        });
      } catch (error) {
        console.warn("Failed to hydrate media file from source path:", error);
        return null;
      }
    })();
    this.files.set(item.id, made);
    return made;
  }

  fetchLibraryAudio(element: AudioElement): Promise<File | null> {
    const url = element.sourceUrl ?? "";
    const cached = this.library.get(url);
    if (cached) return cached;
    const fetched = (async () => {
      try {
        const bytes = await this.sources.fetchRemoteBytes(url);
        return new File([bytes as BlobPart], `${element.name}.mp3`, { type: "audio/mpeg" });
      } catch (error) {
        console.warn("Failed to fetch library audio:", error);
        return null;
      }
    })();
    this.library.set(url, fetched);
    return fetched;
  }

  /** Forgets a media item's bytes and file, failed lookups included (after a relink). */
  invalidateMedia(mediaId: string): void {
    this.bytes.delete(mediaId);
    this.files.delete(mediaId);
  }

  clear(): void {
    this.bytes.clear();
    this.files.clear();
    this.library.clear();
  }

  async collectAudioClips({
    tracks,
    mediaAssets,
    excludeMediaIds,
  }: {
    tracks: readonly TrackRecord[];
    mediaAssets: readonly MediaAsset[];
    excludeMediaIds: ReadonlySet<string>;
  }): Promise<AudioClip[]> {
    const byId = new Map(mediaAssets.map((a) => [a.id, a]));
    type Pending = { element: AudioElement | VideoElement; sourceKey: string; muted: boolean; file: Promise<File | null> };
    const libraryClips: Pending[] = [];
    const localClips: Pending[] = [];
    for (const track of tracks) {
      const trackMuted = (track.type === "audio" || track.type === "video") && track.muted === true;
      for (const element of track.elements) {
        if (element.type === "audio") {
          const muted = trackMuted || element.muted === true;
          if (element.sourceType === "upload") {
            const item = element.mediaId ? byId.get(element.mediaId) : undefined;
            if (!item) continue;
            localClips.push({ element, sourceKey: item.id, muted, file: this.hydrateMediaFile(item) });
          } else {
            libraryClips.push({ element, sourceKey: element.id, muted, file: this.fetchLibraryAudio(element) });
          }
        } else if (element.type === "video") {
          const item = byId.get(element.mediaId);
          if (!item || excludeMediaIds.has(item.id)) continue;
          const hasSound =
            item.type === "audio" || (item.type === "video" && (item.audioStreamCount === undefined || item.audioStreamCount > 0));
          if (!hasSound) continue;
          const muted = trackMuted || element.muted === true;
          localClips.push({ element, sourceKey: item.id, muted, file: this.hydrateMediaFile(item) });
        }
      }
    }
    const all = [...libraryClips, ...localClips];
    const files = await Promise.all(all.map((p) => p.file));
    const clips: AudioClip[] = [];
    all.forEach((p, i) => {
      const file = files[i];
      if (!file) return;
      clips.push({
        id: p.element.id,
        sourceKey: p.sourceKey,
        file,
        startTime: p.element.startTime,
        duration: p.element.duration,
        trimStart: p.element.trimStart ?? 0,
        trimEnd: p.element.trimEnd ?? 0,
        muted: p.muted,
      });
    });
    return clips;
  }

  /** The collector to install in the mixer. */
  collector(): AudioClipCollector {
    const collect = ((args) => this.collectAudioClips(args)) as AudioClipCollector;
    collect.invalidateMedia = (mediaId) => this.invalidateMedia(mediaId);
    return collect;
  }
}

/** The page's one clip collection; the editor page clears it when it closes. */
export const audioClipCollection = new AudioClipCollection();

export const collectAudioClips = (args: Parameters<AudioClipCollection["collectAudioClips"]>[0]) =>
  audioClipCollection.collectAudioClips(args);
