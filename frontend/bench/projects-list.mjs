#!/usr/bin/env node
// The projects page listing 500 stored projects: the time from the answer of
// `load_all_project_records` (held until the mounted page is idle) to 500 items on
// screen (the next painted frame), in
// Chromium over the fake native channel (the page of tests/page/projects-page).
// Prints each run and the median.
//
//   node bench/projects-list.mjs [runs=7] [count=500]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";
import { chromium } from "playwright-core";
import { startStaticServer } from "../tests/support/static-server.mjs";
import { buildPage } from "./buildPage.mjs";

const runs = Number(process.argv[2] ?? 7);
const count = Number(process.argv[3] ?? 500);
const FRONTEND = fileURLToPath(new URL("..", import.meta.url));
const CHROMIUM = process.env.TESSALINE_CHROMIUM ?? "/usr/bin/chromium";
const { module: fakeNative } = await runnerImport(join(FRONTEND, "src/test/fakeNative.ts"));
const { fakeNativeInitScript } = fakeNative;

function records(n) {
  const thumb = `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="32" height="18"><rect width="32" height="18" fill="#2563eb"/></svg>').toString("base64")}`;
  return Array.from({ length: n }, (_, i) => {
    const at = new Date(Date.UTC(2025, 0, 1) + i * 3_600_000).toISOString();
    const id = `${String(i).padStart(8, "0")}-0000-4000-8000-000000000000`;
    return {
      metadata: { id, name: `Project ${i}.mp4`, ...(process.env.NO_THUMB ? {} : { thumbnail: thumb }), duration: 30 + i, createdAt: at, updatedAt: at, folderId: null },
      tracks: [{ id: `main-${i}`, name: "Main Track", type: "video", elements: [], muted: false, isMain: true }],
      bookmarks: [],
      settings: { fps: 30, canvasSize: { width: 1920, height: 1080 }, originalCanvasSize: null, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "es" },
      version: 6,
      clauseGroups: {},
    };
  });
}

// React's production build, as the application ships it.
process.env.NODE_ENV = "production";
const dist = mkdtempSync(join(tmpdir(), "tessaline-projects-bench-"));
await buildPage("tests/page/projects-page/index.html", dist);
const site = await startStaticServer(dist);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--headless", "--no-sandbox", "--disable-gpu"], headless: true });
const seed = { records: records(count), folders: [] };
const times = [];
try {
  for (let r = 0; r < runs; r++) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
    await context.addInitScript((s) => {
      window.__PROJECTS_SEED__ = s;
      // The first frame painted with every item in the document.
      const n = s.records.length;
      const watch = () => {
        if (document.querySelectorAll("[data-testid=project-item]").length >= n) {
          requestAnimationFrame(() => (window.__listedAt__ = performance.now()));
          return;
        }
        requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    }, seed);
    const page = await context.newPage();
    await page.goto(`${site.url}/tests/page/projects-page/index.html?holdList`);
    // The page mounted and idle, showing its placeholders; then the answer arrives.
    await page.waitForFunction(() => !!window.__releaseList__ && document.querySelectorAll("[data-testid=project-placeholder]").length > 0, null, { timeout: 60_000 });
    await page.waitForTimeout(500);
    await page.evaluate(() => window.__releaseList__());
    await page.waitForFunction(() => window.__listedAt__ !== undefined, null, { timeout: 60_000 });
    const [ms, loaded] = await page.evaluate(() => [window.__listedAt__ - window.__listAnsweredAt__, window.__loadedAt__ - window.__listAnsweredAt__]);
    times.push(ms);
    console.log(`run ${r + 1}: ${ms.toFixed(1)} ms (records read after ${loaded.toFixed(1)} ms)`);
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
  rmSync(dist, { recursive: true, force: true });
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`${count} projects listed after the answer: median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms of ${runs} (target 500 ms)`);
