#!/usr/bin/env node
// Timeline scroll and zoom sweeps in the application (test build, WebKitGTK under
// Xvfb) and in Chromium, interleaved round by round: a 3-hour project with 5,000
// cues, a video on the main track and an audio clip. In the application both carry
// the real waveform strip (a 3-hour file made by ffmpeg, its waveform made by the
// native side before measuring); the Chromium page has no native side and draws a
// stand-in strip.
//
// Each animation frame takes one step of a sweep (scroll: across the whole project
// at the minimum zoom and at zoom 1; zoom: the slider from 0 to 1 and back). WebKitGTK
// has no long-task or paint timing API, and a message posted to a MessageChannel took
// about 7 ms to arrive there (4 ms for a timer), so nothing waits on tasks. Measured
// per frame, the same way in both engines:
//   - the frame interval: the difference of successive animation-frame timestamps,
//     which holds all of a frame's work (script, React, style, layout, painting and
//     compositing); 16.7 ms while every frame is on time;
//   - script and layout: from the sweep's frame callback (the first of the frame) to
//     the end of the last frame callback the scroll set off, layout forced there.
// A bare scroller as wide as the project at the minimum zoom, with nothing in it, is
// swept the same way first: the engine's own floor on this machine.
// WebKitGTK's timers tick in whole milliseconds.
//
//   node bench/timeline-scroll-app.mjs <tessaline-test-app> [rounds=3] [steps=240]
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { chromium } from "playwright-core";
import { startStaticServer } from "../tests/support/static-server.mjs";
import { AppSession, freshHome, startXvfb } from "../tests/e2e/harness.mjs";
import { timelineScript } from "../tests/e2e/timelineBundle.mjs";
import { buildPage } from "./buildPage.mjs";

const app = process.argv[2];
const rounds = Number(process.argv[3] ?? 3);
const steps = Number(process.argv[4] ?? 240);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/timeline-scroll-app.mjs <tessaline-test-app> [rounds] [steps]");
  process.exit(2);
}
const FRONTEND = fileURLToPath(new URL("..", import.meta.url));
const CHROMIUM = process.env.TESSALINE_CHROMIUM ?? "/usr/bin/chromium";
const WIDTH = 1440;
const PANEL_HEIGHT = 452; // the Chromium page's panel in a 1440 × 500 viewport
const DURATION = 10800;
const CUES = 5000;

// One sweep in the page; `a` is [kind, steps].
const SWEEP = `
  const [kind, steps] = a;
  let el = document.querySelector('[data-testid="timeline-scroll"]');
  let bare = null;
  if (kind === "bare") {
    // The engine's own floor: a scroller of the tracks area's size over content as wide as
    // the project at the minimum zoom, with nothing in it.
    const r = el.getBoundingClientRect();
    bare = document.createElement("div");
    bare.style.cssText = \`position:fixed;left:\${r.left}px;top:\${r.top}px;width:\${r.width}px;height:\${r.height}px;overflow:auto;z-index:2000;background:white\`;
    bare.innerHTML = \`<div style="width:\${el.scrollWidth}px;height:\${el.scrollHeight}px"></div>\`;
    document.body.appendChild(bare);
    el = bare;
  }
  const slider = document.querySelector('input[aria-label="Zoom"]');
  const setSlider = (v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider, String(v));
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const stamps = [], work = [];
  let current = null;
  // Registered after the panel's own listener: its frame callback runs after the panel's.
  const onScroll = () => {
    const frame = current;
    requestAnimationFrame(() => {
      void el.scrollWidth;
      if (frame) frame.end = performance.now();
    });
  };
  el.addEventListener("scroll", onScroll);
  try {
    await new Promise((done) => {
      let i = 0;
      const tick = (stamp) => {
        if (current) work.push(current.end - current.start);
        if (i > steps) return done();
        requestAnimationFrame(tick);
        current = { start: performance.now(), end: 0 };
        stamps.push(stamp);
        if (kind === "zoom") setSlider(i <= steps / 2 ? (2 * i) / steps : 2 - (2 * i) / steps);
        else el.scrollLeft = ((el.scrollWidth - el.clientWidth) * i) / steps;
        void el.scrollWidth;
        current.end = performance.now();
        i++;
      };
      requestAnimationFrame(tick);
    });
  } finally {
    el.removeEventListener("scroll", onScroll);
    bare?.remove();
  }
  const intervals = stamps.slice(1).map((t, i) => t - stamps[i]);
  return { work, intervals };
`;

const p95 = (values) => {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};
const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];

