// The preview in the application with the real player: a test-pattern video made
// with ffmpeg at test time is painted on the canvas, moves while playing, a seek
// while paused paints that time, cues of every offered script are drawn over it, and
// a missing source names the player's message.
import { execFileSync } from "node:child_process";
import { copyFile, unlink } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { makeTestVideo, openPreviewProject, screenshotWithUpdates } from "./preview.mjs";

let env: E2eEnvironment;
let home: Home;
let video: string;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  video = join(home.root, "pattern.mp4");
  makeTestVideo(video, 6);
});
afterAll(async () => {
  await removeHome(home);
  await env?.close();
});

type App = Awaited<ReturnType<typeof launch>>;

// What the canvas shows: its size, how many distinct colours a coarse grid of it holds,
// and a digest of those samples.
const canvasState = (app: App) =>
  app.evaluate(`
    const c = document.querySelector('[data-testid="preview-canvas"]');
    const ctx = c.getContext("2d");
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const colours = new Set();
    let digest = 0;
    for (let y = 0; y < c.height; y += Math.max(1, Math.floor(c.height / 24))) {
      for (let x = 0; x < c.width; x += Math.max(1, Math.floor(c.width / 32))) {
        const i = (y * c.width + x) * 4;
        const rgb = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        colours.add(rgb >> 4);
        digest = (digest * 31 + rgb) >>> 0;
      }
    }
    return { width: c.width, height: c.height, colours: colours.size, digest, alpha: d[3] };
  `) as Promise<{ width: number; height: number; colours: number; digest: number; alpha: number }>;

const blockReason = (app: App) =>
  app.evaluate("return window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason();") as Promise<string | null>;
const timeCodeText = (app: App) =>
  app.evaluate(`
    const t = document.querySelector('[data-testid="current-time"]') || document.querySelector('[title="Click to edit time"]');
    return t ? t.textContent : null;
  `) as Promise<string | null>;

test("paints the player's frames: still, playing and after a seek", async () => {
  const app = await launch(env, home);
  try {
    await openPreviewProject(app, { userId: "e2e-preview", path: video, cue: "Subtitles over the pattern", seconds: 6 });
    await app.waitFor(async () => (await blockReason(app)) === null, { timeoutMs: 20_000, what: "the player to load" });
    // The pattern, not the background: many colours, opaque.
    const still = await app.waitFor(
      async () => {
        const s = await canvasState(app);
        return s.colours > 20 ? s : null;
      },
      { timeoutMs: 10_000, what: "a painted frame" },
    );
    expect(still.alpha).toBe(255);
    saveScreenshot("preview-paused-subtitles.png", await screenshotWithUpdates(app));

    // A seek while paused paints that time.
    await app.evaluate("window.__TESSALINE_EDITOR__.playback.seek({ time: 2.4 });");
    const seeked = await app.waitFor(
      async () => {
        const s = await canvasState(app);
        return s.colours > 20 && s.digest !== still.digest ? s : null;
      },
      { timeoutMs: 10_000, what: "the frame at 2.4 s" },
    );
    expect(seeked.digest).not.toBe(still.digest);
    expect(await timeCodeText(app)).toBe("00:00:02:10");

    // Playing moves the time code and the painted frames.
    await app.evaluate(`document.querySelector('[title="Play"]').click();`);
    const seen = new Set<number>();
    const codes = new Set<string>();
    // Sampled until both have moved (each look at the canvas is slow on a loaded machine).
    const until = Date.now() + 8000;
    while (Date.now() < until && (seen.size <= 3 || codes.size <= 3)) {
      const s = await canvasState(app);
      if (s.colours > 20) seen.add(s.digest);
      const code = await timeCodeText(app);
      if (code) codes.add(code);
      await new Promise((r) => setTimeout(r, 100));
    }
    saveScreenshot("preview-playing.png", await screenshotWithUpdates(app));
    expect(seen.size).toBeGreaterThan(3);
    expect(codes.size).toBeGreaterThan(3);
    const playing = (await app.evaluate("return window.__TESSALINE_EDITOR__.playback.getCurrentTime();")) as number;
    expect(playing).toBeGreaterThan(2.6);
    await app.evaluate(`document.querySelector('[title="Pause"]').click();`);

    // Cues in the scripts the set-up installs fonts for are drawn over the still frame:
    // the overlay's box of each holds ink, white pixels of the cues' fill that are not
    // there once the cues hide (the test pattern has next to none).
    const scripts = await app.evaluate(`
      const editor = window.__TESSALINE_EDITOR__;
      const t = editor.playback.getSubtitleTime();
      const texts = a[0];
      const cues = texts.map((content, i) => ({ ...window.__TESSALINE_CUE_DEFAULTS__, id: "script-" + i, name: "cue", startTime: Math.max(0, t - 1), duration: 2, content, transform: { scale: 1, position: { x: 0, y: -220 + i * 180 }, rotate: 0 } }));
      editor.timeline.replaceTextTrackElements({ trackId: "subs", elements: cues, pushHistory: false });
      return cues.map((c) => c.id);
    `, [SCRIPT_CUES.map((c) => c.text)]) as string[];
    const boxes = await app.waitFor(
      () => app.evaluate(`
        const ids = a[0];
        const nodes = ids.map((id) => document.querySelector('[data-testid="subtitle-overlay"] [data-cue-id="' + id + '"]'));
        if (nodes.some((n) => !n)) return null;
        return nodes.map((n) => { const r = n.getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; });
      `, [scripts]) as Promise<{ x: number; y: number; w: number; h: number }[] | null>,
      { what: "the script cues in the overlay" },
    );
    const shown = saveScreenshot("preview-scripts.png", await screenshotWithUpdates(app));
    await app.evaluate(`window.__TESSALINE_EDITOR__.timeline.toggleTrackVisibility({ trackId: "subs" });`);
    await app.waitFor(() => app.evaluate(`return !document.querySelector('[data-testid="subtitle-overlay"] [data-cue-id]');`), { what: "the cues to hide" });
    const hidden = saveScreenshot("preview-scripts-hidden.png", await screenshotWithUpdates(app));
    SCRIPT_CUES.forEach((c, i) => {
      const box = boxes[i]!;
      expect(whitePixels(shown, box) - whitePixels(hidden, box), `ink of the ${c.language} cue`).toBeGreaterThan(300);
    });
  } finally {
    await app.close();
  }
});

