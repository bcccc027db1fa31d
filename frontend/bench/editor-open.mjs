#!/usr/bin/env node
// Opening a stored 5,000-cue project (each cue with its translation) from the projects
// page in the application (test build) under Xvfb, against the stand-in services:
// the time from the click on the project to the first painted frame of the editor
// with the cue list's rows on screen (the rendering after the first animation frame
// that finds them). Back to the projects page through Exit between runs; the first
// run also loads the editor page's code. Prints each run and the median, and the web
// process's page faults per open (first touches of new memory) at what one costs; with
// PROFILE=1 also the times of the animation frames after the click (long gaps are
// long tasks) and, per size, the median time from the click to each step of the open
// that the page marks (core/openMarks.ts).
//
//   node bench/editor-open.mjs <tessaline-test-app> [runs=7] [cues=5000] [peer cues=50]
// The stand-ins take the fixed loopback ports 54321/54322.
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { FIRST_TOUCH, median, openLongProjectSession, percentile, webProcessFaults, whenClickable } from "./long-project.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
const cues = Number(process.argv[4] ?? 5000);
// A short project opened in turn with the long one, in the same session: the ratio.
const peer = process.argv[5] ? Number(process.argv[5]) : 50;
if (!app || !existsSync(app)) {
  console.error("usage: node bench/editor-open.mjs <tessaline-test-app> [runs]");
  process.exit(2);
}

// Watches for the click on the project and then, frame by frame, for the cue rows.
const WATCH = `
  const [projectId] = arguments;
  window.__open__ = null;
  const link = document.querySelector('[data-testid=project-item][data-project-id="' + projectId + '"] a');
  link.addEventListener("click", (e) => {
    const clicked = performance.now();
    window.__clicked__ = clicked;
    const watch = () => {
      const rows = document.querySelectorAll('[role=list][aria-label=Cues] [role=listitem]').length;
      if (rows > 0) {
        // The rows are in the document before this frame's rendering: the message
        // runs once that rendering is done.
        const c = new MessageChannel();
        c.port1.onmessage = () => (window.__open__ = { ms: performance.now() - clicked, rows, title: document.querySelector("[data-testid=project-title]")?.textContent ?? "" });
        c.port2.postMessage(0);
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  }, { capture: true, once: true });
  if (window.__profileOpen__) {
    // PROFILE=1: the gaps between animation frames during the open.
    const frames = (window.__frames__ = []);
    link.addEventListener("click", () => {
      const t0 = performance.now();
      window.__t0__ = t0;
      const tick = () => { frames.push(performance.now() - t0); if (frames.length < 400) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    }, { capture: true, once: true });
  }
  return true;
`;

const session = await openLongProjectSession({ app, cues: peer ? [cues, peer] : cues });
const { app: page, projectIds } = session;
const sizes = peer ? [cues, peer] : [cues];
const times = sizes.map(() => []);
const faults = sizes.map(() => []);
const touches = [];
const steps = sizes.map(() => ({}));
// The open's steps marked by the page, in ms from the click.
const STEPS = `
  const t0 = window.__clicked__;
  return performance.getEntriesByType("mark").filter((m) => m.name.startsWith("project-open:") && m.startTime >= t0)
    .map((m) => [m.name.slice("project-open:".length), m.startTime - t0]);
`;
try {
  for (let r = 0; r < runs; r++) {
    // Interleaved: the long and the short project in turn, the order swapped each round.
    const order = r % 2 ? [...sizes.keys()].reverse() : [...sizes.keys()];
    for (const k of order) {
      const projectId = projectIds[k];
      if (process.env.PROFILE) await page.script("window.__profileOpen__ = true; return true;");
      await page.script(WATCH, [projectId]);
      const link = await whenClickable(page, `[data-testid=project-item][data-project-id="${projectId}"] a`);
      const before = webProcessFaults(page);
      await page.click(link);
      const open = await page.waitFor(() => page.script("return window.__open__;"), { timeoutMs: 60_000, intervalMs: 50, what: "the cue list" });
      faults[k].push(webProcessFaults(page) - before);
      times[k].push(open.ms);
      if (process.env.PROFILE) {
        const frames = await page.script("return window.__frames__.map((f) => Math.round(f));");
        console.log("frames:", frames.filter((f) => f < open.ms + 200).join(" "));
        for (const [step, ms] of await page.script(STEPS)) (steps[k][step] ??= []).push(ms);
      }
      console.log(`run ${r + 1}, ${sizes[k]} cues: ${open.ms.toFixed(1)} ms (${open.rows} rows, "${open.title}")`);
      // Let the page settle (capability answers, waveform start) before leaving.
      await new Promise((res) => setTimeout(res, 1500));
      await page.click(await page.find('button[aria-label="Exit project"]'));
      await whenClickable(page, `[data-testid=project-item][data-project-id="${projectId}"] a`);
      await new Promise((res) => setTimeout(res, 1000));
    }
  }
  // After the opens, which it would otherwise warm: what a first touch of new memory
  // costs in this web process.
  for (let i = 0; i < 3; i++) {
    touches.push((await page.evaluate(FIRST_TOUCH)).usPerPage);
    await new Promise((res) => setTimeout(res, 1000));
  }
} finally {
  await session.close();
}
const load = loadavg()[0].toFixed(1);
sizes.forEach((n, k) => {
  const warm = times[k].slice(1);
  console.log(`${n} cues, click to first painted frame with the cue list: median ${median(times[k]).toFixed(1)} ms of ${runs}` +
    (warm.length ? `, without the first run ${median(warm).toFixed(1)} ms` : "") + " (target 1500 ms)");
});
// The runs after the first, which also loads the editor page's code.
const warmRuns = (xs) => (xs.length > 1 ? xs.slice(1) : xs);
if (process.env.PROFILE) {
  sizes.forEach((n, k) => {
    const marked = Object.entries(steps[k]).map(([step, ms]) => [step, median(warmRuns(ms))]);
    marked.push(["painted", median(warmRuns(times[k]))]);
    marked.sort((a, b) => a[1] - b[1]);
    console.log(`${n} cues, medians of the warm opens: click → ${marked.map(([step, ms]) => `${step} ${ms.toFixed(0)}`).join(", ")} ms`);
  });
}
if (peer) {
  const warm = (k) => warmRuns(times[k]);
  const ratio = (f) => (f(warm(0)) / f(warm(1))).toFixed(2);
  console.log(`opening ${cues} against ${peer} cues, same session, interleaved: median ${ratio(median)}×, p95 ${ratio((xs) => percentile(xs, 95))}× (target ≤ 1.5×), load average ${load}`);
  // First touches of new memory (the web process's page faults from the click until
  // the open was seen, which is up to one poll after it), at what one costs here.
  const warmFaults = (k) => warmRuns(faults[k]);
  const extra = median(warmFaults(0)) - median(warmFaults(1));
  const perPage = median(touches);
  console.log(`web-process page faults per open, median: ${median(warmFaults(0))} against ${median(warmFaults(1))}; ` +
    `a first touch costs ${perPage.toFixed(1)} µs here, so the ${extra} more ≈ ${((extra * perPage) / 1000).toFixed(1)} ms`);
}
