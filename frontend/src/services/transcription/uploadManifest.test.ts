import { describe, expect, it } from "vitest";
import type { AudioChunkInfo } from "@/native/types";
import { buildUploadManifest, type UploadManifestInput } from "./uploadManifest";

const base: UploadManifestInput = {
  job: { jobId: "job_7", jobIdentityHash: "ident" },
  mediaFingerprint: "a".repeat(64),
  sourceLanguage: "auto",
  subtitleOptionsHash: "b".repeat(64),
  audio: { audioDurationMs: 45000, audioSha256: "c".repeat(64) },
  chunks: null,
  now: new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)),
};

const chunk = (index: number, startOffsetMs: number, durationMs: number): AudioChunkInfo => ({
  index,
  filePath: `/tmp/chunk_${index}.wav`,
  sha256: `sha${index}`,
  durationMs,
  startOffsetMs,
  sizeBytes: durationMs * 32,
});

describe("buildUploadManifest", () => {
  it("describes one file, keys in order, no chunk list", () => {
    expect(JSON.stringify(buildUploadManifest({ ...base, mediaFilename: "talk.mp4" }))).toBe(
      '{"jobId":"job_7","jobIdentityHash":"ident","mediaFingerprint":"' +
        "a".repeat(64) +
        '","sourceLanguage":"auto","subtitleOptionsHash":"' +
        "b".repeat(64) +
        '","chunkBundleKey":"job_7/chunks_bundle.bin","chunkBundleSha256":"' +
        "c".repeat(64) +
        '","audioMimeType":"audio/wav","audioDurationMs":45000,"processedAudioDurationMs":45000,' +
        '"createdAt":"2026-01-02T03:04:05.006Z","mediaFilename":"talk.mp4"}',
    );
  });

  it("lists the chunks in the chunker's order and sums their durations", () => {
    const manifest = buildUploadManifest({ ...base, chunks: [chunk(0, 500, 12000), chunk(1, 20000, 9000)] });
    expect(JSON.stringify(manifest)).toBe(
      '{"jobId":"job_7","jobIdentityHash":"ident","mediaFingerprint":"' +
        "a".repeat(64) +
        '","sourceLanguage":"auto","subtitleOptionsHash":"' +
        "b".repeat(64) +
        '","chunkBundleKey":"","chunkBundleSha256":"","audioMimeType":"audio/wav",' +
        '"audioDurationMs":45000,"processedAudioDurationMs":21000,"createdAt":"2026-01-02T03:04:05.006Z",' +
        '"chunks":[{"index":0,"key":"job_7/chunk_0.wav","sha256":"sha0","durationMs":12000,"startOffsetMs":500,"sizeBytes":384000},' +
        '{"index":1,"key":"job_7/chunk_1.wav","sha256":"sha1","durationMs":9000,"startOffsetMs":20000,"sizeBytes":288000}]}',
    );
  });

  it.each([undefined, null, ""])("leaves the media file name out when it is %j", (mediaFilename) => {
    expect("mediaFilename" in buildUploadManifest({ ...base, mediaFilename })).toBe(false);
  });
});
