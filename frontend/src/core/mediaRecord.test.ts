import { describe, expect, it } from "vitest";
import {
  MEDIA_METADATA_KEYS,
  buildMediaMetadataRecord,
  folderFromRecord,
  folderToRecord,
  resetSubtitleFields,
  resetWaveformFields,
  type MediaMetadataRecord,
} from "./mediaRecord";

const full: MediaMetadataRecord = {
  subtitleMediaFingerprint: "f", subtitleTrackId: "t", subtitleJobId: "j", subtitleStatus: "ready",
  waveformErrorCode: "generation_failed", waveformReadyUntilSec: 10, waveformPath: "/w", waveformUpdatedAt: 5,
  waveformVersion: 2, waveformStatus: "ready", sampleAspectDenominator: 1, sampleAspectNumerator: 1, codedHeight: 1280,
  codedWidth: 720, rotation: 90, needsCliDecode: false, audioCodec: null, audioStreamCount: 1,
  pixFmt: "yuv420p", codec: "h264", timebaseDenominator: 12800, timebaseNumerator: 1, fpsDenominator: 1,
  fpsNumerator: 25, fps: 25, ephemeral: false, thumbnailUrl: "data:image/jpeg;base64,", duration: 3.5,
  height: 720, width: 1280, lastModified: 1700000000000, size: 1234, sourceErrorCode: undefined,
  sourceStatus: "resolved", sourcePath: "/m.mp4", type: "video", name: "m.mp4", id: "id1",
};

describe("media metadata record", () => {
  it("writes the 38 keys in their fixed order and leaves undefined values out", () => {
    expect(MEDIA_METADATA_KEYS).toHaveLength(38);
    const record = buildMediaMetadataRecord({ ...full, file: {} } as Partial<MediaMetadataRecord>);
    expect(Object.keys(record)).toEqual(MEDIA_METADATA_KEYS.filter((k) => k !== "sourceErrorCode"));
    expect(record.audioCodec).toBeNull();
  });

  it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY])("leaves out an fps of %d", (fps) => {
    expect("fps" in buildMediaMetadataRecord({ ...full, fps })).toBe(false);
  });

  it("resets the waveform unless none can be made, and the subtitle fields", () => {
    const reset = resetWaveformFields(full);
    expect(reset.waveformStatus).toBe("pending");
    expect(Object.keys(reset).filter((k) => k.startsWith("waveform")).sort()).toEqual(["waveformStatus", "waveformVersion"]);
    const none = { ...full, waveformStatus: "not_available" as const };
    expect(resetWaveformFields(none)).toEqual(none);
    expect(Object.keys(resetSubtitleFields(full)).some((k) => k.startsWith("subtitle"))).toBe(false);
    expect(full.subtitleJobId).toBe("j");
  });

  it("keeps folder times as ISO texts in the record and dates in memory", () => {
    const record = { id: "f", name: "Talks", createdAt: "2026-02-03T04:05:06.007Z", updatedAt: "2026-02-04T00:00:00.000Z" };
    const folder = folderFromRecord(record);
    expect(folder.createdAt).toBeInstanceOf(Date);
    expect(folderToRecord(folder)).toEqual(record);
  });
});
