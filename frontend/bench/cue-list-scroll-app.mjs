#!/usr/bin/env node
// Scrolling the editor page's own cue list in the application (test build, WebKitGTK
// under Xvfb, a 1440 × 900 window) beside floors of the same size scrolled the same
// way in the same round: a stored project of 5,000 cues over three and a half
// hours, each with its translation, opened from the projects page as a user opens it
// (see long-project.mjs).
//
// Two ways of scrolling, each swept over the cue list and over its floors:
//   - wheel: real wheel notches sent by xdotool to the X server with the pointer over
//     the list, NOTCHES of them NOTCH_MS apart, from the top of the list; the engine
//     scrolls (and animates) each notch as it does for a mouse;
//   - drag: the positions a drag of the scroll bar's thumb from the top of the track
//     to the bottom gives, one per animation frame, STEPS frames (every frame then
//     shows rows it has not shown before).
// Measured per frame: the frame interval, the difference of successive animation-frame
// timestamps while the view scrolls, which holds all of a frame's work (script, React,
// style, layout, painting and compositing); 16.7 ms while every frame is on time.
// WebKitGTK has no long-task or paint timing API.
// Floors, each a scroller of the list's size (its scroll bar's style, laid over the
// list) scrolled the same way:
//   - plain text: every cue's number, text and translation as plain blocks of text in
//     the list's fonts and spacing, all of them in the page, no script behind them:
//     the least the engine can do to show rows of this kind, and the floor each
//     figure of the list is a ratio to;
//   - bare: the same height with nothing in it, the engine's scrolling alone; the
//     list's ratio to it is printed too, and what the plain text costs over it.
// Each scroller is swept twice a round, in mirrored order (floors, list, list,
// floors), and the better sweep of each is taken; the load average is printed. With
// TESSALINE_BENCH_COPY set, a still copy of the list (as many rows as it holds, copied
// from the rows it shows, one under the other, no script behind them) is swept the
// same way: what the engine spends painting the list's own rows.
// The stand-in services listen on fixed loopback ports: run under
// `flock /tmp/tessaline-local-services.lock`.
//
//   node bench/cue-list-scroll-app.mjs <tessaline-test-app> [rounds=5] [steps=240] [notches=40]
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { median, openLongProjectSession, percentile, whenClickable } from "./long-project.mjs";
import { SENTENCES } from "../tests/support/sourdoughTranscript.mjs";

const binary = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
const STEPS = Number(process.argv[4] ?? 240);
const NOTCHES = Number(process.argv[5] ?? 40);
const NOTCH_MS = 50;
const CUES = 5000;
// A still copy of the list's rows is swept too when TESSALINE_BENCH_COPY is set.
const COPY = !!process.env.TESSALINE_BENCH_COPY;
if (!binary || !existsSync(binary)) {
  console.error("usage: node bench/cue-list-scroll-app.mjs <tessaline-test-app> [rounds] [steps] [notches]");
  process.exit(2);
}

