// The job service's calls. Every call goes through the native proxy with the
// signed-in session's access token, read just before the call; without a
// session nothing is sent.
import { backendJsonRequest, postBackendFormData } from "@/native/commands";
import type { TranslateRequest, TranslateResponse } from "./translation/translationEngine";
import type { TimedTokenInput } from "@/native/types";
import { jobServiceUrl } from "@/remote/config";
import { useAuthStore } from "@/stores/authStore";

export const NOT_AUTHENTICATED_MESSAGE = "Not authenticated: no active session";
export const INVALID_JOB_ID_MESSAGE = "Invalid job id from the job service";

/** A job state as the service names it; only these three are relied on. */
export type JobState = "completed" | "failed_terminal" | "failed_retryable" | (string & {});

export function isTerminalJobState(state: JobState): boolean {
  return state === "completed" || state === "failed_terminal";
}

export interface JobCreateRequest {
  projectId: string;
  mediaFingerprint: string;
  sourceLanguage: string;
  subtitleOptionsHash: string;
}

export interface JobCreateResponse {
  jobId: string;
  jobIdentityHash: string;
  existing: boolean;
  state: JobState;
}

export interface JobStatusResponse {
  state: JobState;
  retryCount: number;
  maxRetryCount: number;
  errorCode: string | null;
  completedAt: string | null;
}

export interface UploadChunkEntry {
  index: number;
  key: string;
  sha256: string;
  durationMs: number;
  startOffsetMs: number;
  sizeBytes: number;
}

export interface UploadManifest {
  jobId: string;
  jobIdentityHash: string;
  mediaFingerprint: string;
  sourceLanguage: string;
  subtitleOptionsHash: string;
  chunkBundleKey: string;
  chunkBundleSha256: string;
  audioMimeType: string;
  audioDurationMs: number;
  processedAudioDurationMs: number;
  createdAt: string;
  chunks?: UploadChunkEntry[];
  mediaFilename?: string;
}

export interface JobResultArtifact {
  wordTimingRef?: unknown;
  mediaFingerprint?: string;
  detectedLanguage?: string | null;
  [key: string]: unknown;
}

export interface WordTimingArtifact {
  version: number;
  jobId: string;
  provider: string;
  sourceLanguage: string;
  createdAt: string;
  tokens: TimedTokenInput[];
}

const JOB_ID_PATTERN = /^[A-Za-z0-9_-]{1,128}$/;

/** Job ids go into request paths and file names, so only plain ids are accepted. */
export function isValidJobId(jobId: unknown): jobId is string {
  return typeof jobId === "string" && JOB_ID_PATTERN.test(jobId);
}

function checkedJobId(jobId: string): string {
  if (!isValidJobId(jobId)) throw new Error(INVALID_JOB_ID_MESSAGE);
  return encodeURIComponent(jobId);
}

/** The text of a proxy failure, or `fallback` when it carries none. */
function failureText(error: unknown, fallback: string): string {
  if (typeof error === "string" && error) return error;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return fallback;
}

async function proxied<T>(fallback: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw new Error(failureText(error, fallback));
  }
}

export interface JobServiceClientOptions {
  /** The job service's base address; the built-in setting when absent. */
  baseUrl?: () => string;
  /** The current session's access token, or null without a session. */
  accessToken?: () => string | null;
}

export function createJobServiceClient(options: JobServiceClientOptions = {}) {
  const baseUrl = options.baseUrl ?? (() => jobServiceUrl);
  const accessToken = options.accessToken ?? (() => useAuthStore.getState().session?.access_token ?? null);

  function token(): string {
    const value = accessToken();
    if (!value) throw new Error(NOT_AUTHENTICATED_MESSAGE);
    return value;
  }

  async function json<T>(method: "GET" | "POST", path: () => string, body: unknown = null): Promise<T> {
    const resolvedPath = path();
    const authToken = token();
    return proxied("Backend request failed", () =>
      backendJsonRequest<T>({ baseUrl: baseUrl(), path: resolvedPath, method, body, authToken }),
    );
  }

  async function upload(
    fallback: string,
    path: () => string,
    fields: Record<string, string>,
    file: { fieldName: string; fileName: string; mimeType: string; filePath: string },
  ): Promise<void> {
    const resolvedPath = path();
    const authToken = token();
    await proxied(fallback, () =>
      postBackendFormData({
        baseUrl: baseUrl(),
        path: resolvedPath,
        payload: { fields, file: { ...file, deleteAfterUpload: false } },
        authToken,
      }),
    );
  }

  const jobPath = (jobId: string, rest = "") => () => `/subtitles/jobs/${checkedJobId(jobId)}${rest}`;

  return {
    /** Creates or finds the job; an answer with an unusable job id is refused. */
    async createJob(request: JobCreateRequest): Promise<JobCreateResponse> {
      const response = await json<JobCreateResponse>("POST", () => "/subtitles/jobs", request);
      if (!response || !isValidJobId(response.jobId)) throw new Error(INVALID_JOB_ID_MESSAGE);
      return response;
    },
    getJobStatus: (jobId: string) => json<JobStatusResponse>("GET", jobPath(jobId)),
    getJobResult: (jobId: string) => json<unknown>("GET", jobPath(jobId, "/result")),
    getResultArtifact: (jobId: string) => json<JobResultArtifact>("GET", jobPath(jobId, "/result/download")),
    getWordTimings: (jobId: string) => json<WordTimingArtifact>("GET", jobPath(jobId, "/words")),
    /** Translates clause-group texts; groups the service could not translate come back in `failedGroups`. */
    translate: (request: TranslateRequest) => json<TranslateResponse>("POST", () => "/translation/translate", request),
    async postUploadManifest(jobId: string, manifest: UploadManifest): Promise<void> {
      await json<unknown>("POST", jobPath(jobId, "/upload-manifest"), { manifest: JSON.stringify(manifest) });
    },
    uploadChunk(jobId: string, index: number, filePath: string): Promise<void> {
      return upload("Chunk upload failed", jobPath(jobId, `/chunks/${encodeURIComponent(String(index))}`), {}, {
        fieldName: "audio",
        fileName: `chunk_${index}.wav`,
        mimeType: "audio/wav",
        filePath,
      });
    },
    uploadSingle(jobId: string, manifest: UploadManifest, filePath: string): Promise<void> {
      return upload(
        "Upload failed",
        jobPath(jobId, "/upload"),
        { manifest: JSON.stringify(manifest) },
        { fieldName: "audio", fileName: "chunks_bundle.bin", mimeType: "application/octet-stream", filePath },
      );
    },
  };
}

export type JobServiceClient = ReturnType<typeof createJobServiceClient>;

export const jobServiceClient = createJobServiceClient();

/**
 * The options hash sent with a job: SHA-256 (64 lower-case hex digits) of the
 * compact JSON text {"sourceLanguage":…}.
 */
export async function subtitleOptionsHash(sourceLanguage: string): Promise<string> {
  const text = `{"sourceLanguage":${JSON.stringify(sourceLanguage)}}`;
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}
