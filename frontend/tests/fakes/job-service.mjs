// Stand-in for the transcription and translation job service on loopback. Its
// transcript is scripted, not recognised from the audio: every job's words are the
// script's text (by default SCRIPTED_TRANSCRIPT) spread over the audio, and a
// translation is the target language in brackets before the source text
// ("[fr] Hello"). Every request needs a valid access token of the hosted backend
// stand-in, as the real service does.
//
// A job walks through the scripted states, one per status call, once its audio has
// arrived (a single upload, or the manifest and every chunk it lists, each chunk's
// SHA-256 checked against the manifest).
//
// Control endpoints (besides log, log/clear, rules and reset of fake-server.mjs):
//   POST /__control/script  {states?, existing?, words?, detectedLanguage?, failGroups?, failCode?, translations?}
//        states: list of state names or {state, retryCount?, maxRetryCount?, errorCode?}
//        words: a text, or a list of timed tokens given as is
//        failGroups: group indices the translator lists as failed (with failCode)
//        translations: group index -> the translated text to answer for that group
//   GET  /__control/jobs    -> {jobs: [...]}
import { fileURLToPath } from "node:url";
import {
  HttpError,
  bearerToken,
  parseJson,
  parseMultipart,
  randomUUID,
  readBody,
  sha256Hex,
  startFakeServer,
  verifyJwt,
} from "./fake-server.mjs";
import { FAKE_HOST, jobServicePort, tokenSecret } from "./settings.mjs";

export const SCRIPTED_TRANSCRIPT = "Hello from the stand-in service. This transcript is scripted, not recognised.";
export const DEFAULT_STATES = ["queued", "processing", "completed"];

// Timed tokens for a text: words 0.4 s long from 0.5 s, a spacing token between words,
// punctuation attached to the word before it.
export function tokensFor(text) {
  const tokens = [];
  let t = 0.5;
  const words = text.split(/\s+/).filter(Boolean);
  words.forEach((w, i) => {
    if (i > 0) tokens.push({ token: " ", type: "spacing", start: round(t), end: round(t), confidence: 1, rawType: "spacing" });
    const m = /^(.*?)([.,!?;:]*)$/.exec(w);
    const word = m[1] || w;
    tokens.push({ token: word, type: "word", start: round(t), end: round(t + 0.4), confidence: 0.98, rawType: "word" });
    t += 0.4;
    if (m[1] && m[2]) tokens.push({ token: m[2], type: "punctuation", start: round(t), end: round(t), confidence: 1, rawType: "punctuation" });
    t += 0.05;
  });
  return tokens;
}
const round = (x) => Math.round(x * 1000) / 1000;

function routeOf(method, path) {
  return `${method} ${path
    .replace(/^\/subtitles\/jobs\/[^/]+\/chunks\/[^/]+$/, "/subtitles/jobs/:jobId/chunks/:index")
    .replace(/^\/subtitles\/jobs\/[^/]+(?=\/|$)/, "/subtitles/jobs/:jobId")
    .replace(/^\/subtitles\/projects\/.+$/, "/subtitles/projects/:projectId")}`;
}

const isHex64 = (v) => typeof v === "string" && /^[0-9a-f]{64}$/.test(v);

