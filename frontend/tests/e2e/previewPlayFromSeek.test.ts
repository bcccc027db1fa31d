// Playing starts where the user sought, in the application with the real player: ten
// times over, the preview plays for a while, then Space (pause), a seek key (Home to
// the start, Shift+Left 5 s back, Shift+Right 5 s on) and Space again go out at once
// through the X server; a moment later the time code and the picture show a time
// from the sought one on, not the place where the pause left the player.
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { frameOfTimeCode, makeFrameNumberedVideo, openPreviewProject, pageOrigin, readPictureAndTimeCode, screenshotWithUpdates, xdotoolOn } from "./preview.mjs";

const FPS = 25;
const SECONDS = 24;
const PLAY_MS = 2000;
/** How long after the keys the preview is read. */
const MOMENT_MS = 800;
const INTENTS = ["start", "after", "before", "start", "after", "after", "before", "start", "before", "after"] as const;
const KEYS = { start: "Home", before: "shift+Left", after: "shift+Right" } as const;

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

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

test("a seek made between a pause and play is where playing starts, ten times over", { timeout: 300_000 }, async () => {
  const video = join(home.root, "play-from-seek.mp4");
  makeFrameNumberedVideo(video, SECONDS);
  const app = await launch(env, home);
  const xdotool = xdotoolOn(env.display);
  try {
    await openPreviewProject(app, { userId: "e2e-play-from-seek", path: video, seconds: SECONDS });
    await app.waitFor(
      () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason() === null;"),
      { timeoutMs: 20_000, what: "the player to load" },
    );
    await pageOrigin(app, xdotool);
    // The times the keys' actions seek the clock to (the player's own moves of the clock
    // are not the user's seeks).
    await app.script(`
      window.__sought = [];
      const playback = window.__TESSALINE_EDITOR__.playback;
      const seek = playback.seek.bind(playback);
      playback.seek = (args) => {
        seek(args);
        if (!args.fromInternal) window.__sought.push(playback.getCurrentTime());
      };
      return 1;`);
    const clock = () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getCurrentTime();") as Promise<number>;
    const playing = () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getIsPlaying();") as Promise<boolean>;

    xdotool("key", "--clearmodifiers", "space");
    await app.waitFor(playing, { timeoutMs: 10_000, what: "playing" });
    const outcomes: { intent: string; paused: number; sought: number | null; frame: number | null; picture: number | null; elapsed: number }[] = [];
    for (const wanted of INTENTS) {
      await sleep(PLAY_MS);
      const now = await clock();
      // Within the video: 5 s back needs 5 s behind, 5 s on needs 5 s ahead.
      const intent = wanted === "before" && now < 6 ? "after" : wanted === "after" && now > SECONDS - 8 ? "before" : wanted;
      await app.script("window.__sought.length = 0; return 1;");
      const sent = Date.now();
      xdotool("key", "--clearmodifiers", "--delay", "20", "space", KEYS[intent], "space");
      await sleep(MOMENT_MS);
      const r = (await readPictureAndTimeCode(app)) as { picture: number | null; code: string | null };
      const elapsed = (Date.now() - sent) / 1000;
      const sought = ((await app.script("return window.__sought.at(-1) ?? null;")) as number | null);
      outcomes.push({ intent, paused: now, sought, frame: frameOfTimeCode(r.code, FPS), picture: r.picture, elapsed });
      if (!(await playing())) {
        xdotool("key", "--clearmodifiers", "space");
        await app.waitFor(playing, { timeoutMs: 10_000, what: "playing again" });
      }
    }
    saveScreenshot("preview-play-from-seek.png", await screenshotWithUpdates(app));
    xdotool("key", "--clearmodifiers", "space");

    // From the sought frame on, and no further than the time gone by since the keys.
    const from = (o: (typeof outcomes)[number]) => Math.floor((o.sought ?? Number.NaN) * FPS + 1e-6);
    const inRange = (frame: number | null, o: (typeof outcomes)[number]) =>
      frame !== null && frame >= from(o) && frame <= from(o) + Math.ceil((o.elapsed + 0.5) * FPS);
    const wrong = outcomes.filter((o) => o.sought === null || !inRange(o.frame, o) || !inRange(o.picture, o));
    // And played on from there: by the next pause the clock has gone past the seek.
    const stood = outcomes.filter((o, i) => i + 1 < outcomes.length && !(outcomes[i + 1]!.paused > (o.sought ?? Number.POSITIVE_INFINITY)));
    if (wrong.length || stood.length) console.log(outcomes);
    expect(wrong).toEqual([]);
    expect(stood).toEqual([]);
  } finally {
    await app.close();
  }
});
