#!/usr/bin/env node
// Cold start to the sign-in page: from starting the desktop application with a
// fresh installation (empty data, cache and config folders) until the sign-in
// form is on screen, under Xvfb. Prints each run and the median.
//
//   node bench/cold-start.mjs <tessaline-test-app> [runs=9]
//
// The test build is the release shell with its page-script hook; the page reports
// the moment the e-mail field exists (same clock as this process). The update check
// is pointed at a closed loopback port so no name lookup delays anything.
//
// Beside each launch, the engine's floor: the release tree's bench/webview_floor, a
// bare GTK window whose web view shows a static page already holding the field,
// timed the same way (spawn to the first animation frame with the field). Both
// times are also split at the moment the page was created: what comes after it is
// the page's own first frame, where the size of index.html tells.
//
// Pin it to a few cores on a shared machine (taskset -c 12-14 node ...): the number
// of cores it may use and the load are printed with the ratio.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { dirname, join } from "node:path";
import { freshHome, startXvfb } from "../tests/e2e/harness.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 9);
const floorProgram = join(dirname(app ?? "."), "../../bench/webview_floor");
if (!app || !existsSync(app)) {
  console.error("usage: node bench/cold-start.mjs <tessaline-test-app> [runs]");
  process.exit(2);
}

// The page marks the first animation frame in which its sign-in form exists
// ("tessaline:sign-in-form-shown", from the static form of index.html); the script
// (which the test build runs once the page has loaded) reads it, or, on a page
// without the mark, takes the first frame in which it finds the field.
const PAGE_SCRIPT = `
  while (!document.querySelector("#signin-email")) await new Promise((r) => requestAnimationFrame(r));
  const mark = performance.getEntriesByName("tessaline:sign-in-form-shown")[0];
  const now = mark ? mark.startTime : performance.now();
  const nav = performance.getEntriesByType("navigation")[0];
  // Still the sign-in page once the scripts have taken the static form over.
  for (let i = 0; i < 600 && document.getElementById("boot-sign-in"); i++) await new Promise((r) => setTimeout(r, 10));
  return { shownAt: Math.round(performance.timeOrigin + now), path: location.pathname, tookOver: !document.getElementById("boot-sign-in") && !!document.querySelector("#signin-email"), origin: Math.round(performance.timeOrigin), dcl: nav && Math.round(nav.domContentLoadedEventEnd), load: nav && Math.round(nav.loadEventEnd), now: Math.round(now) };
`;

// WebKit's helper processes may still write caches for a moment after the exit.
const leftovers = [];

async function once(display) {
  const home = await freshHome();
  const script = join(home.root, "script.js");
  const output = join(home.root, "out.json");
  writeFileSync(script, PAGE_SCRIPT);
  const { root: _r, remove, ...dirs } = home;
  const started = Date.now();
  const child = spawn(app, [], {
    env: {
      ...process.env,
      ...dirs,
      DISPLAY: display,
      GDK_BACKEND: "x11",
      TESSALINE_TEST_SCRIPT: script,
      TESSALINE_TEST_OUTPUT: output,
      TESSALINE_TEST_UPDATER_ENDPOINT: "http://127.0.0.1:9/latest.json",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const deadline = Date.now() + 30_000;
  while (!existsSync(output) || readFileSync(output, "utf8").length === 0) {
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`no sign-in page within 30 s\n${stderr}`);
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  const result = JSON.parse(readFileSync(output, "utf8"));
  await exited;
  leftovers.push(remove);
  if (result.path !== "/auth") throw new Error(`expected /auth, the page is at ${result.path}`);
  if (!result.tookOver) throw new Error("the sign-in page did not take the static form over");
  if (process.env.COLD_START_DETAIL) console.log(`  page created after ${result.origin - started} ms; DOMContentLoaded +${result.dcl} ms, load +${result.load} ms, form +${result.now} ms`);
  return { ms: result.shownAt - started, frame: result.shownAt - result.origin };
}

async function floorOnce(display) {
  const home = await freshHome();
  const { root: _r, remove, ...dirs } = home;
  const started = Date.now();
  const child = spawn(floorProgram, [], {
    env: { ...process.env, ...dirs, DISPLAY: display, GDK_BACKEND: "x11" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stdout = "", stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const timer = setTimeout(() => child.kill("SIGKILL"), 30_000);
  const code = await new Promise((resolve) => child.once("exit", resolve));
  clearTimeout(timer);
  leftovers.push(remove);
  const [shownAt, origin] = stdout.trim().split(" ").map(Number);
  if (code !== 0 || !shownAt) throw new Error(`webview_floor failed (exit ${code})\n${stderr}`);
  if (process.env.COLD_START_DETAIL && origin) console.log(`  floor: page created after ${origin - started} ms, form +${shownAt - origin} ms`);
  return { ms: shownAt - started, frame: shownAt - origin };
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const summary = (times) => {
  const s = [...times].sort((a, b) => a - b);
  return `median ${median(s)} ms (min ${s[0]}, max ${s[s.length - 1]}, ${s.length} runs)`;
};
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");

const withFloor = existsSync(floorProgram);
const loadBefore = load();
const xvfb = await startXvfb();
try {
  await once(xvfb.display); // warm the system's file cache once, not counted
  if (withFloor) await floorOnce(xvfb.display);
  const times = [], floors = [], frames = [], floorFrames = [];
  for (let i = 0; i < runs; i++) {
    const { ms, frame } = await once(xvfb.display);
    times.push(ms);
    frames.push(frame);
    let line = `run ${i + 1}: ${ms} ms (first frame ${frame} ms after the page was created)`;
    if (withFloor) {
      const floor = await floorOnce(xvfb.display);
      floors.push(floor.ms);
      floorFrames.push(floor.frame);
      line += `, floor ${floor.ms} ms (${floor.frame} ms)`;
    }
    console.log(line);
  }
  console.log(`cold start to the sign-in page: ${summary(times)}`);
  if (withFloor) {
    console.log(`floor (bare GTK window and web view, a static page with the field): ${summary(floors)}`);
    console.log(`first frame after the page was created: median ${median(frames)} ms, floor ${median(floorFrames)} ms`);
    // Each launch against the floor measured right after it, then the median ratio.
    const ratios = times.map((t, i) => t / floors[i]).sort((a, b) => a - b);
    console.log(
      `ratio to the floor: median ${median(ratios).toFixed(2)} (min ${ratios[0].toFixed(2)}, max ${ratios.at(-1).toFixed(2)}); ${availableParallelism()} cores, load ${loadBefore} before, ${load()} after`,
    );
  }
  else console.log(`(no floor: ${floorProgram} is not built)`);
} finally {
  await xvfb.stop();
  await new Promise((r) => setTimeout(r, 1000));
  for (const remove of leftovers) await remove().catch(() => {});
}
