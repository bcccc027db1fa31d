// A video without sound, made into a project in the application's test build: the
// creation and the editor say why there is no transcript, and a cue is written by
// hand. Then the page's web process ends while that editor is open: the window shows
// the editor again with what was saved, works, and closes. One launch for both.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { processesBelow, type AppSession } from "./harness.mjs";
import { screenshotWithUpdates } from "./preview.mjs";
import { freshHome, launch, saveScreenshot, signIn, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";

let env: E2eEnvironment;
let home: Home;
let app: AppSession;
let video: string;
let projectId = "";
const step = (what: string) => console.log(`[page recovery e2e] ${new Date().toISOString()} ${what}`);

const text = (t: string, timeoutMs = 20_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

/** Keys typed where the focus is. */
async function press(...keys: string[]) {
  const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}
const ESCAPE = "\uE00C";

/** The stored record's cues, [text, start, duration], as the native storage holds them. */
async function storedCues(): Promise<[string, number, number][]> {
  const record = (await app.invoke("load_project_record", { projectId })) as {
    tracks: { type: string; elements: { content: string; startTime: number; duration: number }[] }[];
  };
  return record.tracks.filter((t) => t.type === "text").flatMap((t) => t.elements.map((e) => [e.content, e.startTime, e.duration] as [string, number, number]));
}

// What the page does on its later loads (the test build runs it after every load but
// the first): once the editor shows its saved cue, it says where that cue's text is on
// the screen, waits for the edit typed there to be saved, reports, and closes the
// window through the editor's close guard.
const LATER_SCRIPT = `
  const t = window.__TESSALINE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, check) => {
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
      const v = await check();
      if (v) return v;
    }
    throw new Error("no " + what);
  };
  const texts = () => [...document.querySelectorAll("[aria-label=Cues] [role=listitem] [aria-label='Cue text']")];
  await until("cue", () => texts().length === 1 && texts()[0].innerText === "Footsteps on gravel");
  const cues = texts().map((e) => e.innerText);
  const r = texts()[0].getBoundingClientRect(), page = (await t.invoke("plugin:test|window")).page;
  await t.invoke("plugin:test|ready", { text: JSON.stringify({ x: Math.round(page.x + r.right - 3), y: Math.round(page.y + r.top + r.height / 2) }) });
  const projectId = location.pathname.slice("/editor/".length);
  const stored = async () => {
    const record = await t.invoke("load_project_record", { projectId });
    return record.tracks.filter((k) => k.type === "text").flatMap((k) => k.elements.map((e) => [e.content, e.startTime, e.duration]));
  };
  await until("saved edit", async () => (await stored())[0]?.[0] === "Footsteps on gravel slowly");
  setTimeout(() => void t.invoke("plugin:window|close"), 100);
  return { path: location.pathname, cues, saved: await stored() };
`;
let READY = "";
let LATER_OUTPUT = "";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function waitUntil(check: () => boolean, timeoutMs: number, what: string) {
  for (const end = Date.now() + timeoutMs; !check(); await sleep(100)) if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
}
async function waitForFile(path: string, timeoutMs: number, what: string): Promise<string> {
  await waitUntil(() => existsSync(path) && readFileSync(path, "utf8").trim() !== "", timeoutMs, what);
  return readFileSync(path, "utf8");
}
const xdotool = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display } });
const grabScreen = () => execFileSync("import", ["-display", env.display, "-window", "root", "png:-"]);

const shownCues = () =>
  app.script(`return [...document.querySelectorAll("[aria-label=Cues] [role=listitem] [aria-label='Cue text']")].map((e) => e.innerText);`) as Promise<string[]>;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  const media = join(home.HOME, "media");
  mkdirSync(media, { recursive: true });
  video = join(media, "Silent walk.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=12",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", video]);
  READY = join(home.root, "ready.json");
  LATER_OUTPUT = join(home.root, "later.jsonl");
  const laterScript = join(home.root, "later.js");
  writeFileSync(laterScript, LATER_SCRIPT);
  app = await launch(env, home, { TESSALINE_TEST_LATER_SCRIPT: laterScript, TESSALINE_TEST_LATER_OUTPUT: LATER_OUTPUT, TESSALINE_TEST_READY: READY });
  await signIn(app, env);
}, 240_000);

