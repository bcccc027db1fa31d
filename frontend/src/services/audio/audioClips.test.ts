import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaAsset } from "@/core/mediaRecord";
import type { TrackRecord } from "@/core/projectRecord";
import { asset, audioElement, fakeSinks, makeMixer, useFakeAudioClock, videoElement } from "@/test/fakeAudioEngine";
import { AudioClipCollection } from "./audioClips";

// jsdom's File has no arrayBuffer(); the page's has.
const bytesFile = (size: number, name: string) =>
  Object.assign(new File([new Uint8Array(size)], name), { arrayBuffer: async () => new Uint8Array(size).buffer });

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
  it("decodes an item's own source file, and writes an item that only holds bytes again after a relink", async () => {
    let fail = true;
    const written: string[] = [];
    const collection = new AudioClipCollection({
      fetchRemoteBytes: async () => new Uint8Array(),
      writeTempFile: async (name, bytes) => {
        written.push(`${name}:${bytes.length}`);
        if (fail) throw new Error("disk full");
        return `/tmp/uploads/${name}`;
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { mixer, media } = makeMixer(fakeSinks([]), scene);
    mixer.setClipCollector(collection.collector());
    assets = [
      asset("song", "audio"),
      asset("memo", "audio", { sourcePath: undefined, sourceStatus: "unresolved", file: bytesFile(3, "memo.m4a") }),
    ];
    tracks = [{ id: "a", name: "A", type: "audio", muted: false, elements: [audioElement("e1", "song"), audioElement("e2", "memo")] }];
    const args = { tracks, mediaAssets: assets, excludeMediaIds: new Set<string>() };
    const paths = async () => (await collection.collectAudioClips(args)).map((c) => [c.id, c.sourceKey, c.path]);
    expect(await paths()).toEqual([["e1", "song", "/m/song"]]);
    // The failed write stays cached until the item is relinked.
    expect(await paths()).toEqual([["e1", "song", "/m/song"]]);
    expect(written).toEqual(["memo.file:3"]);
    fail = false;
    for (const cb of media.relinked) cb({ mediaId: "memo" });
    expect(await paths()).toEqual([
      ["e1", "song", "/m/song"],
      ["e2", "memo", "/tmp/uploads/memo.file"],
    ]);
    expect(written).toEqual(["memo.file:3", "memo.file:3"]);
  });
});

describe("clip collection", () => {
  it("lists library clips first, leaves out the main video's media and silent videos, and marks mutes", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const library: string[] = [];
    const collection = new AudioClipCollection({
      fetchRemoteBytes: async (url) => {
        library.push(url);
        if (url.includes("broken")) throw "404";
        return new Uint8Array([9, 9]);
      },
      writeTempFile: async (name) => `/tmp/uploads/${name}`,
    });
    const mediaAssets = [
      asset("main", "video"),
      asset("other", "video"),
      asset("silent", "video", { audioStreamCount: 0 }),
      asset("song", "audio"),
      asset("gone", "audio", { sourceStatus: "unresolved" }),
    ];
    const t: TrackRecord[] = [
      { id: "v", name: "Main", type: "video", isMain: true, muted: false, elements: [videoElement("m1", "main")] },
      { id: "v2", name: "B-roll", type: "video", isMain: false, muted: true, elements: [videoElement("m2", "main"), videoElement("o1", "other"), videoElement("s1", "silent")] },
      {
        id: "a",
        name: "Music",
        type: "audio",
        muted: false,
        elements: [
          audioElement("up", "song", { muted: true }),
          audioElement("lib"),
          audioElement("unresolved", "nope"),
          audioElement("broken"),
          audioElement("unresolved", "gone"),
        ],
      },
    ];
    const clips = await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(clips.map((c) => [c.id, c.sourceKey, c.muted, c.path])).toEqual([
      ["lib", "lib", false, "/tmp/uploads/lib.mp3"],
      ["o1", "other", true, "/m/other"],
      ["up", "song", true, "/m/song"],
    ]);
    // Library audio is asked for once per URL, failures included.
    await collection.collectAudioClips({ tracks: t, mediaAssets, excludeMediaIds: new Set(["main"]) });
    expect(library).toEqual(["https://library.example/lib.mp3", "https://library.example/broken.mp3"]);
  });
});