function makeMedia(dir) {
  // A 3-hour video (tiny picture, pink noise swelling and fading) and a 20 s song.
  const video = join(dir, "talk.mp4");
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `color=c=gray:size=64x36:rate=1:duration=${DURATION}`,
    "-f", "lavfi", "-i", `anoisesrc=c=pink:r=8000:a=0.5:d=${DURATION}`,
    "-af", "volume='0.2+0.8*abs(sin(t/5))':eval=frame",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "600", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "16k", "-shortest", video,
  ]);
  const music = join(dir, "music.m4a");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=8000:duration=20", "-c:a", "aac", "-b:a", "16k", music]);
  return { video, music };
}

// In the application: the project of the Chromium page (tests/page/timeline/main.tsx
// with cues=5000&duration=10800), with real media items.
const OPEN_PROJECT = `
  const [video, music, duration, cueCount, height] = a;
  const editor = window.__TESSALINE_EDITOR__;
  await editor.project.loadAllProjects();
  const projectId = await editor.project.createNewProject({ name: "Timeline bench" });
  const add = (path, type, length, extra) =>
    editor.media.addMediaAsset({
      projectId,
      asset: { name: path.split("/").pop(), type, sourcePath: path, sourceStatus: "resolved", duration: length, audioStreamCount: 1,
        file: new File([], path.split("/").pop(), { type: type === "video" ? "video/mp4" : "audio/mp4" }), ...extra },
    });
  const v = await add(video, "video", duration, { width: 64, height: 36, fps: 1 });
  const m = await add(music, "audio", 20, {});
  const tracks = editor.timeline.getTracks();
  const main = tracks.find((t) => t.isMain);
  const spacing = duration / cueCount;
  const cues = Array.from({ length: cueCount }, (_, i) => ({ ...window.__TESSALINE_CUE_DEFAULTS__, id: "cue" + i, name: "cue",
    startTime: 1 + i * spacing, duration: spacing * 0.8, content: "Cue number " + (i + 1) }));
  const clip = { id: "video1", name: "talk.mp4", type: "video", mediaId: v.id, startTime: 0, duration, trimStart: 0, trimEnd: 0, muted: false,
    transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
  const song = { id: "music1", name: "music.m4a", type: "audio", mediaId: m.id, startTime: 10, duration: 8, trimStart: 2, trimEnd: 10, muted: false, volume: 1 };
  editor.timeline.updateTracks([
    { id: "text1", name: "Subtitles", type: "text", hidden: false, elements: cues },
    ...tracks.map((t) => (t === main ? { ...t, elements: [clip] } : t)),
    { id: "audio1", name: "Audio", type: "audio", muted: false, elements: [song] },
  ]);
  editor.command.clear();
  window.__TESSALINE_TIMELINE__.mount({ height });
  document.activeElement?.blur?.();
  return [v.id, m.id];
`;

async function openApp(dirs, display, media) {
  const session = await AppSession.start({ app, env: { ...dirs, DISPLAY: display, GDK_BACKEND: "x11" } });
  try {
    await session.cmd("POST", "/window/rect", { width: WIDTH, height: 900 }).catch(() => undefined);
    // A slow sweep is a result, not a failure.
    await session.cmd("POST", "/timeouts", { script: 600_000 });
    await session.invoke("set_current_user", { userId: "bench-timeline" });
    await session.script(`${await timelineScript()}\nreturn true;`);
    const ids = await session.evaluate(OPEN_PROJECT, [media.video, media.music, DURATION, CUES, PANEL_HEIGHT]);
    await session.find('[data-element-id="video1"]');
    // Both waveforms made and drawn before anything is measured.
    await session.waitFor(
      async () => {
        const state = await session.evaluate(
          `const ids = a[0];
           const assets = window.__TESSALINE_EDITOR__.media.getAssets().filter((x) => ids.includes(x.id));
           const drawn = [...document.querySelectorAll("[data-waveform-state]")].map((x) => x.dataset.waveformState);
           return { done: assets.every((x) => x.waveformStatus === "ready") && drawn.filter((x) => x === "ready").length >= 2,
             items: assets.map((x) => x.waveformStatus), drawn };`,
          [ids],
        );
        if (process.env.BENCH_DEBUG) console.log(JSON.stringify(state));
        return state.done;
      },
      { timeoutMs: Number(process.env.BENCH_WAVEFORM_MS ?? 300_000), intervalMs: 1000, what: "the waveforms" },
    );
    const size = await session.script("return [window.innerWidth, document.querySelector('[data-testid=\"timeline-scroll\"]').clientWidth];");
    console.log(`application: window ${size[0]} px wide, tracks area ${size[1]} px`);
    return session;
  } catch (e) {
    await session.close();
    throw e;
  }
}