// One cue of each script the set-up brings a font for, beyond the Latin ones.
const SCRIPT_CUES = [
  { language: "Japanese", text: "今日はパンを焼きます" },
  { language: "Thai", text: "วันนี้เราจะอบขนมปัง" },
  { language: "Hindi", text: "आज हम रोटी बनाएंगे" },
];

/** How many near-white pixels (the cues' fill) the box of a screenshot holds, by ImageMagick. */
function whitePixels(png: string, box: { x: number; y: number; w: number; h: number }): number {
  const out = execFileSync("convert", [
    `${png}[${box.w}x${box.h}+${box.x}+${box.y}]`, "+repage",
    "-fuzz", "8%", "-fill", "black", "+opaque", "white", "-fill", "white", "-opaque", "white",
    "-format", "%[fx:round(mean*w*h)]", "info:",
  ], { encoding: "utf8" });
  return Number(out.trim());
}

test("a missing source shows the player's message", async () => {
  const gone = join(home.root, "gone.mp4");
  await copyFile(video, gone);
  const app = await launch(env, home);
  try {
    await app.invoke("set_current_user", { userId: "e2e-preview" });
    // The media item is added while the file exists, then the file goes away.
    await openPreviewProjectWithoutMount(app, gone);
    await unlink(gone);
    await app.evaluate("window.__TESSALINE_PREVIEW__.mount();");
    const reason = await app.waitFor(
      async () => {
        const r = await blockReason(app);
        return r && r !== "Video playback is preparing. Wait for the video to finish loading." ? r : null;
      },
      { timeoutMs: 20_000, what: "the block reason" },
    );
    expect(reason).toBe("Video playback is unavailable: media file does not exist");
    const shown = await app.waitFor(
      () => app.evaluate(`return document.querySelector('[data-testid="preview-block-message"]')?.textContent ?? null;`),
      { what: "the block message" },
    );
    expect(shown).toBe(reason);
    saveScreenshot("preview-missing-source.png", await screenshotWithUpdates(app));
  } finally {
    await app.close();
  }
});

async function openPreviewProjectWithoutMount(app: App, path: string) {
  // The same project set-up, then the panel taken away again so the file can go first.
  await openPreviewProject(app, { userId: "e2e-preview", path, seconds: 6 });
  await app.evaluate("window.__TESSALINE_PREVIEW__.unmount();");
}

// WebKit's helper processes may still write caches for a moment after the exit.
async function removeHome(h: { remove(): Promise<void> } | undefined) {
  if (!h) return;
  for (let attempt = 0; attempt < 10; attempt++) {
    try {
      return await h.remove();
    } catch {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
