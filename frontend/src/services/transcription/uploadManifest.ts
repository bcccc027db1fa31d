// The manifest that goes with a job's audio: one file, or the speech chunks.
import type { AudioChunkInfo, PreprocessedAudio } from "@/native/types";
import type { JobCreateResponse, UploadChunkEntry, UploadManifest } from "@/services/jobServiceClient";

export interface UploadManifestInput {
  job: Pick<JobCreateResponse, "jobId" | "jobIdentityHash">;
  mediaFingerprint: string;
  sourceLanguage: string;
  subtitleOptionsHash: string;
  audio: Pick<PreprocessedAudio, "audioDurationMs" | "audioSha256">;
  /** The speech chunks, in the chunker's order; null for a single upload. */
  chunks: readonly AudioChunkInfo[] | null;
  mediaFilename?: string | null;
  now?: Date;
}

/** Builds the manifest with its keys in the order the service reads them. */
export function buildUploadManifest(input: UploadManifestInput): UploadManifest {
  const { jobId, jobIdentityHash } = input.job;
  const chunked = input.chunks !== null;
  const chunks: UploadChunkEntry[] | undefined = input.chunks?.map((chunk) => ({
    index: chunk.index,
    key: `${jobId}/chunk_${chunk.index}.wav`,
    sha256: chunk.sha256,
    durationMs: chunk.durationMs,
    startOffsetMs: chunk.startOffsetMs,
    sizeBytes: chunk.sizeBytes,
  }));
  const manifest: UploadManifest = {
    jobId,
    jobIdentityHash,
    mediaFingerprint: input.mediaFingerprint,
    sourceLanguage: input.sourceLanguage,
    subtitleOptionsHash: input.subtitleOptionsHash,
    chunkBundleKey: chunked ? "" : `${jobId}/chunks_bundle.bin`,
    chunkBundleSha256: chunked ? "" : input.audio.audioSha256,
    audioMimeType: "audio/wav",
    audioDurationMs: input.audio.audioDurationMs,
    processedAudioDurationMs: chunks
      ? chunks.reduce((sum, chunk) => sum + chunk.durationMs, 0)
      : input.audio.audioDurationMs,
    createdAt: (input.now ?? new Date()).toISOString(),
  };
  if (chunks) manifest.chunks = chunks;
  if (input.mediaFilename) manifest.mediaFilename = input.mediaFilename;
  return manifest;
}
