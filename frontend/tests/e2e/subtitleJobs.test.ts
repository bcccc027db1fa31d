// Transcription jobs in the application against the stand-in job service: real
// audio preparation and speech chunking on the native side, the upload the
// service sees, the polls without a realtime feed, and the cues that land in the
// stored or the open project.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { freshHome, launch, startE2eEnvironment, TEST_USER, type E2eEnvironment } from "./support";
import { installEditorCore } from "./editorCore.mjs";

let env: E2eEnvironment;
let app: Awaited<ReturnType<typeof launch>>;
let home: Awaited<ReturnType<typeof freshHome>>;
let media: string;
let userId: string;

interface LogEntry {
  method: string;
  path: string;
  route: string;
  startMs: number;
  endMs: number | null;
  concurrent: number;
}

/** Speech by espeak-ng, resampled to 16 kHz mono and cut or padded to exactly `ms`. */
function speech(name: string, ms: number, { pausesOf5s = false } = {}): string {
  const raw = join(media, `${name}-raw.wav`);
  const out = join(media, `${name}.wav`);
  const text = pausesOf5s ? "Hello there." : "Hello there. This is a short test of the transcription pipeline.";
  execFileSync("espeak-ng", ["-w", raw, text]);
  const ff = ["-hide_banner", "-loglevel", "error", "-y"];
  if (pausesOf5s) {
    // A second of speech every 5.5 s: regions far enough apart to become separate chunks.
    const segment = join(media, `${name}-segment.wav`);
    execFileSync("ffmpeg", [...ff, "-i", raw, "-af", "apad", "-t", "5.5", "-ar", "16000", "-ac", "1", segment]);
    execFileSync("ffmpeg", [...ff, "-stream_loop", "6", "-i", segment, "-t", String(ms / 1000), "-c:a", "pcm_s16le", out]);
  } else {
    execFileSync("ffmpeg", [...ff, "-i", raw, "-af", "apad", "-t", String(ms / 1000), "-ar", "16000", "-ac", "1", out]);
  }
  return out;
}

async function signIn(): Promise<{ access_token: string; user: { id: string } }> {
  const res = await fetch(`${env.backendUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "Content-Type": "application/json", apikey: "tessaline-local-anon-key" },
    body: JSON.stringify({ email: TEST_USER.email, password: TEST_USER.password }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status} ${await res.text()}`);
  return res.json();
}

/** A new stored project with one audio item; the answer is [projectId, mediaId]. */
async function projectWithMedia(path: string, keepOpen: boolean): Promise<[string, string]> {
  return (await app.evaluate(
    `
    const editor = window.__TESSALINE_EDITOR__;
    const id = await editor.project.createNewProject({ name: "Talk" });
    const item = await editor.media.addMediaAsset({
      projectId: id,
      asset: { name: "talk.wav", type: "audio", sourcePath: a[0], sourceStatus: "resolved", file: new File([], "talk.wav") },
    });
    await editor.project.saveCurrentProject();
    if (!a[1]) editor.project.closeProject();
    return [id, item.id];
  `,
    [path, keepOpen],
  )) as [string, string];
}

async function start(projectId: string, mediaId: string, filePath: string) {
  return app.evaluate(
    `const created = await window.__TESSALINE_PIPELINE__.startSubtitleGeneration({
       projectId: a[0], mediaId: a[1], filePath: a[2], sourceLanguage: "en", mediaFilename: "talk.wav" });
     return created;`,
    [projectId, mediaId, filePath],
  ) as Promise<{ jobId: string; state: string }>;
}

async function waitForMapping(projectId: string, mediaId: string) {
  return app.waitFor(
    () =>
      app.script(`return window.__TESSALINE_JOBS__.getState().subtitleTrackMap[arguments[0]] ?? null;`, [
        `${projectId}:${mediaId}`,
      ]),
    { timeoutMs: 30_000, what: "the job's subtitles" },
  ) as Promise<{ trackId: string; jobId: string; sourceLanguage: string; mediaFingerprint: string }>;
}

const jobRequests = async (jobId: string) =>
  ((await env.jobService.log()) as LogEntry[]).filter((r) => r.path.startsWith(`/subtitles/jobs/${jobId}`));

beforeAll(async () => {
  env = await startE2eEnvironment();
  media = mkdtempSync(join(tmpdir(), "tessaline-jobs-"));
  home = await freshHome();
  app = await launch(env, home);
  const session = await signIn();
  userId = session.user.id;
  await installEditorCore(app, userId);
  await app.evaluate(
    `const auth = window.__TESSALINE_AUTH__.getState();
     auth.setUser({ id: a[0] });
     auth.setSession({ access_token: a[1], user: { id: a[0] } });
     await window.__TESSALINE_EDITOR__.library.loadAllProjects();`,
    [userId, session.access_token],
  );
}, 360_000);

