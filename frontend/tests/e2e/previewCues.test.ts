// The cue the preview draws is the cue of the time it shows, in the application with
// the real player, for an MP4 whose streams start at 0 (its sound ends before the
// picture) and an MPEG-TS with B-frames
// whose video starts 1.48 s into the file and its audio a little before: a click on
// a cue's row (and Enter on a focused row), through the X server, shows the first
// frame in which the cue is visible, as picture and time code, with the cue drawn
// over it (in every display mode, with its translation when it has one); and at the
// middle of every cue the preview draws that cue and the list marks its row.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { frameOfTimeCode, makeFrameNumberedVideo, openPreviewProject, pageOrigin, screenshotWithUpdates, settlePicture, xdotoolOn } from "./preview.mjs";

const FPS = 25;
const SECONDS = 8;
const SETTLE_MS = 20_000;
const ENCODER = ["-g", "250", "-bf", "3", "-x264-params", "scenecut=0:b-adapt=0"];
const CASES = [
  // Its sound ends half a second before the picture, as a recording's often does.
  { name: "MP4", file: "cues.mp4", muxer: ["-movflags", "+faststart"], videoStart: 0, audioSeconds: SECONDS - 0.5 },
  { name: "MPEG-TS", file: "cues.ts", muxer: ["-f", "mpegts"], videoStart: 1.48, audioSeconds: null },
];

// Where each cue starts on the picture's time line, as a frame and a share of it: inside
// a frame, on a frame's start, and at the very end of one. Each cue lasts until the next
// one starts, so that the previous cue is what shows when a seek falls short.
const STARTS: { frame: number; within: number; content: string; translation?: string }[] = [
  { frame: 12, within: 0.5, content: "Hello from the stand-in service.", translation: "Bonjour du service de remplacement." },
  { frame: 45, within: 0.5, content: "This short transcript", translation: "Cette courte transcription" },
  { frame: 94, within: 0, content: "is scripted" },
  { frame: 126, within: 0.9, content: "and ends here.", translation: "et finit ici." },
];
const LAST_END_S = 7;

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
interface Reading {
  picture: number | null;
  code: string | null;
  cues: string[];
}

const settle = (app: App) => settlePicture(app, FPS, { settleMs: SETTLE_MS }) as Promise<Reading>;

/** The start time of the file's first stream of a kind (v or a), as ffprobe reads it. */
function streamStartTime(video: string, kind: "v" | "a"): number {
  const out = execFileSync("ffprobe", ["-v", "error", "-select_streams", kind, "-show_entries", "stream=start_time", "-of", "csv=p=0", video]).toString();
  // An MPEG-TS lists its streams once more under its program.
  return Number(out.split("\n").find((l) => l.trim() !== "") ?? "");
}

