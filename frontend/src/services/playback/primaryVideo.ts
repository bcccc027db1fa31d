// The video clip that the player shows: the earliest video element of the main
// track (or the one playing at a given time), when its media item can be played.
import type { MediaAsset } from "@/core/mediaRecord";
import { getMainTrack, type TrackRecord, type VideoElement } from "@/core/projectRecord";

export interface PrimaryVideo {
  url: string;
  sourcePath: string;
  element: VideoElement;
  mediaAsset: MediaAsset;
}

export function findPrimaryVideo({
  tracks,
  mediaAssets,
  time,
}: {
  tracks: readonly TrackRecord[];
  mediaAssets: readonly MediaAsset[];
  time?: number;
}): PrimaryVideo | null {
  const main = getMainTrack({ tracks });
  if (!main) return null;
  const videos = main.elements
    .filter((e): e is VideoElement => e.type === "video")
    .sort((a, b) => a.startTime - b.startTime);
  if (videos.length === 0) return null;
  let element = videos[0]!;
  if (time !== undefined) {
    const holding = videos.find((e) => e.startTime <= time && time < e.startTime + e.duration);
    if (holding) element = holding;
  }
  const mediaAsset = mediaAssets.find((a) => a.id === element.mediaId);
  if (!mediaAsset?.url || !mediaAsset.sourcePath) return null;
  if (mediaAsset.type !== "video" || mediaAsset.sourceStatus !== "resolved") return null;
  return { url: mediaAsset.url, sourcePath: mediaAsset.sourcePath, element, mediaAsset };
}

/** The media time of the primary clip at a timeline time; null outside the clip. */
export function mediaTimeForPrimaryVideo(primaryVideo: PrimaryVideo | null, frameTime: number): number | null {
  if (!primaryVideo?.sourcePath) return null;
  const { element } = primaryVideo;
  const r = frameTime - element.startTime;
  if (r < 0 || r > element.duration) return null;
  return r + (element.trimStart ?? 0);
}