afterAll(async () => {
  await app?.close();
  await home?.remove();
  await env?.close();
});

describe("a video without sound, and the page's end", () => {
  test("creating its project says there is no audio track; the editor says so too and takes a cue written by hand", async () => {
    step("create");
    await app.click(await app.findByText("Create your first project"));
    await text("Create new project");
    await app.invoke("plugin:test|drop", { phase: "enter", paths: [video], x: 400, y: 300 });
    await app.invoke("plugin:test|drop", { phase: "drop", paths: [video], x: 400, y: 300 });
    await text("Video/audio only. 1/10 selected.");
    await app.click(await app.findByText("Create project"));
    await text("Silent walk.mp4 has no audio track");
    await text("No transcript will be made. You can add subtitles by hand in the editor.");
    saveScreenshot("no-audio-created.png", await screenshotWithUpdates(app));
    expect(((await env.jobService.get("jobs")) as { jobs: unknown[] }).jobs).toEqual([]);

    step("open the editor");
    await app.clickWhenReady("a[href^='/editor/']");
    await app.waitFor(async () => ((await app.path()) as string).startsWith("/editor/"), { what: "the editor" });
    projectId = ((await app.path()) as string).slice("/editor/".length);
    await text("This video has no audio track, so no transcript can be made. You can add subtitles by hand.");
    saveScreenshot("no-audio-editor.png", await screenshotWithUpdates(app));

    step("a cue by hand");
    await app.click(await app.findByText("Add subtitle"));
    await app.waitFor(() => app.script("return document.activeElement?.getAttribute('aria-label') === 'Cue text';"), { what: "the new cue's field focused" });
    await press(..."Footsteps on gravel");
    await press(ESCAPE);
    // Saved by the autosave.
    await app.waitFor(async () => JSON.stringify(await storedCues()) === JSON.stringify([["Footsteps on gravel", 0, 5]]), {
      timeoutMs: 20_000,
      what: "the cue saved",
    });
    expect(await shownCues()).toEqual(["Footsteps on gravel"]);
  }, 180_000);

  test("the web process ending with the editor open: the editor comes back with what was saved, works, and the window closes", async () => {
    expect(projectId).not.toBe("");
    const below = () => processesBelow(app.driver.pid).filter((p) => p.state !== "Z");
    const shell = below().find((p) => p.comm.startsWith("tessaline-test"));
    const web = below().find((p) => p.comm.startsWith("WebKitWebProces"));
    expect(shell, "the application").toBeDefined();
    expect(web, "the page's web process").toBeDefined();
    saveScreenshot("page-before-its-end.png", await screenshotWithUpdates(app));
    step(`end the web process ${web!.pid}`);
    process.kill(web!.pid, "SIGKILL");

    // The automation session ends with the page: from here on the page's later-load
    // script reports, and the X server's pointer and keys do what a hand would.
    const readyText = await waitForFile(READY, 90_000, "the editor back with its cue");
    const at = JSON.parse(readyText) as { x: number; y: number };
    saveScreenshot("page-after-its-end.png", grabScreen());
    step("edit again");
    xdotool("mousemove", String(at.x), String(at.y), "click", "1", "sleep", "0.5", "key", "End", "type", "--delay", "50", " slowly");
    xdotool("key", "Escape");
    const result = JSON.parse((await waitForFile(LATER_OUTPUT, 60_000, "the later page's result")).trim().split("\n")[0]!) as Record<string, unknown>;
    expect(result).toEqual({ path: `/editor/${projectId}`, cues: ["Footsteps on gravel"], saved: [["Footsteps on gravel slowly", 0, 5]] });
    step("close");
    await waitUntil(() => !processesBelow(app.driver.pid).some((p) => p.pid === shell!.pid && p.state !== "Z"), 30_000, "the application to close");
  }, 240_000);
});
