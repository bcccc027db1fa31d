#!/usr/bin/env node
// Cold start to the sign-in page: from starting the desktop application with a
// fresh installation (empty data, cache and config folders) until the sign-in
// form is on screen, under Xvfb. Prints each run and the median.
//
//   node bench/cold-start.mjs <tessaline-test-app> [runs=7]
//
// The test build is the release shell with its page-script hook; the page reports
// the moment the e-mail field exists (same clock as this process). The update check
// is pointed at a closed loopback port so no name lookup delays anything.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freshHome, startXvfb } from "../tests/e2e/harness.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/cold-start.mjs <tessaline-test-app> [runs]");
  process.exit(2);
}

const PAGE_SCRIPT = `
  while (!document.querySelector("#signin-email")) await new Promise((r) => requestAnimationFrame(r));
  const nav = performance.getEntriesByType("navigation")[0];
  return { shownAt: Date.now(), path: location.pathname, origin: Math.round(performance.timeOrigin), dcl: nav && Math.round(nav.domContentLoadedEventEnd), load: nav && Math.round(nav.loadEventEnd), now: Math.round(performance.now()) };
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
  if (process.env.COLD_START_DETAIL) console.log(`  page created after ${result.origin - started} ms; DOMContentLoaded +${result.dcl} ms, load +${result.load} ms, form +${result.now} ms`);
  return result.shownAt - started;
}

const xvfb = await startXvfb();
try {
  await once(xvfb.display); // warm the system's file cache once, not counted
  const times = [];
  for (let i = 0; i < runs; i++) {
    const ms = await once(xvfb.display);
    times.push(ms);
    console.log(`run ${i + 1}: ${ms} ms`);
  }
  times.sort((a, b) => a - b);
  console.log(`cold start to the sign-in page: median ${times[Math.floor(times.length / 2)]} ms (min ${times[0]}, max ${times[times.length - 1]}, ${runs} runs)`);
} finally {
  await xvfb.stop();
  await new Promise((r) => setTimeout(r, 1000));
  for (const remove of leftovers) await remove().catch(() => {});
}
