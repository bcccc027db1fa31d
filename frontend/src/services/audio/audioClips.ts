// Turns the timeline's sounds into the mixer's clips: audio elements (uploaded
// files and library audio) and the sound of video elements that the player does not
// play. A clip names the local file its sound is decoded from: a media item's own
// source file, or, for sound that exists only as bytes (library audio fetched by
// URL, an item holding its bytes), a copy written once per editor visit to a
// temporary file, kept in small caches.
import type { AudioClip, AudioClipCollector } from "@/core/AudioManager";
import type { MediaAsset } from "@/core/mediaRecord";
import type { AudioElement, TrackRecord, VideoElement } from "@/core/projectRecord";
import { LruMap } from "@/lib/LruMap";
import { fetchRemoteFileBytes, writeTempUploadFile } from "@/native/commands";

const CACHE_ENTRIES = 64;

export interface AudioClipSources {
  fetchRemoteBytes(url: string): Promise<Uint8Array>;
  /** Writes bytes to a new temporary file; resolves with its path. */
  writeTempFile(name: string, bytes: Uint8Array): Promise<string>;
}

const nativeSources: AudioClipSources = {
  fetchRemoteBytes: (url) => fetchRemoteFileBytes(url),
  writeTempFile: (name, bytes) => writeTempUploadFile(name, bytes),
};

const holdsBytes = (file: File | undefined): file is File => !!file && file.size > 0;

export class AudioClipCollection {
  /** Media id → the temporary copy of an item that holds its bytes but has no source file. */
  readonly files = new LruMap<string, Promise<string | null>>(CACHE_ENTRIES);
  /** URL → the temporary copy of library audio. */
  readonly library = new LruMap<string, Promise<string | null>>(CACHE_ENTRIES);

  constructor(private readonly sources: AudioClipSources = nativeSources) {}

  /** The file to decode a media item's sound from, or null when it has none. */
  mediaFilePath(item: MediaAsset): Promise<string | null> {
    if (item.sourceStatus === "resolved" && item.sourcePath) return Promise.resolve(item.sourcePath);
    if (!holdsBytes(item.file)) return Promise.resolve(null);
    const file = item.file;
    const cached = this.files.get(item.id);
    if (cached) return cached;
    const written = (async () => {
      try {
        return await this.sources.writeTempFile(item.name, new Uint8Array(await file.arrayBuffer()));
      } catch (error) {
        console.warn("Failed to read media bytes:", error);
        return null;
      }
    })();
    this.files.set(item.id, written);
    return written;
  }

  fetchLibraryAudio(element: AudioElement): Promise<string | null> {
    const url = element.sourceUrl ?? "";
    const cached = this.library.get(url);
    if (cached) return cached;
    const fetched = (async () => {
      try {
        const bytes = await this.sources.fetchRemoteBytes(url);
        return await this.sources.writeTempFile(`${element.name}.mp3`, bytes);
      } catch (error) {
        console.warn("Failed to fetch library audio:", error);
        return null;
      }
    })();
    this.library.set(url, fetched);
    return fetched;
  }

  /** Forgets what is kept for a media item, failed lookups included (after a relink). */
  invalidateMedia(mediaId: string): void {
    this.files.delete(mediaId);
  }

  clear(): void {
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
    type Pending = { element: AudioElement | VideoElement; sourceKey: string; muted: boolean; path: Promise<string | null> };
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
            localClips.push({ element, sourceKey: item.id, muted, path: this.mediaFilePath(item) });
          } else {
            libraryClips.push({ element, sourceKey: element.id, muted, path: this.fetchLibraryAudio(element) });
          }
        } else if (element.type === "video") {
          const item = byId.get(element.mediaId);
          if (!item || excludeMediaIds.has(item.id)) continue;
          const hasSound =
            item.type === "audio" || (item.type === "video" && (item.audioStreamCount === undefined || item.audioStreamCount > 0));
          if (!hasSound) continue;
          const muted = trackMuted || element.muted === true;
          localClips.push({ element, sourceKey: item.id, muted, path: this.mediaFilePath(item) });
        }
      }
    }
    const all = [...libraryClips, ...localClips];
    const paths = await Promise.all(all.map((p) => p.path));
    const clips: AudioClip[] = [];
    all.forEach((p, i) => {
      const path = paths[i];
      if (!path) return;
      clips.push({
        id: p.element.id,
        sourceKey: p.sourceKey,
        path,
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
