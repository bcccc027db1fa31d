// Projects made while a video's size was the size of its stored picture: a phone's
// portrait clip (stored landscape with a quarter turn) or an anamorphic recording
// (stored narrower than shown) gave the project a canvas of the stored size. Their
// media records are probed again when read (NativeStorageAdapter), and the canvas then
// takes the shown size, as a project made now would have it.
import type { MediaAsset } from "./mediaRecord";
import { getMainTrack, type CanvasSize, type Project, type TrackRecord } from "./projectRecord";

/** The project's earliest main-track video and its media item, or null. */
function primaryVideoAsset(tracks: readonly TrackRecord[], assets: readonly MediaAsset[]): MediaAsset | null {
  const main = getMainTrack({ tracks });
  const first = main?.elements
    .filter((e) => e.type === "video")
    .reduce<(typeof main.elements)[number] | null>((a, e) => (a === null || e.startTime < a.startTime ? e : a), null);
  if (!first) return null;
  return assets.find((a) => a.id === first.mediaId && a.type === "video") ?? null;
}

/**
 * The canvas a project should have now, or null when it has the right one: a canvas
 * of exactly the primary video's stored size, where the video is shown at another
 * size, was taken from the stored size.
 */
export function shownCanvasFor(project: Project, tracks: readonly TrackRecord[], assets: readonly MediaAsset[]): CanvasSize | null {
  const asset = primaryVideoAsset(tracks, assets);
  if (!asset) return null;
  const { width, height, codedWidth, codedHeight } = asset;
  if (!(width && height && codedWidth && codedHeight)) return null;
  const canvas = project.settings.canvasSize;
  if (canvas.width !== codedWidth || canvas.height !== codedHeight) return null;
  if (width === canvas.width && height === canvas.height) return null;
  return { width, height };
}

/**
 * The tracks with every placed element (text, image, video) at the same place
 * relative to a canvas of `to` as it had on one of `from`: positions are offsets
 * from the canvas centre in canvas pixels, so each axis is scaled by its ratio.
 */
export function placeOnCanvas(tracks: readonly TrackRecord[], from: CanvasSize, to: CanvasSize): TrackRecord[] {
  const sx = from.width > 0 ? to.width / from.width : 1;
  const sy = from.height > 0 ? to.height / from.height : 1;
  return tracks.map((track) => {
    if (track.type === "audio") return track;
    const elements = track.elements.map((e) => {
      const position = e.transform?.position;
      if (!position || (position.x === 0 && position.y === 0)) return e;
      return { ...e, transform: { ...e.transform, position: { x: position.x * sx, y: position.y * sy } } };
    });
    return { ...track, elements } as TrackRecord;
  });
}
