import { describe, expect, it } from "vitest";
import type { MediaAsset } from "./mediaRecord";
import type { Project, TrackRecord } from "./projectRecord";
import { placeOnCanvas, shownCanvasFor } from "./shownCanvas";

const clip = (id: string, mediaId: string, startTime: number) => ({
  id, name: id, type: "video", mediaId, startTime, duration: 5, trimStart: 0, trimEnd: 0, muted: false,
  transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1,
});
const tracksWith = (...elements: ReturnType<typeof clip>[]) =>
  [{ id: "main", name: "Main Track", type: "video", isMain: true, muted: false, elements }] as unknown as TrackRecord[];
const projectOf = (width: number, height: number) => ({ settings: { canvasSize: { width, height } } }) as Project;
const video = (id: string, extra: Partial<MediaAsset>) => ({ id, type: "video", ...extra }) as MediaAsset;

describe("the canvas of a project made while sizes were the stored picture's", () => {
  const phone = video("m", { width: 720, height: 1280, codedWidth: 1280, codedHeight: 720, rotation: 90 });
  it.each([
    ["a canvas of the stored size", projectOf(1280, 720), tracksWith(clip("c", "m", 0)), [phone], { width: 720, height: 1280 }],
    ["a canvas of the shown size already", projectOf(720, 1280), tracksWith(clip("c", "m", 0)), [phone], null],
    ["a video shown as stored", projectOf(1280, 720), tracksWith(clip("c", "m", 0)), [video("m", { width: 1280, height: 720, codedWidth: 1280, codedHeight: 720 })], null],
    ["a record not probed again (no stored size)", projectOf(1280, 720), tracksWith(clip("c", "m", 0)), [video("m", { width: 1280, height: 720 })], null],
    ["the earliest clip decides", projectOf(1280, 720), tracksWith(clip("late", "other", 9), clip("c", "m", 0)), [phone, video("other", { width: 1920, height: 1080, codedWidth: 1280, codedHeight: 720 })], { width: 720, height: 1280 }],
    ["no video on the main track", projectOf(1280, 720), tracksWith(), [phone], null],
  ])("%s", (_, project, tracks, assets, want) => {
    expect(shownCanvasFor(project, tracks, assets)).toEqual(want);
  });

  it("keeps every placed element where it was relative to the canvas", () => {
    const text = { id: "t", type: "text", transform: { scale: 1.5, position: { x: 64, y: 252 }, rotate: 0 } };
    const tracks = [
      { id: "subs", type: "text", elements: [text, { ...text, id: "centre", transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 } }] },
      { id: "music", type: "audio", elements: [{ id: "a", type: "audio" }] },
    ] as unknown as TrackRecord[];
    const placed = placeOnCanvas(tracks, { width: 1280, height: 720 }, { width: 720, height: 1280 });
    const [moved, centre] = (placed[0] as { elements: { transform: unknown }[] }).elements;
    expect(moved!.transform).toEqual({ scale: 1.5, position: { x: 36, y: 448 }, rotate: 0 });
    expect(centre).toBe((tracks[0] as { elements: unknown[] }).elements[1]);
    expect(placed[1]).toBe(tracks[1]);
  });
});
