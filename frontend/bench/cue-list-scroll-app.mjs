#!/usr/bin/env node
// Scrolling the editor page's own cue list in the application (test build, WebKitGTK
// under Xvfb, a 1440 × 900 window) beside a bare scroller of the same size scrolled
// the same way in the same round: a stored project of 5,000 cues over three and a half
// hours, each with its translation, opened from the projects page as a user opens it
// (see long-project.mjs).
//
// Two ways of scrolling, each swept over the cue list and over the bare scroller:
//   - wheel: real wheel notches sent by xdotool to the X server with the pointer over
//     the list, NOTCHES of them NOTCH_MS apart, from the top of the list; the engine
//     scrolls (and animates) each notch as it does for a mouse;
//   - drag: the positions a drag of the scroll bar's thumb from the top of the track
//     to the bottom gives, one per animation frame, STEPS frames (every frame then
//     shows rows it has not shown before).
// Measured per frame: the frame interval, the difference of successive animation-frame
// timestamps while the view scrolls, which holds all of a frame's work (script, React,
// style, layout, painting and compositing); 16.7 ms while every frame is on time.
// WebKitGTK has no long-task or paint timing API. The bare scroller (the list's size,
// its scroll bar's style, content of the list's height with nothing in it, laid over
// the list) is the engine's own floor on this machine: each figure is reported as a
// ratio to the better of the two bare sweeps of its round (one before, one after),
// with the load average. A still copy of the list (as many rows as it holds, copied
// from the rows it shows, one under the other, no script behind them) is swept the
// same way: what the engine alone spends painting the rows the list shows.
// The stand-in services listen on fixed loopback ports: run under
// `flock /tmp/tessaline-local-services.lock`.
//
//   node bench/cue-list-scroll-app.mjs <tessaline-test-app> [rounds=5] [steps=240] [notches=40]
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { median, openLongProjectSession, percentile, whenClickable } from "./long-project.mjs";

const binary = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
const STEPS = Number(process.argv[4] ?? 240);
const NOTCHES = Number(process.argv[5] ?? 40);
const NOTCH_MS = 50;
const CUES = 5000;
if (!binary || !existsSync(binary)) {
  console.error("usage: node bench/cue-list-scroll-app.mjs <tessaline-test-app> [rounds] [steps] [notches]");
  process.exit(2);
}

// Puts the sweep's scroller in place (the list, or a bare one or a still copy laid
// over it) at the top, and starts taking frames; `a` is [kind]: "list", "bare" or "copy".
const START = `
  const [kind] = a;
  const list = document.querySelector('[role=list][aria-label=Cues]');
  let el = list;
  const bare = kind !== "list";
  if (bare) {
    const r = list.getBoundingClientRect();
    el = document.createElement("div");
    el.className = list.className;
    el.style.cssText = \`position:fixed;left:\${r.left}px;top:\${r.top}px;width:\${r.width}px;height:\${r.height}px;z-index:2000;background:var(--background, white)\`;
    if (kind === "bare") {
      el.innerHTML = \`<div style="height:\${list.scrollHeight}px"></div>\`;
    } else {
      // As many rows as the list holds, copied from the rows it shows now, one under
      // the other, with no script behind them.
      const rows = [...list.querySelectorAll("[role=listitem]")];
      const box = document.createElement("div");
      for (let i = 0; i < a[1]; i++) box.appendChild(rows[i % rows.length].cloneNode(true));
      el.appendChild(box);
    }
    document.body.appendChild(el);
  }
  el.scrollTop = 0;
  // The list lays out what scrolling to the top brought before anything is taken.
  for (let i = 0; i < 10; i++) await new Promise((r) => requestAnimationFrame(r));
  const sweep = { el, bare, stamps: [], scrolls: [], running: true };
  el.addEventListener("scroll", (sweep.onScroll = () => sweep.scrolls.push(performance.now())));
  const tick = (t) => {
    sweep.stamps.push(t);
    if (sweep.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__sweep__ = sweep;
  const b = el.getBoundingClientRect();
  return { x: b.left + b.width / 2, y: b.top + b.height / 2, bar: b.right - 4, height: el.scrollHeight };
`;

// The drag: one position of the thumb's way from top to bottom per frame.
const DRAG = `
  const [steps] = a;
  const { el } = window.__sweep__;
  await new Promise((done) => {
    let i = 0;
    const step = () => {
      if (i > steps) return done();
      el.scrollTop = ((el.scrollHeight - el.clientHeight) * i) / steps;
      i++;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  return true;
`;

// Ends the sweep once the view has been still for 500 ms: the intervals of the frames
// from the first scroll to the last, and where the view got to.
const STOP = `
  const sweep = window.__sweep__;
  for (;;) {
    await new Promise((r) => setTimeout(r, 100));
    const last = sweep.scrolls.at(-1) ?? 0;
    if (performance.now() - last > 500) break;
  }
  sweep.running = false;
  sweep.el.removeEventListener("scroll", sweep.onScroll);
  const first = sweep.scrolls[0] ?? Infinity, last = sweep.scrolls.at(-1) ?? -Infinity;
  // The frames that showed the scrolling: from the one before the first scroll event to
  // the first after the last.
  const from = Math.max(0, sweep.stamps.findIndex((t) => t >= first) - 1);
  let to = sweep.stamps.findIndex((t) => t > last);
  if (to < 0) to = sweep.stamps.length - 1;
  const s = sweep.stamps.slice(from, to + 1);
  const top = sweep.el.scrollTop;
  if (sweep.bare) sweep.el.remove();
  window.__sweep__ = null;
  return { intervals: s.slice(1).map((t, i) => t - s[i]), scrolls: sweep.scrolls.length, top };
`;

