// Seeks and frame steps in the application with the real player, for an MP4 and for an
// MPEG-TS as a broadcast recording has it (B-frames, key frames every 10 s, a stream
// that starts 1.48 s into the container's clock): the project opens at the start, a
// click on the progress bar lands on the frame of the time it shows, and a frame step
// each way lands on the next and the previous frame, and Space on the focused bar
// plays, all through the X server.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { makeFrameNumberedVideo, openPreviewProject, frameOfTimeCode, pageOrigin, screenshotWithUpdates, settlePicture, xdotoolOn } from "./preview.mjs";

const FPS = 25;
const SECONDS = 30;
/** How long the picture may take to show the frame of the time code after an action. */
const SETTLE_MS = 20_000;
/** Where on the progress bar the click goes, as a share of its length: 15 s, between the key frames at 10 and 20 s. */
const CLICK_AT = 0.5;

// Key frames every 10 s and three B-frames between references.
const ENCODER = ["-g", "250", "-bf", "3", "-x264-params", "scenecut=0:b-adapt=0"];
const CASES = [
  { name: "MP4", file: "numbered.mp4", muxer: ["-movflags", "+faststart"], startTime: 0 },
  // ffmpeg's MPEG-TS clock starts at 1.4 s; the B-frames delay the video by two frames more.
  { name: "MPEG-TS", file: "numbered.ts", muxer: ["-f", "mpegts"], startTime: 1.48 },
];

let env: E2eEnvironment;
let home: Home;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
});
afterAll(async () => {
  await home?.remove().catch(() => {});
  await env?.close();
});

type App = Awaited<ReturnType<typeof launch>>;

const frameOf = (code: string | null): number | null => frameOfTimeCode(code, FPS);
const settle = (app: App) => settlePicture(app, FPS, { settleMs: SETTLE_MS }) as Promise<{ picture: number | null; code: string | null; pictures: Set<number> }>;

function streamStartTime(video: string): number {
  // An MPEG-TS lists its streams once more under its program.
  const out = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v", "-show_entries", "stream=start_time", "-of", "csv=p=0", video]).toString();
  return Number(out.split("\n").find((l) => l.trim() !== "") ?? "");
}

test.each(CASES)("$name: opens at the start, a click on the progress bar and frame steps land on the frame shown", { timeout: 300_000 }, async (c) => {
  const video = join(home.root, c.file);
  makeFrameNumberedVideo(video, SECONDS, { encoder: ENCODER, muxer: c.muxer });
  expect(streamStartTime(video)).toBeCloseTo(c.startTime, 2);

  const app = await launch(env, home);
  const xdotool = xdotoolOn(env.display);
  try {
    await openPreviewProject(app, { userId: "e2e-seek-frames", path: video, seconds: SECONDS });
    await app.waitFor(
      () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason() === null;"),
      { timeoutMs: 20_000, what: "the player to load" },
    );
    // What each action left on the screen, and the pictures shown on the way that were
    // neither the one before nor the one it settled on (a key frame after the target
    // while the player seeks from further back).
    const outcomes: { action: string; frame: number | null; picture: number | null; expected: number | [number, number]; strays: number[] }[] = [];
    let standing: number | null = null;
    const check = async (action: string, expected: number | [number, number]) => {
      const r = await settle(app);
      const strays = [...r.pictures].filter((p) => p !== standing && p !== r.picture);
      outcomes.push({ action, frame: frameOf(r.code), picture: r.picture, expected, strays });
      standing = r.picture;
      return frameOf(r.code);
    };
    await check("open", 0);

    const origin = await pageOrigin(app, xdotool);

    const bar = (await app.script(
      `const r = document.querySelector('input[aria-label="Playback progress"]').getBoundingClientRect();
       return { x: r.left, y: r.top, width: r.width, height: r.height };`,
    )) as { x: number; y: number; width: number; height: number };
    xdotool("mousemove", "--sync", String(Math.round(origin.x + bar.x + bar.width * CLICK_AT)), String(Math.round(origin.y + bar.y + bar.height / 2)));
    xdotool("click", "1");
    // The bar's thumb takes some of its length: the click lands within a second of the middle.
    const clicked = await check("click on the progress bar", [(SECONDS * CLICK_AT - 1) * FPS, (SECONDS * CLICK_AT + 1) * FPS]);

    // Frame steps with the arrow keys: first on the bar, which keeps the focus after the
    // click and steps by a frame, then with the editor's own keys.
    const key = (k: string) => xdotool("key", "--clearmodifiers", k);
    if (clicked !== null) {
      key("Right");
      await check("one frame forward on the bar", clicked + 1);
      key("Left");
      await check("one frame back on the bar", clicked);
      await app.script("document.activeElement?.blur(); return 1;");
      key("Right");
      await check("one frame forward", clicked + 1);
      key("Left");
      await check("one frame back", clicked);
      key("Left");
      await check("one frame back again", clicked - 1);

      // Space on the bar plays: a click on it, which gives it the focus, then Space;
      // Space again (the bar lost the focus when playing started) pauses.
      xdotool("click", "1");
      await settle(app);
      const clock = () =>
        app.evaluate("const p = window.__TESSALINE_EDITOR__.playback; return { playing: p.getIsPlaying(), time: p.getCurrentTime(), focus: document.activeElement?.getAttribute('aria-label') ?? null };") as Promise<{ playing: boolean; time: number; focus: string | null }>;
      const before = await clock();
      expect(before).toMatchObject({ playing: false, focus: "Playback progress" });
      key("space");
      await app.waitFor(async () => {
        const now = await clock();
        return now.playing && now.time > before.time + 0.5;
      }, { timeoutMs: 20_000, what: "Space on the progress bar to play" });
      key("space");
      await app.waitFor(async () => !(await clock()).playing, { timeoutMs: 20_000, what: "Space to pause again" });
    }

    saveScreenshot(`preview-seek-frames-${c.file}.png`, await screenshotWithUpdates(app));
    const inRange = (o: (typeof outcomes)[number]) =>
      o.frame !== null && (typeof o.expected === "number" ? o.frame === o.expected : o.frame >= o.expected[0] && o.frame <= o.expected[1]);
    const wrong = outcomes.filter((o) => o.picture === null || o.picture !== o.frame || !inRange(o) || o.strays.length > 0);
    if (wrong.length) console.log(c.name, outcomes);
    expect(wrong).toEqual([]);
  } finally {
    await app.close();
  }
});
