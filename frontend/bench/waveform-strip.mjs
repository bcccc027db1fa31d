#!/usr/bin/env node
// One waveform strip redraw for a 1-hour media item in Chromium at a pixel ratio
// of 2, at the native default of one byte per 50 ms: zoomed out (the whole hour,
// 72,000 bytes, in a 1,680 px slice: the viewport and 240 px each side) and zoomed
// in (the same slice at the timeline's largest zoom, 400 px a second: 4.2 s, 84
// bytes). Prints the median and the 95th percentile of 200 redraws each.
//
//   node bench/waveform-strip.mjs
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startStaticServer } from "../tests/support/static-server.mjs";
import { buildPage } from "./buildPage.mjs";

const CHROMIUM = process.env.TESSALINE_CHROMIUM ?? "/usr/bin/chromium";
const RUNS = 200;
const SLICE_PX = 1200 + 2 * 240;

const dist = mkdtempSync(join(tmpdir(), "tessaline-bench-strip-"));
let site;
let browser;
try {
  await buildPage("bench/waveform-strip/index.html", dist);
  site = await startStaticServer(dist);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--headless", "--no-sandbox", "--disable-gpu"], headless: true });
  const page = await (await browser.newContext({ deviceScaleFactor: 2, viewport: { width: 1800, height: 200 } })).newPage();
  await page.goto(`${site.url}/bench/waveform-strip/index.html`);
  await page.waitForFunction(() => !!window.__bench);
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return `median ${s[Math.floor(s.length / 2)].toFixed(2)} ms, p95 ${s[Math.floor(s.length * 0.95)].toFixed(2)} ms`;
  };
  for (const [name, bytes] of [["zoomed out (1 h, 72,000 bytes)", 72_000], ["zoomed in (4.2 s, 84 bytes)", 84]]) {
    const times = await page.evaluate(([b, w, r]) => window.__bench.time(b, w, r), [bytes, SLICE_PX, RUNS]);
    console.log(`${name}: ${stats(times)} (target under 4 ms)`);
  }
} finally {
  await browser?.close();
  await site?.close();
  rmSync(dist, { recursive: true, force: true });
}
