import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaAsset } from "@/core/mediaRecord";
import type { TrackRecord } from "@/core/projectRecord";
import { asset, audioElement, fakeSinks, makeMixer, useFakeAudioClock, videoElement } from "@/test/fakeAudioEngine";
import { AudioClipCollection } from "./audioClips";

let tracks: TrackRecord[] = [];
let assets: MediaAsset[] = [];
const scene = { tracks: () => tracks, assets: () => assets, total: () => 60 };

beforeEach(() => {
  tracks = [];
  assets = [];
  useFakeAudioClock();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the mixer with the clip collection", () => {
  it("re-reads a relinked media item in the next run", async () => {
    let fail = true;
    const reads: string[] = [];
    const collection = new AudioClipCollection({
      fetchUrlBytes: async (url) => {
        reads.push(url);
        if (fail) throw new Error("gone");
        return new Uint8Array([1, 2, 3]).buffer;
      },
      fetchRemoteBytes: async () => new Uint8Array(),
      assetUrl: (p) => `asset:${p}`,
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { mixer, media } = makeMixer(fakeSinks([]), scene);
    mixer.setClipCollector(collection.collector());
    assets = [asset("song", "audio")];
    tracks = [{ id: "a", name: "A", type: "audio", muted: false, elements: [audioElement("e1", "song")] }];
    const args = { tracks, mediaAssets: assets, excludeMediaIds: new Set<string>() };
    expect(await collection.collectAudioClips(args)).toEqual([]);
    expect(await collection.collectAudioClips(args)).toEqual([]);
    expect(reads).toHaveLength(1);
    fail = false;
    for (const cb of media.relinked) cb({ mediaId: "song" });
    const clips = await collection.collectAudioClips(args);
    expect(clips.map((c) => [c.id, c.sourceKey, c.file.size])).toEqual([["e1", "song", 3]]);
    expect(reads).toHaveLength(2);
  });
});

describe("clip collection", () => {
  const collectionWith = (library: string[] = []) =>
    new AudioClipCollection({
      fetchUrlBytes: async () => new Uint8Array([1]).buffer,
      fetchRemoteBytes: async (url) => {
        library.push(url);
        if (url.includes("broken")) throw "404";
        return new Uint8Array([9, 9]);
      },
      assetUrl: (p) => `asset:${p}`,
    });

  it("lists library clips first, leaves out the main video's media and silent videos, and marks mutes", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const library: string[] = [];
    const collection = collectionWith(library);
    const mediaAssets = [
      asset("main", "video"),
      asset("other", "video"),
      asset("silent", "video", { audioStreamCount: 0 }),
      asset("song", "audio"),
    ];
    const t: TrackRecord[] = [
      { id: "v", name: "Main", type: "video", isMain: true, muted: false, elements: [videoElement("m1", "main")] },
      { id: "v2", name: "B-roll", type: "video", isMain: false, muted: true, elements: [videoElement("m2", "main"), videoElement("o1", "other"), videoElement("s1", "silent")] },
      {
        id: "a",
        name: "Music",
        type: "audio",
        muted: false,
        elements: [audioElement("up", "song", { muted: true }), audioElement("lib"), audioElement("missing", "nope"), audioElement("broken")],
      },
    ];
    const clips = await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(clips.map((c) => [c.id, c.sourceKey, c.muted, c.file.name])).toEqual([
      ["lib", "lib", false, "lib.mp3"],
      ["o1", "other", true, "other.file"],
      ["up", "song", true, "song.file"],
    ]);
    // Library audio is asked for once per URL, failures included.
    await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(library).toEqual(["https://library.example/lib.mp3", "https://library.example/broken.mp3"]);
  });
});
