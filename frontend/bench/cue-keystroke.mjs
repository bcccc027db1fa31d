#!/usr/bin/env node
// Typing into a cue field of a stored 5,000-cue project (each cue with its
// translation) in the application (test build) under Xvfb, against the stand-in
// services: the time from each key event to the end of the next painted frame, with
// the handling of the input event itself beside it. The keys are sent through
// WebDriver to the field of a row in the middle of the list, one at a time and a
// typing pace apart. Prints the median, the 95th percentile and the worst key.
//
//   node bench/cue-keystroke.mjs <tessaline-test-app> [keys=40] [cues=5000] [peer cues=50]
// (BENCH_ROUNDS=5 rounds; the keys are shared out among them)
// The stand-ins take the fixed loopback ports 54321/54322.
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { median, openLongProjectSession, percentile, whenClickable } from "./long-project.mjs";

const app = process.argv[2];
const keys = Number(process.argv[3] ?? 40);
const cues = Number(process.argv[4] ?? 5000);
// A short project typed into in turn with the long one, in the same session: the ratio.
const peer = process.argv[5] ? Number(process.argv[5]) : 50;
if (!app || !existsSync(app)) {
  console.error("usage: node bench/cue-keystroke.mjs <tessaline-test-app> [keys]");
  process.exit(2);
}

const PACE_MS = 150;

// One listener per key: from its key event to the end of the next frame's rendering,
// and to the end of the input event's handling.
const WATCH = `
  window.__keys__ = [];
  // Once per page: the page stays loaded from one project to the next.
  if (window.__keysWatched__) return true;
  window.__keysWatched__ = true;
  document.addEventListener("keydown", (e) => {
    if (!(e.target instanceof HTMLTextAreaElement)) return;
    const down = performance.now();
    const entry = { queued: down - e.timeStamp, input: null, frame: null };
    window.__keys__.push(entry);
    // The window's listener runs after React's (on the page's root) has rendered.
    window.addEventListener("input", () => (entry.input = performance.now() - down), { once: true });
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => (entry.frame = performance.now() - down);
      c.port2.postMessage(0);
    });
  }, { capture: true });
  return true;
`;

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const sizes = peer ? [cues, peer] : [cues];
const session = await openLongProjectSession({ app, cues: sizes });
const { app: page, projectIds } = session;

/** Opens the project, types `count` keys into a row in the middle of its list, leaves; the keys' figures. */
async function typeIn(projectId, size, count) {
  await page.click(await whenClickable(page, `[data-testid=project-item][data-project-id="${projectId}"] a`));
  await page.find("[role=list][aria-label=Cues] [role=listitem]", { timeoutMs: 60_000 });
  // A row in the middle of the list: scrolled to about the middle cue, then the row at
  // the list's centre (asked again until the list has drawn its rows there).
  const cueId = await page.waitFor(() => page.script(`
    const list = document.querySelector('[role=list][aria-label=Cues]');
    const target = Math.max(0, (arguments[0] / 2) * 72 - list.clientHeight / 2);
    if (Math.abs(list.scrollTop - target) > 1) list.scrollTop = target;
    const box = list.getBoundingClientRect();
    const y = box.top + box.height / 2;
    const row = [...document.querySelectorAll('[role=list][aria-label=Cues] [role=listitem]')].find((r) => {
      const b = r.getBoundingClientRect();
      return b.top <= y && b.bottom > y;
    });
    return row ? row.dataset.cueId : null;`, [size]), { timeoutMs: 20_000, intervalMs: 250, what: "a row at the middle of the list" });
  const rowCss = `[role=list][aria-label=Cues] [role=listitem][data-cue-id="${cueId}"]`;
  await page.click(await page.find(`${rowCss} [role=textbox][aria-label="Cue text"]`));
  const field = await page.find(`${rowCss} textarea`);
  // The click leaves the caret at the clicked character; the keys go in at the end of the text.
  await page.script("const t = document.querySelector(arguments[0] + ' textarea'); t.setSelectionRange(t.value.length, t.value.length);", [rowCss]);
  // Capability answers and the page's start-up work settle first.
  await new Promise((r) => setTimeout(r, 2000));
  await page.script(WATCH);
  const typed = "and a little more flour ".repeat(Math.ceil(count / 24)).slice(0, count);
  for (const ch of typed) {
    await page.cmd("POST", `/element/${field}/value`, { text: ch });
    await new Promise((r) => setTimeout(r, PACE_MS));
  }
  await page.waitFor(() => page.script("return window.__keys__.length === arguments[0] && window.__keys__.every((k) => k.frame !== null);", [count]), { what: "every key's frame" });
  const entries = await page.script("return window.__keys__;");
  const value = await page.script(`return document.querySelector(arguments[0] + " textarea")?.value ?? null;`, [rowCss]);
  if (!value?.endsWith(typed)) throw new Error(`the field holds ${JSON.stringify(value)}, not the typed text`);
  await page.click(await page.find('button[aria-label="Exit project"]'));
  await whenClickable(page, `[data-testid=project-item][data-project-id="${projectId}"] a`);
  await new Promise((r) => setTimeout(r, 1000));
  return { cueId, entries };
}

const frames = sizes.map(() => []);
const inputs = sizes.map(() => []);
const perRound = sizes.map(() => []);
try {
  // Interleaved: each round types into the long and the short project in turn, the order swapped each round.
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 ? [...sizes.keys()].reverse() : [...sizes.keys()];
    for (const k of order) {
      const { cueId, entries } = await typeIn(projectIds[k], sizes[k], Math.max(1, Math.round(keys / ROUNDS)));
      const f = entries.map((e) => e.frame);
      frames[k].push(...f);
      inputs[k].push(...entries.map((e) => e.input ?? 0));
      perRound[k].push(median(f));
      console.log(`round ${r + 1}, ${sizes[k]} cues (cue ${cueId}): key to next painted frame median ${median(f).toFixed(2)} ms, p95 ${percentile(f, 95).toFixed(2)} ms`);
    }
  }
} finally {
  await session.close();
}
sizes.forEach((n, k) => {
  console.log(`${n} cues, ${frames[k].length} keys: input handling median ${median(inputs[k]).toFixed(2)} ms, p95 ${percentile(inputs[k], 95).toFixed(2)} ms; ` +
    `key event to next painted frame median ${median(frames[k]).toFixed(2)} ms, p95 ${percentile(frames[k], 95).toFixed(2)} ms, worst ${Math.max(...frames[k]).toFixed(2)} ms (target 16 ms)`);
});
if (peer) {
  console.log(`a key in the ${cues}-cue list against the ${peer}-cue list, same session, interleaved: median ${(median(frames[0]) / median(frames[1])).toFixed(2)}×, ` +
    `p95 ${(percentile(frames[0], 95) / percentile(frames[1], 95)).toFixed(2)}× (target ≤ 1.2×), load average ${loadavg()[0].toFixed(1)}`);
}
