#!/usr/bin/env node
// What reading a stored project costs the page before any of its own code runs: in
// the application (test build) under Xvfb, the bare `load_project_record` call for a
// 5,000-cue project (each cue with its translation) and for a 50-cue one, in turn in
// one session — the round trip from the call to its answer in the page, and, inside
// it, the engine's JSON.parse of the answer's text. The editor's open of the long
// project cannot be quicker than this round trip; editor-open.mjs measures the open.
// Also the web process's page faults per call (first touches of new memory) and, at
// the end, what one such touch costs in that process. Then, on the long project's
// answer as it came (its bytes), the engine's three steps that the bridge takes in
// turn, each alone and after a pause (as between two opens, so freed memory has gone
// back to the system): decoding the UTF-8 text into a string, JSON.parse, and putting
// back the shared fields (the bridge's own code, read from src/shell/bridge.js) — a
// page that does nothing else, so what they cost is the engine's floor for taking the
// record in.
//
//   node bench/record-transfer.mjs <tessaline-test-app> [rounds=7] [cues=5000] [peer cues=50]
// The stand-ins take the fixed loopback ports 54321/54322.
import { existsSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { FIRST_TOUCH, median, openLongProjectSession, percentile, webProcessFaults } from "./long-project.mjs";

const app = process.argv[2];
const rounds = Number(process.argv[3] ?? 7);
const sizes = [Number(process.argv[4] ?? 5000), Number(process.argv[5] ?? 50)];
if (!app || !existsSync(app)) {
  console.error("usage: node bench/record-transfer.mjs <tessaline-test-app> [rounds] [cues] [peer cues]");
  process.exit(2);
}

// One call; JSON.parse is timed around the bridge's own parse of the answer.
const CALL = `
  const [projectId] = a;
  const parse = JSON.parse;
  let parseMs = 0, chars = 0;
  JSON.parse = function (text, reviver) {
    const t = performance.now();
    try { return parse.call(JSON, text, reviver); } finally { parseMs += performance.now() - t; chars = String(text).length; }
  };
  const t0 = performance.now();
  try {
    await window.__TESSALINE__.invoke("load_project_record", { projectId });
  } finally {
    JSON.parse = parse;
  }
  return { ms: performance.now() - t0, parseMs, chars };
`;

// The bridge's unpacking of a packed answer, as the application embeds it.
const bridge = readFileSync(new URL("../../src/shell/bridge.js", import.meta.url), "utf8");
const from = bridge.indexOf("  function unpack(packed)");
const to = bridge.indexOf("  // listen(event, handler)");
if (from < 0 || to < from) throw new Error("the bridge's unpack was not found in src/shell/bridge.js");
const UNPACK = bridge.slice(from, to);

// Keeps the bytes of the answer to one call.
const KEEP_BYTES = `
  const decode = TextDecoder.prototype.decode;
  TextDecoder.prototype.decode = function (bytes) { window.__answer__ = bytes.slice(); return decode.call(this, bytes); };
  try { await window.__TESSALINE__.invoke("load_project_record", { projectId: a[0] }); } finally { TextDecoder.prototype.decode = decode; }
  return window.__answer__ ? window.__answer__.length : 0;
`;
const STEPS = [
  ["decode", "window.__text__ = new TextDecoder().decode(window.__answer__);"],
  ["JSON.parse", "window.__parsed__ = JSON.parse(window.__text__);"],
  ["putting back", `${UNPACK}; window.__value__ = unpack(window.__parsed__);`],
];

const session = await openLongProjectSession({ app, cues: sizes });
const times = sizes.map(() => []);
const parses = sizes.map(() => []);
const chars = [0, 0];
const faults = sizes.map(() => []);
const touches = [];
const loads = [];
let answerBytes = 0;
const steps = STEPS.map(() => []);
try {
  for (let r = 0; r < rounds; r++) {
    // Interleaved, the order swapped each round.
    for (const k of r % 2 ? [1, 0] : [0, 1]) {
      const before = webProcessFaults(session.app);
      const out = await session.app.evaluate(CALL, [session.projectIds[k]]);
      faults[k].push(webProcessFaults(session.app) - before);
      times[k].push(out.ms);
      parses[k].push(out.parseMs);
      chars[k] = out.chars;
      await new Promise((res) => setTimeout(res, 300));
    }
    loads.push(loadavg()[0].toFixed(1));
    console.log(`round ${r + 1}: ${sizes.map((n, k) => `${n} cues ${times[k].at(-1).toFixed(1)} ms (parse ${parses[k].at(-1).toFixed(1)} ms)`).join(", ")}`);
  }
  // The engine's steps alone, on the long project's answer.
  answerBytes = await session.app.evaluate(KEEP_BYTES, [session.projectIds[0]]);
  for (let r = 0; r < rounds; r++) {
    await session.app.evaluate("window.__text__ = window.__parsed__ = window.__value__ = null; return true;");
    for (const [i, [, body]] of STEPS.entries()) {
      await new Promise((res) => setTimeout(res, 1500));
      const before = webProcessFaults(session.app);
      const ms = await session.app.evaluate(`const t = performance.now(); ${body} return performance.now() - t;`);
      steps[i].push([ms, webProcessFaults(session.app) - before]);
    }
  }
  // After the calls, which it would otherwise warm: what a first touch of new memory
  // costs in this web process.
  for (let i = 0; i < 3; i++) {
    touches.push((await session.app.evaluate(FIRST_TOUCH)).usPerPage);
    await new Promise((res) => setTimeout(res, 1000));
  }
} finally {
  await session.close();
}
sizes.forEach((n, k) => {
  console.log(`${n} cues (${(chars[k] / 1e6).toFixed(2)} M characters): round trip median ${median(times[k]).toFixed(1)} ms, p95 ${percentile(times[k], 95).toFixed(1)} ms; ` +
    `JSON.parse median ${median(parses[k]).toFixed(1)} ms; web-process page faults median ${median(faults[k])}`);
});
// Each fault is a first touch of new memory: what that costs here, measured in the page.
const perPage = median(touches);
const extraFaults = median(faults[0]) - median(faults[1]);
console.log(`first touch of a new page in the web process: median ${perPage.toFixed(1)} µs; the ${extraFaults} more faults of the ` +
  `${sizes[0]}-cue call ≈ ${((extraFaults * perPage) / 1000).toFixed(1)} ms`);
console.log(`the ${sizes[0]}-cue answer's ${(answerBytes / 1e6).toFixed(2)} MB taken in by the engine alone, median of ${rounds} (ms, page faults ≈ ms of first touches): ` +
  STEPS.map(([name], i) => {
    const ms = median(steps[i].map((x) => x[0]));
    const f = median(steps[i].map((x) => x[1]));
    return `${name} ${ms.toFixed(1)} ms, ${f} faults ≈ ${((f * perPage) / 1000).toFixed(1)} ms`;
  }).join("; ") + `; in all ${steps.reduce((n, s) => n + median(s.map((x) => x[0])), 0).toFixed(1)} ms`);
console.log(`round trip, ${sizes[0]} against ${sizes[1]} cues: +${(median(times[0]) - median(times[1])).toFixed(1)} ms ` +
  `(${(median(times[0]) / median(times[1])).toFixed(1)}×), of which JSON.parse +${(median(parses[0]) - median(parses[1])).toFixed(1)} ms; load average ${loads.join(" ")}`);