afterAll(async () => {
  await app?.close();
  rmSync(media, { recursive: true, force: true });
  for (let attempt = 0; attempt < 10; attempt++) {
    try {
      await home?.remove();
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  await env?.close();
});

beforeEach(async () => {
  await env.jobService.reset();
});

describe("transcription jobs end to end", () => {
  test("29,999 ms goes up as one file; completion after the polls writes the stored project", async () => {
    const file = speech("short", 29_999);
    const [projectId, mediaId] = await projectWithMedia(file, false);
    await env.jobService.post("script", { states: ["queued", "processing", "processing", "completed"] });
    const created = await start(projectId, mediaId, file);
    const mapping = await waitForMapping(projectId, mediaId);

    const requests = await jobRequests(created.jobId);
    expect(requests.filter((r) => r.method === "POST").map((r) => r.route)).toEqual(["POST /subtitles/jobs/:jobId/upload"]);
    const polls = requests.filter((r) => r.route === "GET /subtitles/jobs/:jobId");
    expect(polls).toHaveLength(4);
    // Realtime is refused by the stand-in: each gap is the fallback delay for its
    // attempt (±20 %, at least 800 ms) plus the round trip.
    const gaps = polls.slice(1).map((p, i) => p.startMs - polls[i]!.endMs!);
    gaps.forEach((gap, i) => {
      const base = Math.min(800 * 2 ** (i + 1), 15000);
      expect(gap).toBeGreaterThanOrEqual(Math.max(800, base * 0.8) - 5);
      expect(gap).toBeLessThanOrEqual(base * 1.2 + 250);
    });

    const stored = (await app.invoke("load_project_record", { projectId })) as {
      tracks: { id: string; name: string; type: string; isMain?: boolean; elements: { content: string; clauseGroupId?: string }[] }[];
      clauseGroups: Record<string, { id: string }[]>;
    };
    const main = stored.tracks.findIndex((t) => t.isMain);
    expect(stored.tracks[main - 1]).toMatchObject({ id: mapping.trackId, name: "Subtitles", type: "text" });
    const cues = stored.tracks[main - 1]!.elements;
    expect(cues.map((c) => c.content).join(" ")).toContain("Hello from the stand-in service");
    expect(stored.clauseGroups[mediaId]!.map((g) => g.id)).toEqual([...new Set(cues.map((c) => c.clauseGroupId))]);
    const record = (await app.invoke("load_media_metadata", { projectId, mediaId })) as Record<string, unknown>;
    expect(record).toMatchObject({
      subtitleStatus: "ready",
      subtitleJobId: created.jobId,
      subtitleTrackId: mapping.trackId,
      subtitleMediaFingerprint: mapping.mediaFingerprint,
    });
    expect(mapping).toMatchObject({ jobId: created.jobId, sourceLanguage: "en" });
    // The job is forgotten once the finish sound has been started.
    await app.waitFor(() => app.script(`return window.__TESSALINE_JOBS__.getState().activeJobs.length === 0;`), {
      what: "the job to be removed",
    });
  });

  test("30,000 ms sends the manifest first, then the chunks with at most 3 in flight", async () => {
    const file = speech("long", 30_000, { pausesOf5s: true });
    const [projectId, mediaId] = await projectWithMedia(file, false);
    await env.jobService.post("script", { states: ["processing", "completed"] });
    const created = await start(projectId, mediaId, file);
    await waitForMapping(projectId, mediaId);

    const posts = (await jobRequests(created.jobId)).filter((r) => r.method === "POST");
    expect(posts[0]!.route).toBe("POST /subtitles/jobs/:jobId/upload-manifest");
    const chunks = posts.slice(1);
    expect(chunks.length).toBeGreaterThan(3);
    expect(chunks.every((r) => r.route === "POST /subtitles/jobs/:jobId/chunks/:index")).toBe(true);
    expect(chunks.every((r) => r.startMs >= posts[0]!.endMs!)).toBe(true);
    expect(Math.max(...chunks.map((r) => r.concurrent))).toBeLessThanOrEqual(3);
    const { jobs } = (await env.jobService.get("jobs")) as { jobs: { jobId: string; chunks: number[]; manifest: { chunks: unknown[] } }[] };
    const job = jobs.find((j) => j.jobId === created.jobId)!;
    expect(job.chunks).toHaveLength(job.manifest.chunks.length);
  });

  test("on the open project the subtitles are one undo step", async () => {
    const file = speech("open", 12_000);
    const [projectId, mediaId] = await projectWithMedia(file, true);
    await env.jobService.post("script", { states: ["processing", "completed"] });
    await start(projectId, mediaId, file);
    const mapping = await waitForMapping(projectId, mediaId);
    const result = (await app.evaluate(
      `
      const editor = window.__TESSALINE_EDITOR__;
      const names = () => editor.timeline.getTracks().map((t) => t.name);
      const applied = names();
      const cues = editor.timeline.getTracks().find((t) => t.id === a[0]).elements.length;
      editor.command.undo();
      const undone = names();
      return { applied, undone, cues, media: editor.media.getAssets().find((m) => m.id === a[1]).subtitleStatus };
    `,
      [mapping.trackId, mediaId],
    )) as { applied: string[]; undone: string[]; cues: number; media: string };
    expect(result.applied).toEqual(["Subtitles", "Main Track"]);
    expect(result.undone).toEqual(["Main Track"]);
    expect(result.cues).toBeGreaterThan(0);
    expect(result.media).toBe("ready");
  });
});
