// A transcription started on the projects page goes on when an editor is opened and
// left meanwhile: the editor stops following jobs when it closes, and the projects
// page takes them up again, so the project's card comes to its transcript and opens.
// Created through the page with real drops, against the stand-in job service (which
// moves a job one state on per status call).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { freshHome, launch, signIn, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";

let env: E2eEnvironment;
let home: Home;
let media: string;
const step = (what: string) => console.log(`[jobs across pages e2e] ${new Date().toISOString()} ${what}`);

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  media = mkdtempSync(join(tmpdir(), "tessaline-jobs-pages-"));
  const ff = (args: string[]) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
  ff(["-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:a", "aac", join(media, "Talk.m4a")]);
  ff(["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", join(media, "Silent.mp4")]);
}, 360_000);

afterAll(async () => {
  await env?.close();
  await home?.remove().catch(() => {});
  if (media) rmSync(media, { recursive: true, force: true });
});

async function drop(app: AppSession, paths: string[]) {
  await app.invoke("plugin:test|drop", { phase: "enter", paths, x: 400, y: 300 });
  await app.invoke("plugin:test|drop", { phase: "drop", paths, x: 400, y: 300 });
}

const text = (app: AppSession, t: string, timeoutMs = 20_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

/** The card of the listed project called `name`: its badge and its editor link (none while busy). */
const card = (app: AppSession, name: string) =>
  app.evaluate(
    `const item = [...document.querySelectorAll("[data-testid=project-item]")].find((i) => i.querySelector("[title]")?.getAttribute("title") === a[0]);
     if (!item) return null;
     return { badge: item.querySelector("[data-testid=project-badge]")?.textContent ?? null, link: item.querySelector("a[href^='/editor/']")?.getAttribute("href") ?? null };`,
    [name],
  ) as Promise<{ badge: string | null; link: string | null } | null>;

async function createProject(app: AppSession, file: string) {
  await app.waitFor(async () => (await app.click(await app.findByText("New project")), true), { timeoutMs: 30_000, what: "New project" });
  await text(app, "Create new project");
  await drop(app, [join(media, file)]);
  await text(app, "Video/audio only. 1/10 selected.");
  await app.click(await app.findByText("Create project"));
  await app.waitFor(() => app.evaluate(`return !document.querySelector("[role=dialog]");`), { what: "the dialog to close" });
}

test("a transcript started on the projects page still arrives after another project's editor was opened and left", async () => {
  // Enough states that the job is still running when the editor closes (polls back
  // off from 0.8 s), few enough to end soon once it is followed again.
  await env.jobService.post("script", { states: ["queued", "processing", "processing", "processing", "processing", "completed"] });
  const app = await launch(env, home);
  try {
    step("sign in");
    await signIn(app, env);
    await text(app, "Hi Ada, let's create your first project");
    await app.click(await app.findByText("Create your first project"));
    await text(app, "Create new project");
    await drop(app, [join(media, "Silent.mp4")]);
    await text(app, "Video/audio only. 1/10 selected.");
    await app.click(await app.findByText("Create project"));
    await app.waitFor(async () => !!(await card(app, "Silent"))?.link, { timeoutMs: 60_000, what: "the silent project's link" });

    step("a project with sound");
    await createProject(app, "Talk.m4a");
    await app.waitFor(async () => (await card(app, "Talk"))?.badge === "Transcribing", { timeoutMs: 120_000, what: "Talk transcribing" });
    const { jobs } = (await env.jobService.get("jobs")) as { jobs: { jobId: string }[] };
    expect(jobs).toHaveLength(1);

    step("another project's editor, opened and left while Talk transcribes");
    await app.clickWhenReady(`a[href="${(await card(app, "Silent"))!.link}"]`);
    await text(app, "This video has no audio track", 60_000);
    await app.waitFor(async () => (await app.click(await app.find('[aria-label="Exit project"]')), true), { timeoutMs: 30_000, what: "Exit project" });
    await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 30_000, what: "the projects page" });
    const statusCalls = async () =>
      ((await env.jobService.log()) as { method: string; route: string }[]).filter((r) => r.method === "GET" && r.route === "GET /subtitles/jobs/:jobId").length;
    const callsOnLeaving = await statusCalls();
    step(`left the editor after ${callsOnLeaving} status calls; Talk is ${JSON.stringify(await card(app, "Talk"))}`);

    step("Talk's transcript arrives and its card opens");
    await app.waitFor(async () => !!(await card(app, "Talk"))?.link, { timeoutMs: 180_000, what: "Talk's transcript (its card a link again)" });
    expect(await statusCalls()).toBeGreaterThan(callsOnLeaving);
    expect((await card(app, "Talk"))!.badge).toBeNull();
    await app.clickWhenReady(`a[href="${(await card(app, "Talk"))!.link}"]`);
    await text(app, "Hello from the stand-in service.", 60_000);
  } finally {
    await app.close();
  }
}, 600_000);
