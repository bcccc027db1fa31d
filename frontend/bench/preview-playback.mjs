#!/usr/bin/env node
// Preview playback in the application (test build) under Xvfb with the real player:
// a 1280 × 720 test pattern with sound made by ffmpeg at `fps` frames a second (25
// when not given; 60 for the fast case), played in the preview panel of a project at
// the same rate. Measured in the page:
//   - painted frames per second while playing (paints of the preview canvas counted
//     over `seconds` of playback, each run from 0);
//   - request-to-paint time: one `mpv_render_frame` of 1280 × 720 through the player
//     controller to its paint on the canvas, back to back.
//
// The pump paints at most the project's frame rate (capped at 60), and every frame
// of the video is a new picture, so the figure tops out at the video's rate.
// Animation frames per second are shown beside each run: what the page itself
// managed while painting. Each run seeks to 0, waits 500 ms and plays, after the
// run before it paused in the middle of the video: the clock time at which it
// started and the clock's rate while measured (1 when the clock keeps time) are
// shown beside it.
//
//   node bench/preview-playback.mjs <tessaline-test-app> [runs=5] [seconds=4] [fps=25]
import { existsSync } from "node:fs";
import { join } from "node:path";
import { AppSession, freshHome, startXvfb } from "../tests/e2e/harness.mjs";
import { makeTestVideo, openPreviewProject } from "../tests/e2e/preview.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 5);
const seconds = Number(process.argv[4] ?? 4);
const fps = Number(process.argv[5] ?? 25);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/preview-playback.mjs <tessaline-test-app> [runs] [seconds] [fps]");
  process.exit(2);
}

// Runs in the page and keeps its result in window.__benchRun, read afterwards: the
// driver now and then fails to hand a long script's result back.
const PLAY = `
  const [seconds] = a;
  window.__benchRun = null;
  const editor = window.__TESSALINE_EDITOR__;
  const canvas = document.querySelector('[data-testid="preview-canvas"]');
  const proto = CanvasRenderingContext2D.prototype;
  let paints = 0;
  const put = proto.putImageData, draw = proto.drawImage;
  proto.putImageData = function (...args) { if (this.canvas === canvas) paints++; return put.apply(this, args); };
  proto.drawImage = function (...args) { if (this.canvas === canvas) paints++; return draw.apply(this, args); };
  let frames = 0, counting = true;
  const tick = () => { frames++; if (counting) requestAnimationFrame(tick); };
  const modes = [];
  const offModes = editor.playback.onModeChange((c) => modes.push(c.previous + ">" + c.current + "@" + c.time.toFixed(2)));
  try {
    editor.playback.seek({ time: 0 });
    await new Promise((r) => setTimeout(r, 500));
    editor.playback.play();
    const from = editor.playback.getCurrentTime();
    // Let the pump start and the bitmap settle at its playing size.
    await new Promise((r) => setTimeout(r, 500));
    requestAnimationFrame(tick);
    const p0 = paints, f0 = frames, t0 = performance.now(), c0 = editor.playback.getCurrentTime();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const n = paints - p0, dt = (performance.now() - t0) / 1000, dc = editor.playback.getCurrentTime() - c0;
    const rafs = frames - f0;
    counting = false;
    const size = [canvas.width, canvas.height];
    editor.playback.pause();
    window.__benchRun = { fps: n / dt, rafs: rafs / dt, clockRate: dc / dt, from, at: c0, size, modes: modes.join(" "), reason: editor.playback.getPrimaryPlaybackBlockReason() };
  } finally {
    offModes();
    proto.putImageData = put;
    proto.drawImage = draw;
  }
`;

const REQUEST_TO_PAINT = `
  const [count] = a;
  const controller = window.__TESSALINE_PREVIEW__.controller;
  const canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 720;
  const times = [];
  for (let i = 0; i < count; i++) {
    const t = performance.now();
    if (!(await controller.renderToCanvas(1280, 720, canvas))) throw new Error("nothing painted");
    times.push(performance.now() - t);
  }
  return times;
`;

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const xvfb = await startXvfb();
const home = await freshHome();
const { root, remove, ...dirs } = home;
let session;
try {
  const video = join(root, "pattern.mp4");
  makeTestVideo(video, Math.ceil(seconds + 3), fps);
  session = await AppSession.start({ app, env: { ...dirs, DISPLAY: xvfb.display, GDK_BACKEND: "x11" } });
  // A box whose display area is 1280 × 720 (the toolbar below it), the playing bitmap's cap.
  await openPreviewProject(session, { userId: "bench-user", path: video, seconds: Math.ceil(seconds + 3), box: { width: 1284, height: 840 }, fps });
  // Loaded once nothing blocks play and the first frame is on the canvas (before the
  // load starts nothing blocks either).
  await session.waitFor(
    () =>
      session.evaluate(`
        const c = document.querySelector('[data-testid="preview-canvas"]');
        const painted = c && c.getContext("2d").getImageData(c.width >> 1, c.height >> 1, 1, 1).data[3] > 0;
        return painted && window.__TESSALINE_EDITOR__.playback.getPrimaryPlaybackBlockReason() === null;
      `),
    { timeoutMs: 20_000, what: "the player to load" },
  );
  const painted = [];
  const late = [];
  for (let r = 0; r < runs; r++) {
    await session.evaluate(PLAY, [seconds]).catch((e) => {
      if (!String(e?.message).includes("Could not parse script result")) throw e;
    });
    const result = await session.waitFor(() => session.evaluate("return window.__benchRun;").catch(() => null), {
      timeoutMs: 20_000,
      what: "the run's result",
    }).catch((e) => {
      // Say why (the web process may have ended: its last words are in the log).
      console.log(`run ${r + 1}: no result; the application's last lines:\n${session.log.slice(-20).join("\n")}`);
      throw e;
    });
    // Sought to 0 and played: 0.5 s in, the clock stands about 0.5 s from the start.
    if (result.at > 1.5) late.push(r + 1);
    else painted.push(result.fps);
    console.log(
      `run ${r + 1}: from ${result.from.toFixed(2)} s (${result.at.toFixed(2)} s 0.5 s after play), ${result.fps.toFixed(1)} painted frames/s at ${result.size.join("x")}, ` +
        `${result.rafs.toFixed(1)} animation frames/s, clock rate ${result.clockRate.toFixed(3)}${result.clockRate < 0.5 ? ` (modes: ${result.modes}; block: ${result.reason})` : ""}`,
    );
  }
  if (late.length) console.log(`runs that did not start at the seek to 0: ${late.join(", ")} of ${runs}`);
  console.log(`video and project at ${fps} fps (the pump paints at most ${Math.min(60, Math.max(1, fps))}/s)`);
  if (painted.length) console.log(`painted frames per second while playing, runs from 0: median ${median(painted).toFixed(1)} of ${painted.length} (${painted.map((x) => x.toFixed(1)).join(" ")})`);
  const times = await session.evaluate(REQUEST_TO_PAINT, [60]);
  const sorted = [...times].sort((x, y) => x - y);
  console.log(
    `request to paint, 1280x720 (ms): median ${median(times).toFixed(2)}, p90 ${sorted[Math.floor(sorted.length * 0.9)].toFixed(2)}, min ${sorted[0].toFixed(2)} of ${times.length}`,
  );
} finally {
  await session?.close();
  await xvfb.stop();
  await remove().catch(() => {});
}