const session = await openLongProjectSession({ app: binary, cues: CUES });
const { app, projectId, display } = session;
const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" }).trim();
try {
  await app.cmd("POST", "/window/rect", { width: 1440, height: 900 }).catch(() => undefined);
  // A slow sweep is a result, not a failure.
  await app.cmd("POST", "/timeouts", { script: 600_000 });
  await app.click(await whenClickable(app, `[data-testid=project-item][data-project-id="${projectId}"] a`));
  await app.find("[role=list][aria-label=Cues] [role=listitem]", { timeoutMs: 60_000 });
  await app.script("document.activeElement?.blur?.();");

  // Where the page sits on the screen: the pointer moved to a known point is reported back.
  const windows = xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean).map((id) => {
    const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("=")));
    return { id, x: Number(g.X), y: Number(g.Y), area: Number(g.WIDTH) * Number(g.HEIGHT) };
  });
  const win = windows.sort((a, b) => b.area - a.area)[0];
  await app.script(`window.__pointer = null; addEventListener("mousemove", (e) => (window.__pointer = { x: e.clientX, y: e.clientY }), true); return 1;`);
  xdotool("mousemove", "--sync", String(win.x + 300), String(win.y + 300));
  xdotool("mousemove", "--sync", String(win.x + 301), String(win.y + 301));
  const seen = await app.waitFor(() => app.script("return window.__pointer;"), { what: "the pointer in the page" });
  const origin = { x: win.x + 301 - seen.x, y: win.y + 301 - seen.y };

  const shape = await app.script(`
    const l = document.querySelector('[role=list][aria-label=Cues]');
    const rows = [...l.querySelectorAll('[role=listitem]')];
    return { width: l.clientWidth, height: l.clientHeight, scrollHeight: l.scrollHeight, rows: rows.length, window: [innerWidth, innerHeight],
             shown: rows.filter((r) => { const b = r.getBoundingClientRect(), o = l.getBoundingClientRect(); return b.top >= o.top && b.bottom <= o.bottom; }).length };`);
  console.log(`application: window ${shape.window.join(" × ")} px, cue list ${shape.width} × ${shape.height} px (${shape.scrollHeight} px of rows), ` +
    `${shape.shown} cues wholly in view, ${shape.rows} rows in the page`);

  const sweep = async (kind, over) => {
    const at = await app.evaluate(START, [over, CUES]);
    if (kind === "wheel") {
      xdotool("mousemove", "--sync", String(Math.round(origin.x + at.x)), String(Math.round(origin.y + at.y)));
      xdotool("click", "--repeat", String(NOTCHES), "--delay", String(NOTCH_MS), "5");
    } else {
      // The pointer on the scroll bar, as it is while dragging.
      xdotool("mousemove", "--sync", String(Math.round(origin.x + at.bar)), String(Math.round(origin.y + at.y)));
      await app.evaluate(DRAG, [STEPS]);
    }
    const out = await app.evaluate(STOP, []);
    if (out.intervals.length < 5) throw new Error(`${kind} sweep over the ${over}: the view did not scroll (${out.scrolls} scroll events)`);
    return out;
  };

  const line = (name, r) =>
    `${name.padEnd(22)} ${String(r.intervals.length).padStart(4)} frames, to ${Math.round(r.top)} px: interval p50 ${median(r.intervals).toFixed(1)} / ` +
    `p95 ${percentile(r.intervals, 95).toFixed(1)} ms (worst ${Math.max(...r.intervals).toFixed(1)})`;
  const ratios = {};
  const loads = [loadavg()[0]];
  // A warm-up of each kind.
  await sweep("wheel", "list");
  await sweep("drag", "list");
  for (let r = 1; r <= rounds; r++) {
    for (const kind of ["wheel", "drag"]) {
      const before = await sweep(kind, "bare");
      const list = await sweep(kind, "list");
      const copy = await sweep(kind, "copy");
      const after = await sweep(kind, "bare");
      console.log(`round ${r} ${line(`${kind} bare scroller`, before)}`);
      console.log(`round ${r} ${line(`${kind} cue list`, list)}`);
      console.log(`round ${r} ${line(`${kind} still copy`, copy)}`);
      console.log(`round ${r} ${line(`${kind} bare (after)`, after)}`);
      const floor = (f) => Math.min(f(before.intervals), f(after.intervals));
      const p95 = (xs) => percentile(xs, 95);
      for (const [name, x] of [[kind, list], [`${kind}, still copy`, copy]]) {
        (ratios[name] ??= { p50: [], p95: [] }).p50.push(median(x.intervals) / floor(median));
        ratios[name].p95.push(p95(x.intervals) / floor(p95));
      }
    }
    loads.push(loadavg()[0]);
  }
  console.log(`frame interval of the cue list against the bare scroller of the same round (median of ${rounds} rounds; per round in brackets), ` +
    `load average ${loads.map((l) => l.toFixed(1)).join(" → ")} on ${execFileSync("nproc").toString().trim()} cores:`);
  for (const [kind, r] of Object.entries(ratios)) {
    console.log(`  ${kind.padEnd(18)} p50 ${median(r.p50).toFixed(2)}× [${r.p50.map((x) => x.toFixed(2)).join(" ")}]   ` +
      `p95 ${median(r.p95).toFixed(2)}× [${r.p95.map((x) => x.toFixed(2)).join(" ")}]   ${kind.includes("copy") ? "(the engine painting the same rows)" : "target ≤ 1.20×"}`);
  }
} finally {
  await session.close();
}
