// The picture against the clock in the application with the real player: every frame
// of a generated video carries its own number, read back from the preview canvas and
// compared with the time code the toolbar shows, after pauses, seeks typed into the
// time-code field and bursts of quick frame steps, all typed through the X server.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { makeFrameNumberedVideo, openPreviewProject, frameOfTimeCode, readPictureAndTimeCode, screenshotWithUpdates } from "./preview.mjs";

const FPS = 25;
const SECONDS = 30;
/** How long the picture may take to show the frame of the time code after an action. */
const SETTLE_MS = 2000;

let env: E2eEnvironment;
let home: Home;
let video: string;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  video = join(home.root, "numbered.mp4");
  makeFrameNumberedVideo(video, SECONDS);
});
afterAll(async () => {
  await home?.remove().catch(() => {});
  await env?.close();
});

type App = Awaited<ReturnType<typeof launch>>;
interface Reading {
  picture: number | null;
  code: string | null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const frameOf = (code: string | null): number | null => frameOfTimeCode(code, FPS);
const read = async (app: App): Promise<Reading> => (await readPictureAndTimeCode(app)) as Reading;

/**
 * The reading once the picture shows the frame of the time code and still does a
 * moment later, or the last reading when that does not happen within SETTLE_MS.
 */
async function settle(app: App): Promise<Reading & { matched: boolean }> {
  const deadline = Date.now() + SETTLE_MS;
  let last = await read(app);
  for (;;) {
    if (last.picture !== null && last.picture === frameOf(last.code)) {
      await sleep(400);
      const again = await read(app);
      if (again.picture === last.picture && again.code === last.code) return { ...again, matched: true };
      last = again;
      continue;
    }
    if (Date.now() > deadline) return { ...last, matched: false };
    await sleep(50);
    last = await read(app);
  }
}

test("the painted frame is the frame of the shown time after pauses, seeks and bursts of steps", { timeout: 300_000 }, async () => {
  const app = await launch(env, home);
  const xdotool = (...args: string[]) =>
    execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display }, timeout: 5000 }).toString().trim();
  try {
    await openPreviewProject(app, { userId: "e2e-frames", path: video, seconds: SECONDS });
    await app.waitFor(
      () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason() === null;"),
      { timeoutMs: 20_000, what: "the player to load" },
    );
    await app.waitFor(async () => (await read(app)).picture === 0, { timeoutMs: 10_000, what: "frame 0 on the canvas" });
    const window = xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean).at(-1)!;
    xdotool("windowfocus", "--sync", window);
    const key = (...keys: string[]) => xdotool("key", "--clearmodifiers", "--delay", "40", ...keys);

    // What each action left on the screen: the time code's frame, the picture's, and
    // the time code's frame that the action asks for (when it names one).
    const outcomes: { action: string; frame: number | null; picture: number | null; expected?: number }[] = [];
    const check = async (action: string, expected?: number) => {
      const r = await settle(app);
      outcomes.push({ action, frame: frameOf(r.code), picture: r.picture, ...(expected === undefined ? {} : { expected }) });
      return frameOf(r.code);
    };

    // Play for a while, then pause: the picture is the frame the clock stopped at.
    for (const ms of [1300, 900, 1700, 1100]) {
      key("space");
      await sleep(ms);
      key("space");
      await check(`pause after ${ms} ms`);
    }

    // Seeks typed into the time-code field, forward and back.
    for (const code of ["00:00:07:13", "00:00:03:08", "00:00:12:24", "00:00:12:00", "00:00:20:01"]) {
      await app.clickWhenReady('[title="Click to edit time"]');
      await app.find('input[aria-label="Time code"]');
      key("ctrl+a");
      xdotool("type", "--delay", "30", code);
      key("Return");
      await check(`seek to ${code}`, frameOf(code)!);
    }

    // Bursts of three quick steps, each way.
    for (const [dir, step] of [["Right", 3], ["Right", 3], ["Right", 3], ["Left", -3], ["Left", -3]] as const) {
      const before = frameOf((await read(app)).code)!;
      key(dir, dir, dir);
      await check(`three ${dir}`, before + step);
    }

    // Standing still, the painter renders nothing more (each render answers a new frame only).
    const renders = (await app.evaluate(`
      const player = window.__TESSALINE_PREVIEW__.controller.player;
      const render = player.renderToCanvas;
      let n = 0;
      player.renderToCanvas = function (...args) { n += 1; return render.apply(this, args); };
      await new Promise((r) => setTimeout(r, 1500));
      player.renderToCanvas = render;
      return n;
    `)) as number;
    expect(renders).toBe(0);

    saveScreenshot("preview-frame-numbers.png", await screenshotWithUpdates(app));
    const wrong = outcomes.filter((o) => o.picture === null || o.picture !== o.frame || (o.expected !== undefined && o.frame !== o.expected));
    if (wrong.length) console.log(outcomes);
    expect(wrong).toEqual([]);
  } finally {
    await app.close();
  }
});