test.each(CASES)("$name: a click on a cue's row shows the cue, and the middle of every cue draws it", { timeout: 400_000 }, async (c) => {
  const video = join(home.root, c.file);
  makeFrameNumberedVideo(video, SECONDS, { encoder: ENCODER, muxer: c.muxer, audioSeconds: c.audioSeconds });
  const videoStart = streamStartTime(video, "v");
  const audioStart = streamStartTime(video, "a");
  expect(videoStart).toBeCloseTo(c.videoStart, 2);
  if (c.videoStart > 0) expect(audioStart).toBeLessThan(videoStart);
  else expect(audioStart).toBe(0);

  // The cues are timed against the canonical audio, whose 0 is the audio's first sample:
  // a moment shown at `t` on the picture's time line is `t + videoStart - audioStart` in it.
  const moments = STARTS.map((s) => (s.frame + s.within) / FPS);
  const cues = STARTS.map((s, i) => {
    const startTime = moments[i]! + videoStart - audioStart;
    const end = (i + 1 < STARTS.length ? moments[i + 1]! : LAST_END_S) + videoStart - audioStart;
    return { startTime, duration: end - startTime, content: s.content, translation: s.translation };
  });
  const drawn = (i: number, mode = "both") => {
    const s = STARTS[i]!;
    if (mode === "original") return [s.content];
    if (mode === "translation") return s.translation ? [s.translation] : [];
    return s.translation ? [s.content, s.translation] : [s.content];
  };

  const app = await launch(env, home);
  const xdotool = xdotoolOn(env.display);
  try {
    await openPreviewProject(app, { userId: `e2e-cues-${c.file.replace(".", "-")}`, path: video, seconds: SECONDS, cues, cueList: true, canonicalAudio: true });
    await app.waitFor(
      () => app.evaluate("return window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason() === null;"),
      { timeoutMs: 20_000, what: "the player to load" },
    );
    const origin = await pageOrigin(app, xdotool);
    const rowPoint = async (i: number) => {
      const r = (await app.script(
        `const r = document.querySelector('[aria-label="Cues"] [role="listitem"][data-cue-id="cue-${i + 1}"]').getBoundingClientRect();
         return { x: r.left, y: r.top };`,
      )) as { x: number; y: number };
      // On the row's number, clear of its text (a click there starts editing it).
      return [String(Math.round(origin.x + r.x + 14)), String(Math.round(origin.y + r.y + 14))];
    };
    const outcomes: { action: string; frame: number | null; picture: number | null; cues: string[]; expected: { frame: number; cues: string[] } }[] = [];
    const check = async (action: string, expected: { frame: number; cues: string[] }) => {
      const r = await settle(app);
      outcomes.push({ action, frame: frameOfTimeCode(r.code, FPS), picture: r.picture, cues: r.cues, expected });
    };

    // A click on each row, in an order that moves both ways.
    for (const i of [2, 0, 3, 1]) {
      xdotool("mousemove", "--sync", ...(await rowPoint(i)));
      xdotool("click", "1");
      await check(`click on row ${i + 1}`, { frame: STARTS[i]!.frame, cues: drawn(i) });
    }
    saveScreenshot(`preview-cues-${c.file}-row-2.png`, await screenshotWithUpdates(app));

    // Every display mode shows the cue of the row clicked last (C cycles them).
    for (const mode of ["original", "translation", "both"]) {
      xdotool("key", "--clearmodifiers", "c");
      await check(`display mode ${mode}`, { frame: STARTS[1]!.frame, cues: drawn(1, mode) });
    }

    // Enter on a focused row, after going back to the start.
    xdotool("key", "--clearmodifiers", "Home");
    await check("Home", { frame: 0, cues: [] });
    for (const i of [2, 3]) {
      await app.script(`document.querySelector('[aria-label="Cues"] [role="listitem"][data-cue-id="cue-${i + 1}"]').focus(); return 1;`);
      xdotool("key", "--clearmodifiers", "Return");
      await check(`Enter on row ${i + 1}`, { frame: STARTS[i]!.frame, cues: drawn(i) });
    }

    // The middle of every cue on the picture's time line draws that cue, and the list marks its row.
    const active: { cue: number; row: string | null }[] = [];
    for (let i = 0; i < STARTS.length; i++) {
      const end = i + 1 < STARTS.length ? moments[i + 1]! : LAST_END_S;
      const middle = (moments[i]! + end) / 2;
      await app.evaluate(`window.__TESSALINE_EDITOR__.playback.seek({ time: ${middle} });`);
      await check(`middle of cue ${i + 1}`, { frame: Math.floor(middle * FPS), cues: drawn(i) });
      active.push({ cue: i + 1, row: (await app.script(`return document.querySelector('[aria-label="Cues"] [data-active]')?.getAttribute("data-cue-id") ?? null;`)) as string | null });
    }

    // The cues drawn in any order: a cue drawn again after a change of mode comes last.
    const texts = (cues: string[]) => [...cues].sort().join("\n");
    const wrong = outcomes.filter((o) => o.frame !== o.expected.frame || o.picture !== o.expected.frame || texts(o.cues) !== texts(o.expected.cues));
    if (wrong.length) console.log(c.name, JSON.stringify(outcomes, null, 1));
    expect(wrong).toEqual([]);
    expect(active).toEqual(STARTS.map((_, i) => ({ cue: i + 1, row: `cue-${i + 1}` })));
  } finally {
    await app.close();
  }
});