async function openChromium(dist, browser) {
  const loader = await createServer({ configFile: join(FRONTEND, "vite.config.ts"), root: FRONTEND, logLevel: "error", server: { middlewareMode: true, hmr: false } });
  const { fakeNativeInitScript } = await loader.ssrLoadModule("/src/testing/fakeNative.ts");
  await loader.close();
  const site = await startStaticServer(dist);
  const context = await browser.newContext({ viewport: { width: WIDTH, height: 500 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null }) });
  const page = await context.newPage();
  await page.goto(`${site.url}/tests/page/timeline/index.html?cues=${CUES}&duration=${DURATION}`);
  await page.waitForFunction(() => window.__ready === true);
  await page.locator('[data-element-id="video1"]').waitFor();
  const width = await page.evaluate(() => document.querySelector('[data-testid="timeline-scroll"]').clientWidth);
  console.log(`chromium: tracks area ${width} px`);
  return { page, site };
}

// The sweeps of one round: a warm-up, the bare scroller, scroll at the minimum zoom,
// zoom, scroll at zoom 1.
async function round(run, resetZoom, toMinimum) {
  await toMinimum();
  await run("scroll");
  const out = {};
  out["bare scroller"] = await run("bare");
  out.scroll = await run("scroll");
  out.zoom = await run("zoom");
  await resetZoom();
  out["scroll at zoom 1"] = await run("scroll");
  return out;
}

const line = (engine, kind, r) =>
  `${engine.padEnd(11)} ${kind.padEnd(16)} ${r.intervals.length} frames: interval median ${median(r.intervals).toFixed(1)} / p95 ${p95(r.intervals).toFixed(1)} ms ` +
  `(worst ${Math.max(...r.intervals).toFixed(1)}); script and layout p95 ${p95(r.work).toFixed(2)} ms (worst ${Math.max(...r.work).toFixed(2)})`;

const temp = mkdtempSync(join(tmpdir(), "tessaline-timeline-app-bench-"));
const dist = join(temp, "dist");
const home = await freshHome();
const { root: _root, remove, ...dirs } = home;
let xvfb, session, browser, site;
try {
  const media = makeMedia(temp);
  await buildPage("tests/page/timeline/index.html", dist);
  xvfb = await startXvfb();
  session = await openApp(dirs, xvfb.display, media);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"], headless: true });
  const chrome = await openChromium(dist, browser);
  site = chrome.site;
  const page = chrome.page;
  const engines = {
    application: {
      run: (kind) => session.evaluate(SWEEP, [kind, steps]),
      reset: () => session.evaluate(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Reset zoom")?.click();`),
      minimum: () => session.evaluate(`
        const s = document.querySelector('input[aria-label="Zoom"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(s, "0");
        s.dispatchEvent(new Event("input", { bubbles: true }));
        document.querySelector('[data-testid="timeline-scroll"]').scrollLeft = 0;`),
    },
    chromium: {
      run: (kind) => page.evaluate(new Function("a", `return (async () => {${SWEEP}})()`), [kind, steps]),
      reset: () => page.getByRole("button", { name: "Reset zoom" }).click(),
      minimum: () =>
        page.evaluate(() => {
          const s = document.querySelector('input[aria-label="Zoom"]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(s, "0");
          s.dispatchEvent(new Event("input", { bubbles: true }));
          document.querySelector('[data-testid="timeline-scroll"]').scrollLeft = 0;
        }),
    },
  };
  const all = { application: {}, chromium: {} };
  for (let r = 1; r <= rounds; r++) {
    const order = r % 2 ? ["application", "chromium"] : ["chromium", "application"];
    for (const name of order) {
      const e = engines[name];
      const out = await round(e.run, e.reset, e.minimum);
      for (const [kind, result] of Object.entries(out)) {
        console.log(`round ${r} ${line(name, kind, result)}`);
        (all[name][kind] ??= []).push(`${p95(result.intervals).toFixed(1)} / ${p95(result.work).toFixed(1)}`);
      }
    }
  }
  console.log("p95 frame interval / p95 script and layout time (ms), per round:");
  for (const [name, kinds] of Object.entries(all)) {
    for (const [kind, values] of Object.entries(kinds)) console.log(`  ${name.padEnd(11)} ${kind.padEnd(16)} ${values.join("   ")}`);
  }
} finally {
  await session?.close();
  await browser?.close();
  await site?.close();
  await xvfb?.stop();
  await remove().catch(() => {});
  rmSync(temp, { recursive: true, force: true });
}