// Puts the sweep's scroller in place (the list, or a scroller of the list's size laid
// over it) at the top, and starts taking frames; `a` is [kind, cues]: "list", "bare"
// (nothing in it), "text" (the list's rows as plain text) or "copy" (a still copy).
const START = `
  const [kind, cues] = a;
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
    } else if (kind === "text") {
      // Every cue's number, text and translation, one plain block of text a row, in the
      // list's fonts and spacing: the least a page can do to show these rows.
      const esc = (t) => t.replace(/[&<>]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;" })[c]);
      el.innerHTML = "<style>.tl-r{display:flex;gap:8px;padding:8px 12px;border-bottom:1px solid var(--border);font-size:14px;line-height:1.375}" +
        ".tl-n{width:32px;flex:none;text-align:right;font-size:12px;color:var(--muted-foreground)}.tl-t{flex:1;min-width:0}" +
        ".tl-x{font-size:13px;font-style:italic;color:var(--muted-foreground);margin-top:4px}</style>" +
        cues.map(([s, t], i) => \`<div class=tl-r><div class=tl-n>\${i + 1}</div><div class=tl-t>\${esc(s)}<div class=tl-x>\${esc(t)}</div></div></div>\`).join("");
    } else {
      // As many rows as the list holds, copied from the rows it shows now, one under
      // the other, with no script behind them.
      const rows = [...list.querySelectorAll("[role=listitem]")];
      const box = document.createElement("div");
      for (let i = 0; i < cues.length; i++) box.appendChild(rows[i % rows.length].cloneNode(true));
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

  const sweep = async (kind, over, cues) => {
    const at = await app.evaluate(START, [over, cues]);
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
  const p95 = (xs) => percentile(xs, 95);
  const cues = Array.from({ length: CUES }, (_, i) => SENTENCES[i % SENTENCES.length]);
  const run = (kind, over) => sweep(kind, over, cues);
  // A warm-up of each kind.
  await run("wheel", "list");
  await run("drag", "list");
  for (let r = 1; r <= rounds; r++) {
    for (const kind of ["wheel", "drag"]) {
      // Each scroller twice, in mirrored order (the floors, the list, the list again,
      // the floors again), and the better sweep of each taken: on a shared machine a
      // single sweep can be slowed by anything.
      const bare = await run(kind, "bare");
      const text = await run(kind, "text");
      const copy = COPY ? await run(kind, "copy") : null;
      const list = await run(kind, "list");
      const listAgain = await run(kind, "list");
      const copyAgain = COPY ? await run(kind, "copy") : null;
      const textAfter = await run(kind, "text");
      const bareAfter = await run(kind, "bare");
      console.log(`round ${r} ${line(`${kind} bare scroller`, bare)}`);
      console.log(`round ${r} ${line(`${kind} plain text`, text)}`);
      if (copy) console.log(`round ${r} ${line(`${kind} still copy`, copy)}`);
      console.log(`round ${r} ${line(`${kind} cue list`, list)}`);
      console.log(`round ${r} ${line(`${kind} cue list (again)`, listAgain)}`);
      if (copy) console.log(`round ${r} ${line(`${kind} copy (again)`, copyAgain)}`);
      console.log(`round ${r} ${line(`${kind} text (after)`, textAfter)}`);
      console.log(`round ${r} ${line(`${kind} bare (after)`, bareAfter)}`);
      const best = (f, x, y) => Math.min(f(x.intervals), f(y.intervals));
      const pairs = [
        [`${kind}`, [list, listAgain], [text, textAfter]],
        [`${kind}, to bare`, [list, listAgain], [bare, bareAfter]],
        [`${kind}, text to bare`, [text, textAfter], [bare, bareAfter]],
        ...(copy ? [[`${kind}, copy to text`, [copy, copyAgain], [text, textAfter]]] : []),
      ];
      for (const [name, [x1, x2], [f1, f2]] of pairs) {
        (ratios[name] ??= { p50: [], p95: [] }).p50.push(best(median, x1, x2) / best(median, f1, f2));
        ratios[name].p95.push(best(p95, x1, x2) / best(p95, f1, f2));
      }
    }
    loads.push(loadavg()[0]);
  }
  console.log(`frame intervals against the floors of the same round (median of ${rounds} rounds; per round in brackets), ` +
    `load average ${loads.map((l) => l.toFixed(1)).join(" → ")} on ${execFileSync("nproc").toString().trim()} cores:`);
  const notes = {
    "": "the cue list against the plain text rows, target ≤ 1.20×",
    ", to bare": "the cue list against the empty scroller",
    ", text to bare": "what painting plain text rows costs the engine",
    ", copy to text": "a still copy of the list's rows against the plain text rows",
  };
  for (const [name, r] of Object.entries(ratios)) {
    const note = notes[name.slice(name.indexOf(",") < 0 ? name.length : name.indexOf(","))];
    console.log(`  ${name.padEnd(22)} p50 ${median(r.p50).toFixed(2)}× [${r.p50.map((x) => x.toFixed(2)).join(" ")}]   ` +
      `p95 ${median(r.p95).toFixed(2)}× [${r.p95.map((x) => x.toFixed(2)).join(" ")}]   (${note})`);
  }
} finally {
  await session.close();
}
