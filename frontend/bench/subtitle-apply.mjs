#!/usr/bin/env node
// Applying a finished job of 50,000 timed tokens to the open project in the
// application (test build) under Xvfb, against the stand-in services: the result
// and the words downloaded through the native proxy, segmented by the native
// engine, put in as one undoable edit and saved. Timed in the page per run, with
// the previous apply undone and the job's caches and mapping dropped before each. Prints each run and the median.
//
//   node bench/subtitle-apply.mjs <tessaline-test-app> [runs=5]
// With PROFILE=1 it also times the steps one by one (downloads, word file, engine, save).
// The stand-ins take the fixed loopback ports 54321/54322.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { AppSession, freshHome, startXvfb } from "../tests/e2e/harness.mjs";
import { installEditorCore } from "../tests/e2e/editorCore.mjs";
import { startLocalServices, controlClient } from "../tests/fakes/local-services.mjs";
import { tokensFor } from "../tests/fakes/job-service.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 5);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/subtitle-apply.mjs <tessaline-test-app> [runs]");
  process.exit(2);
}

const TOKENS = 50_000;
const USER = { email: "bench@example.com", password: "bench-password" };
const WORDS = ["the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "while", "we", "talk", "about", "subtitles"];

/** About TOKENS tokens of plain English-like speech, sentences of 6 to 17 words. */
function transcript() {
  const words = [];
  let tokens = 0;
  for (let i = 0; tokens < TOKENS; i++) {
    const end = i % (6 + (i % 12)) === 5;
    words.push(WORDS[(i * 7) % WORDS.length] + (end ? "." : ""));
    tokens += end ? 3 : 2;
  }
  return tokensFor(words.join(" ")).slice(0, TOKENS);
}

const PAGE = `
  const [runs, projectId, mediaId, jobId] = a;
  const pipeline = window.__TESSALINE_PIPELINE__;
  const jobs = window.__TESSALINE_JOBS__;
  const editor = window.__TESSALINE_EDITOR__;
  editor.save.stop();
  const times = [];
  let cues = 0;
  for (let r = 0; r < runs; r++) {
    // Each run starts from the project without subtitles: the previous apply is undone.
    editor.command.undo();
    jobs.setState({ cachedArtifacts: {}, cachedWordArtifacts: {}, subtitleTrackMap: {} });
    const t = performance.now();
    await pipeline.applySubtitleResult(jobId, projectId, mediaId);
    times.push(performance.now() - t);
    const mapping = jobs.getState().subtitleTrackMap[projectId + ":" + mediaId];
    cues = editor.timeline.getTracks().find((t) => t.id === mapping.trackId).elements.length;
    if (editor.timeline.getTracks().filter((t) => t.type === "text").length !== 1) throw new Error("one subtitle track expected");
  }
  if (globalThis.__profile) {
    const client = pipeline.client;
    const prof = {};
    let t = performance.now();
    await client.getResultArtifact(jobId); prof.artifact = performance.now() - t; t = performance.now();
    const words = await client.getWordTimings(jobId); prof.words = performance.now() - t; t = performance.now();
    await window.__TESSALINE__.invoke("save_word_timing_artifact", { projectId, jobId, artifact: words }); prof.saveWords = performance.now() - t; t = performance.now();
    const blocks = await window.__TESSALINE__.invoke("build_subtitle_blocks_from_timed_tokens", { tokens: words.tokens, config: { sourceLanguage: "en", maxLines: 1, maxCharsPerLine: 42 } }); prof.engine = performance.now() - t; t = performance.now();
    await editor.project.saveCurrentProject(); prof.save = performance.now() - t;
    return { times, cues, prof };
  }
  return { times, cues };
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const media = mkdtempSync(join(tmpdir(), "tessaline-bench-apply-"));
const services = await startLocalServices({ backend: { quiet: true, users: [USER] }, jobService: { quiet: true } });
const xvfb = await startXvfb();
const home = await freshHome();
const { root: _r, remove, ...dirs } = home;
let session;
try {
  const audio = join(media, "tone.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=2", "-ar", "16000", "-ac", "1", audio]);
  const tokens = transcript();
  await controlClient(services.jobService.url).post("script", { states: ["completed"], words: tokens });
  const signIn = await fetch(`${services.backend.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "Content-Type": "application/json", apikey: "tessaline-local-anon-key" },
    body: JSON.stringify(USER),
  }).then((r) => r.json());

  session = await AppSession.start({ app, env: { ...dirs, DISPLAY: xvfb.display, GDK_BACKEND: "x11" } });
  await installEditorCore(session, signIn.user.id);
  const [projectId, mediaId, jobId] = await session.evaluate(
    `const auth = window.__TESSALINE_AUTH__.getState();
     auth.setUser({ id: a[0] });
     auth.setSession({ access_token: a[1], user: { id: a[0] } });
     const editor = window.__TESSALINE_EDITOR__;
     await editor.project.loadAllProjects();
     const projectId = await editor.project.createNewProject({ name: "Long talk" });
     const created = await window.__TESSALINE_PIPELINE__.startSubtitleGeneration({
       projectId, mediaId: "talk", filePath: a[2], sourceLanguage: "en" });
     return [projectId, "talk", created.jobId];`,
    [signIn.user.id, signIn.access_token, audio],
  );
  // The tracker applies the job once; the timed runs come after.
  await session.waitFor(
    () => session.script(`return !!window.__TESSALINE_JOBS__.getState().subtitleTrackMap[arguments[0]];`, [`${projectId}:${mediaId}`]),
    { timeoutMs: 60_000, what: "the first apply" },
  );
  if (process.env.PROFILE) await session.script("globalThis.__profile = true; return true;");
  const { times, cues, prof } = await session.evaluate(PAGE, [runs, projectId, mediaId, jobId]);
  if (prof) console.log(prof);
  for (const [i, t] of times.entries()) console.log(`run ${i + 1}: ${t.toFixed(1)} ms`);
  console.log(`${tokens.length} tokens -> ${cues} cues; median ${median(times).toFixed(1)} ms (target under 1000 ms)`);
} finally {
  await session?.close();
  await xvfb.stop();
  await services.close();
  await remove().catch(() => {});
  rmSync(media, { recursive: true, force: true });
}
