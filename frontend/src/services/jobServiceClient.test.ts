import type { Session } from "@supabase/supabase-js";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeNative } from "@/test/fakeNative";
import { useAuthStore } from "@/stores/authStore";
import {
  createJobServiceClient,
  isTerminalJobState,
  subtitleOptionsHash,
  type UploadManifest,
} from "./jobServiceClient";

const BASE = "https://jobs.example.test:8080/";

function signIn(token: string) {
  useAuthStore.getState().setSession({ access_token: token } as Session);
}

function client() {
  return createJobServiceClient({ baseUrl: () => BASE });
}

const manifest: UploadManifest = {
  jobId: "job_1",
  jobIdentityHash: "h",
  mediaFingerprint: "f",
  sourceLanguage: "en",
  subtitleOptionsHash: "o",
  chunkBundleKey: "job_1/chunks_bundle.bin",
  chunkBundleSha256: "s",
  audioMimeType: "audio/wav",
  audioDurationMs: 1000,
  processedAudioDurationMs: 1000,
  createdAt: "2026-01-01T00:00:00.000Z",
};

afterEach(() => useAuthStore.getState().reset());

describe("job-service client requests", () => {
  it("sends each JSON call with the token read just before it and no time limit", async () => {
    const fake = installFakeNative();
    fake.answer("backend_json_request", ({ path }) =>
      path === "/subtitles/jobs" ? { jobId: "job_1", jobIdentityHash: "h", existing: false, state: "queued" } : {},
    );
    const c = client();
    signIn("t1");
    const created = await c.createJob({
      projectId: "p",
      mediaFingerprint: "f",
      sourceLanguage: "en",
      subtitleOptionsHash: "o",
    });
    expect(created.jobId).toBe("job_1");
    signIn("t2");
    await c.getJobStatus("job_1");
    await c.getJobResult("job_1");
    await c.getResultArtifact("job_1");
    await c.getWordTimings("job_1");
    await c.postUploadManifest("job_1", manifest);

    expect(fake.callsOf("backend_json_request").map((call) => call.args)).toEqual([
      {
        baseUrl: BASE,
        path: "/subtitles/jobs",
        method: "POST",
        body: { projectId: "p", mediaFingerprint: "f", sourceLanguage: "en", subtitleOptionsHash: "o" },
        authToken: "t1",
        timeoutSeconds: null,
      },
      { baseUrl: BASE, path: "/subtitles/jobs/job_1", method: "GET", body: null, authToken: "t2", timeoutSeconds: null },
      { baseUrl: BASE, path: "/subtitles/jobs/job_1/result", method: "GET", body: null, authToken: "t2", timeoutSeconds: null },
      {
        baseUrl: BASE,
        path: "/subtitles/jobs/job_1/result/download",
        method: "GET",
        body: null,
        authToken: "t2",
        timeoutSeconds: null,
      },
      { baseUrl: BASE, path: "/subtitles/jobs/job_1/words", method: "GET", body: null, authToken: "t2", timeoutSeconds: null },
      {
        baseUrl: BASE,
        path: "/subtitles/jobs/job_1/upload-manifest",
        method: "POST",
        body: { manifest: JSON.stringify(manifest) },
        authToken: "t2",
        timeoutSeconds: null,
      },
    ]);
  });

  it("uploads chunks and the single file as multipart parts that keep the file", async () => {
    const fake = installFakeNative();
    fake.answer("post_backend_form_data", null);
    signIn("tok");
    const c = client();
    await c.uploadChunk("Ab-9", 2, "/tmp/c2.wav");
    await c.uploadSingle("Ab-9", manifest, "/tmp/audio.wav");
    expect(fake.callsOf("post_backend_form_data").map((call) => call.args)).toEqual([
      {
        baseUrl: BASE,
        path: "/subtitles/jobs/Ab-9/chunks/2",
        authToken: "tok",
        payload: {
          fields: {},
          file: {
            fieldName: "audio",
            fileName: "chunk_2.wav",
            mimeType: "audio/wav",
            filePath: "/tmp/c2.wav",
            deleteAfterUpload: false,
          },
        },
      },
      {
        baseUrl: BASE,
        path: "/subtitles/jobs/Ab-9/upload",
        authToken: "tok",
        payload: {
          fields: { manifest: JSON.stringify(manifest) },
          file: {
            fieldName: "audio",
            fileName: "chunks_bundle.bin",
            mimeType: "application/octet-stream",
            filePath: "/tmp/audio.wav",
            deleteAfterUpload: false,
          },
        },
      },
    ]);
  });
});

