#!/usr/bin/env node
// Timeline scroll and zoom sweeps in Chromium: a 3-hour project with 5,000 cues, a
// video with its strip and an audio clip, the timeline panel alone on a page over
// the fake native channel. Each animation frame moves the view one step (scroll:
// across the whole project at the minimum zoom and at zoom 1; zoom: the slider from
// 0 to 1 and back), and the frame's main-thread time is measured from the start of
// its animation-frame callbacks to the first task after its rendering.
// Prints the 95th percentile and the worst frame of each sweep.
//
//   node bench/timeline-scroll.mjs [steps=240]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "vite";
import { chromium } from "playwright-core";
import { startStaticServer } from "../tests/support/static-server.mjs";
import { buildPage } from "./buildPage.mjs";

const FRONTEND = fileURLToPath(new URL("..", import.meta.url));
const steps = Number(process.argv[2] ?? 240);
const CHROMIUM = process.env.TESSALINE_CHROMIUM ?? "/usr/bin/chromium";

const SWEEP = `
  const [kind, steps] = a;
  const el = document.querySelector('[data-testid="timeline-scroll"]');
  const slider = document.querySelector('input[aria-label="Zoom"]');
  const setSlider = (v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider, String(v));
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const afterRender = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(performance.now()); c.port2.postMessage(0); });
  const times = [];
  for (let i = 0; i <= steps; i++) {
    await frame();
    let start;
    if (kind === "zoom") {
      // The slider's update renders at once, in this frame.
      start = performance.now();
      setSlider(i <= steps / 2 ? (2 * i) / steps : 2 - (2 * i) / steps);
    } else {
      // The scroll is handled in the next frame: its callbacks, then its rendering.
      el.scrollLeft = ((el.scrollWidth - el.clientWidth) * i) / steps;
      await frame();
      start = performance.now();
    }
    const end = await afterRender();
    times.push(end - start);
  }
  return times;
`;

function p95(values) {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
}

const dist = mkdtempSync(join(tmpdir(), "tessaline-timeline-bench-"));
try {
  await buildPage("tests/page/timeline/index.html", dist);
  // After the build: the dev server would make it a development build.
  // The fake native channel's init script, loaded from its TypeScript source through Vite.
  const loader = await createServer({ configFile: join(FRONTEND, "vite.config.ts"), root: FRONTEND, logLevel: "error", server: { middlewareMode: true, hmr: false } });
  const { fakeNativeInitScript } = await loader.ssrLoadModule("/src/test/fakeNative.ts");
  await loader.close();
  const site = await startStaticServer(dist);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"], headless: true });
  try {
    const context = await browser.newContext({ viewport: { width: 1440, height: 500 } });
    await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null }) });
    const page = await context.newPage();
    await page.goto(`${site.url}/tests/page/timeline/index.html?cues=5000&duration=10800${process.env.NOSTRIP ? "&nostrip" : ""}`);
    await page.waitForFunction(() => window.__ready === true);
    await page.locator('[data-element-id="video1"]').waitFor();
    const run = (kind) => page.evaluate(new Function("a", `return (async () => {${SWEEP}})()`), [kind, steps]);
    await run("scroll"); // warm-up
    for (const kind of ["scroll", "zoom"]) {
      const times = await run(kind);
      console.log(`${kind.padEnd(6)} ${times.length} frames: p95 ${p95(times).toFixed(2)} ms, worst ${Math.max(...times).toFixed(2)} ms`);
    }
    // Scrolling at zoom 1, where far more boxes are on screen per second of timeline.
    await page.getByRole("button", { name: "Reset zoom" }).click();
    const times = await run("scroll");
    console.log(`scroll at zoom 1 ${times.length} frames: p95 ${p95(times).toFixed(2)} ms, worst ${Math.max(...times).toFixed(2)} ms`);
  } finally {
    await browser.close();
    await site.close();
  }
} finally {
  rmSync(dist, { recursive: true, force: true });
}