export async function startJobService({ port = jobServicePort(), host = FAKE_HOST, secret = tokenSecret(), quiet = false, waitForPortMs = 0 } = {}) {
  const defaults = () => ({
    states: DEFAULT_STATES,
    existing: null,
    words: SCRIPTED_TRANSCRIPT,
    detectedLanguage: "en",
    failGroups: [],
    failCode: "TRANSLATION_FAILED",
  });
  let script = defaults();
  let jobs = new Map(); // jobId -> job

  function userOf(req) {
    const claims = verifyJwt(bearerToken(req), secret);
    if (!claims?.sub) throw new HttpError(401, { error: "Invalid or missing access token" });
    return claims.sub;
  }

  function stateAt(job) {
    const step = script.states[Math.min(job.step, script.states.length - 1)];
    const st = typeof step === "string" ? { state: step } : step;
    const state = job.uploaded ? st.state : "awaiting_upload";
    return {
      state,
      retryCount: st.retryCount ?? 0,
      maxRetryCount: st.maxRetryCount ?? 3,
      errorCode: st.errorCode ?? (state === "failed_terminal" || state === "failed_retryable" ? "PROCESSING_FAILED" : null),
      completedAt: state === "completed" ? (job.completedAt ??= new Date().toISOString()) : null,
    };
  }

  function jobOf(user, jobId) {
    const job = jobs.get(jobId);
    if (!job || job.userId !== user) throw new HttpError(404, { error: "Job not found" });
    return job;
  }

  function markUploadedIfComplete(job) {
    if (job.uploaded) return;
    if (job.single || (job.manifest && job.manifest.chunks?.every((c) => job.chunks.has(c.index)))) job.uploaded = true;
  }

  async function handle(req, { path, entry }) {
    const user = userOf(req);
    entry.user = user;
    const parts = path.split("/").filter(Boolean);
    const method = req.method;
    const isMultipart = /^multipart\/form-data/i.test(req.headers["content-type"] ?? "");
    const raw = await readBody(req);
    let body = null;
    let form = null;
    if (isMultipart) {
      form = parseMultipart(raw, req.headers["content-type"]);
      entry.body = {
        fields: form.fields,
        files: form.files.map((f) => ({ field: f.field, fileName: f.fileName, contentType: f.contentType, size: f.bytes.length, sha256: sha256Hex(f.bytes) })),
      };
    } else {
      body = parseJson(raw);
      entry.body = body;
    }

    if (method === "POST" && path === "/subtitles/jobs") {
      for (const k of ["projectId", "sourceLanguage"])
        if (typeof body?.[k] !== "string" || !body[k]) throw new HttpError(400, { error: `${k} is required` });
      for (const k of ["mediaFingerprint", "subtitleOptionsHash"])
        if (!isHex64(body[k])) throw new HttpError(400, { error: `${k} must be 64 lower-case hex digits` });
      const identity = sha256Hex(`${user}\n${body.mediaFingerprint}\n${body.subtitleOptionsHash}`);
      const found = [...jobs.values()].find((j) => j.jobIdentityHash === identity);
      if (found && script.existing !== false) {
        return { body: { jobId: found.jobId, jobIdentityHash: identity, existing: true, state: stateAt(found).state } };
      }
      const job = {
        jobId: randomUUID(),
        jobIdentityHash: identity,
        userId: user,
        projectId: body.projectId,
        mediaFingerprint: body.mediaFingerprint,
        sourceLanguage: body.sourceLanguage,
        step: 0,
        uploaded: script.existing === true,
        chunks: new Map(),
        manifest: null,
        single: false,
      };
      jobs.set(job.jobId, job);
      return { body: { jobId: job.jobId, jobIdentityHash: identity, existing: script.existing === true, state: stateAt(job).state } };
    }

    if (parts[0] === "subtitles" && parts[1] === "jobs" && parts[2]) {
      const job = jobOf(user, parts[2]);
      const rest = parts.slice(3).join("/");
      if (method === "GET" && rest === "") {
        const answer = stateAt(job);
        if (job.uploaded) job.step++;
        return { body: answer };
      }
      if (method === "POST" && rest === "upload-manifest") {
        if (typeof body?.manifest !== "string") throw new HttpError(400, { error: "manifest must be a JSON text" });
        job.manifest = checkManifest(job, body.manifest);
        markUploadedIfComplete(job);
        return { body: { ok: true } };
      }
      if (method === "POST" && parts[3] === "chunks" && parts.length === 5) {
        if (!form) throw new HttpError(400, { error: "a multipart body is needed" });
        const index = Number(parts[4]);
        const file = form.files.find((f) => f.field === "audio");
        if (!file) throw new HttpError(400, { error: "the file part \"audio\" is missing" });
        const listed = job.manifest?.chunks?.find((c) => c.index === index);
        if (!listed) throw new HttpError(400, { error: `Chunk ${parts[4]} is not in the upload manifest` });
        if (sha256Hex(file.bytes) !== listed.sha256) throw new HttpError(400, { error: `Chunk ${index} checksum mismatch` });
        job.chunks.set(index, file.bytes.length);
        markUploadedIfComplete(job);
        return { body: { ok: true } };
      }
      if (method === "POST" && rest === "upload") {
        if (!form) throw new HttpError(400, { error: "a multipart body is needed" });
        if (typeof form.fields.manifest !== "string") throw new HttpError(400, { error: "the field \"manifest\" is missing" });
        const manifest = checkManifest(job, form.fields.manifest);
        const file = form.files.find((f) => f.field === "audio");
        if (!file) throw new HttpError(400, { error: "the file part \"audio\" is missing" });
        if (manifest.chunkBundleSha256 && sha256Hex(file.bytes) !== manifest.chunkBundleSha256)
          throw new HttpError(400, { error: "Upload checksum mismatch" });
        job.manifest = manifest;
        job.single = true;
        markUploadedIfComplete(job);
        return { body: { ok: true } };
      }
      const done = () => {
        if (stateAt(job).state !== "completed") throw new HttpError(409, { error: "Job is not completed" });
      };
      if (method === "GET" && rest === "result") {
        done();
        return { body: { jobId: job.jobId, state: "completed", detectedLanguage: script.detectedLanguage, provider: "stand-in" } };
      }
      if (method === "GET" && rest === "result/download") {
        done();
        return {
          body: { jobId: job.jobId, mediaFingerprint: job.mediaFingerprint, detectedLanguage: script.detectedLanguage, wordTimingRef: `${job.jobId}/words.json` },
        };
      }
      if (method === "GET" && rest === "words") {
        done();
        return {
          body: {
            version: 1,
            jobId: job.jobId,
            provider: "stand-in",
            sourceLanguage: job.sourceLanguage,
            createdAt: job.completedAt,
            tokens: typeof script.words === "string" ? tokensFor(script.words) : script.words,
          },
        };
      }
    }

    if (method === "DELETE" && parts[0] === "subtitles" && parts[1] === "projects" && parts.length >= 3) {
      const projectId = decodeURIComponent(parts.slice(2).join("/"));
      let removed = 0;
      for (const [id, j] of jobs)
        if (j.userId === user && j.projectId === projectId) {
          jobs.delete(id);
          removed++;
        }
      return { body: { deletedJobs: removed } };
    }

    if (method === "POST" && path === "/translation/translate") {
      if (!Array.isArray(body?.groups)) throw new HttpError(400, { error: "groups must be a list" });
      if (typeof body.targetLanguage !== "string" || !body.targetLanguage) throw new HttpError(400, { error: "targetLanguage is required" });
      const failed = new Set(script.failGroups);
      const translations = [];
      const failedGroups = [];
      for (const g of body.groups) {
        if (typeof g?.text !== "string" || !Number.isInteger(g.groupIndex)) throw new HttpError(400, { error: "every group needs text and groupIndex" });
        if (failed.has(g.groupIndex)) failedGroups.push({ groupIndex: g.groupIndex, code: script.failCode });
        else translations.push({ groupIndex: g.groupIndex, text: script.translations?.[g.groupIndex] ?? `[${body.targetLanguage}] ${g.text}` });
      }
      return { body: failedGroups.length ? { translations, failedGroups } : { translations } };
    }

    throw new HttpError(404, { error: `${method} ${path} is not served here` });
  }

  function checkManifest(job, text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      throw new HttpError(400, { error: "manifest is not valid JSON" });
    }
    if (m.jobId !== job.jobId) throw new HttpError(400, { error: "manifest jobId does not match the job" });
    if (m.jobIdentityHash !== job.jobIdentityHash) throw new HttpError(400, { error: "manifest jobIdentityHash does not match the job" });
    if (m.chunks !== undefined && !Array.isArray(m.chunks)) throw new HttpError(400, { error: "manifest chunks must be a list" });
    return m;
  }

  async function control(sub, body) {
    if (sub === "reset") {
      script = defaults();
      jobs = new Map();
      return {};
    }
    if (sub === "script") {
      const next = { ...defaults(), ...body };
      if (!Array.isArray(next.states) || next.states.length === 0) throw new HttpError(400, { error: "states must be a non-empty list" });
      script = next;
      return {};
    }
    if (sub === "jobs") {
      return {
        jobs: [...jobs.values()].map((j) => ({
          jobId: j.jobId,
          projectId: j.projectId,
          userId: j.userId,
          uploaded: j.uploaded,
          single: j.single,
          chunks: [...j.chunks.keys()].sort((a, b) => a - b),
          manifest: j.manifest,
          ...stateAt(j),
        })),
      };
    }
    return undefined;
  }

  return startFakeServer({
    name: "fake-job-service",
    port,
    host,
    handle,
    control,
    routeOf,
    quiet,
    waitForPortMs,
    onUpgrade: (req, socket) => socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const j = await startJobService();
  console.log(`[fake-job-service] listening on ${j.url}`);
}