describe("job-service client refusals", () => {
  it("sends nothing without a session", async () => {
    const fake = installFakeNative();
    const c = client();
    const calls = [
      () => c.createJob({ projectId: "p", mediaFingerprint: "f", sourceLanguage: "en", subtitleOptionsHash: "o" }),
      () => c.getJobStatus("j"),
      () => c.getWordTimings("j"),
      () => c.postUploadManifest("j", manifest),
      () => c.uploadChunk("j", 0, "/a"),
      () => c.uploadSingle("j", manifest, "/a"),
    ];
    for (const call of calls) await expect(call()).rejects.toThrow("Not authenticated: no active session");
    expect(fake.calls.filter((call) => call.cmd.includes("backend"))).toEqual([]);
  });

  it.each(["../x", "a/b", "x?y", "x".repeat(129), "", "a b", "é"])(
    "refuses the job id %j in every call with nothing sent",
    async (jobId) => {
      const fake = installFakeNative();
      signIn("tok");
      const c = client();
      const calls = [
        () => c.getJobStatus(jobId),
        () => c.getJobResult(jobId),
        () => c.getResultArtifact(jobId),
        () => c.getWordTimings(jobId),
        () => c.postUploadManifest(jobId, manifest),
        () => c.uploadChunk(jobId, 0, "/a"),
        () => c.uploadSingle(jobId, manifest, "/a"),
      ];
      for (const call of calls) await expect(call()).rejects.toThrow("Invalid job id from the job service");
      expect(fake.calls.filter((call) => call.cmd.includes("backend"))).toEqual([]);
    },
  );

  it("accepts a 128-character id", async () => {
    const fake = installFakeNative();
    fake.answer("backend_json_request", {});
    signIn("tok");
    await client().getJobStatus("a".repeat(128));
    expect(fake.callsOf("backend_json_request")[0]?.args.path).toBe(`/subtitles/jobs/${"a".repeat(128)}`);
  });

  it.each([{ jobId: "../x" }, { jobId: 7 }, {}, null])("refuses a created job answered as %j", async (answer) => {
    const fake = installFakeNative();
    fake.answer("backend_json_request", answer);
    signIn("tok");
    await expect(
      client().createJob({ projectId: "p", mediaFingerprint: "f", sourceLanguage: "en", subtitleOptionsHash: "o" }),
    ).rejects.toThrow("Invalid job id from the job service");
    expect(fake.callsOf("backend_json_request")).toHaveLength(1);
  });
});

describe("job-service client failures", () => {
  it.each([
    ["the proxy's text", "Backend request failed with status 503", "Backend request failed with status 503", "Backend request failed with status 503", "Backend request failed with status 503"],
    ["an error object's message", { message: "connection refused" }, "connection refused", "connection refused", "connection refused"],
    ["no text", "", "Backend request failed", "Chunk upload failed", "Upload failed"],
    ["a value without text", { code: 1 }, "Backend request failed", "Chunk upload failed", "Upload failed"],
  ])("reports %s", async (_label, error, jsonText, chunkText, uploadText) => {
    const fake = installFakeNative();
    fake.fail("backend_json_request", error);
    fake.fail("post_backend_form_data", error);
    signIn("tok");
    const c = client();
    await expect(c.getJobStatus("j")).rejects.toThrow(new Error(jsonText));
    await expect(c.uploadChunk("j", 0, "/a")).rejects.toThrow(new Error(chunkText));
    await expect(c.uploadSingle("j", manifest, "/a")).rejects.toThrow(new Error(uploadText));
  });
});

describe("job states", () => {
  it.each([
    ["completed", true],
    ["failed_terminal", true],
    ["failed_retryable", false],
    ["processing", false],
  ])("%s terminal: %s", (state, terminal) => {
    expect(isTerminalJobState(state)).toBe(terminal);
  });
});

describe("subtitleOptionsHash", () => {
  it.each([
    ["en", "73679864d1eadeeb76ffcb72d18bcd155bd72c2ec6833a9556aea05c15a2c5e3"],
    ["auto", "6996285b85bfa620d4786af78a4dd7ac701db3b52c4f3b8cb02552c4cd943f76"],
    ['a"b', "91071dbf4ca28427e123ee36944988936702670c212e6667dedec2fc714eb61a"],
    ["日本", "20ffc7ba5d37c9bd286f14b766524935897c050cf455965bedbcc160929d225c"],
  ])("hashes %j", async (language, hex) => {
    expect(await subtitleOptionsHash(language)).toBe(hex);
  });
});
