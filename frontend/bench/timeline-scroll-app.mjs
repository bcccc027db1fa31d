#!/usr/bin/env node
// Timeline scroll and zoom sweeps on the editor page's own timeline in the application
// (test build, WebKitGTK under Xvfb), beside a bare scroller of the same size swept in
// the same run, round by round: a 3-hour project with 5,000 cues, a video on the main
// track and an audio clip, opened as a user opens it (signed in at the stand-in
// backend, from the projects page). Both media carry their real waveform strip (a
// 3-hour file made by ffmpeg, its waveform made by the native side before measuring).
//
// Each animation frame takes one step of a sweep (scroll: across the whole project
// at the minimum zoom and at zoom 1; zoom: the slider from 0 to 1 and back). WebKitGTK
// has no long-task or paint timing API, so nothing waits on tasks. Measured per frame:
//   - the frame interval: the difference of successive animation-frame timestamps,
//     which holds all of a frame's work (script, React, style, layout, painting and
//     compositing); 16.7 ms while every frame is on time;
//   - script and layout: from the sweep's frame callback (the first of the frame) to
//     the end of the last frame callback the scroll set off, layout forced there.
// The bare scroller (as wide as the timeline's content, with nothing in it, laid over
// the tracks area) is the engine's own floor on this machine; every figure is reported
// as a ratio to it from the same round, with the load average. A still copy of the
// timeline's content (its boxes, ruler and drawn waveform strips cloned into the same
// scroller, no script behind them), with and without the strips, is swept the same way:
// what the engine alone spends painting what the timeline shows; and the copy taken at
// the minimum zoom, zoomed by its rows' pixels-per-second variable alone. The timeline
// stretches its layers while a zoom gesture goes on and lays the zoom out once it
// stops: after the zoom sweep one more step goes to the middle of the slider, the
// frames of the next 400 ms are taken, and their longest (the layout) is reported
// against the bare scroller's p95.
// The stand-in services listen on fixed loopback ports: run under
// `flock /tmp/tessaline-local-services.lock`.
//
//   node bench/timeline-scroll-app.mjs <tessaline-test-app> [rounds=5] [steps=240]
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { AppSession, freshHome, startXvfb } from "../tests/e2e/harness.mjs";
import { controlClient, startLocalServices } from "../tests/fakes/local-services.mjs";

const app = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
const steps = Number(process.argv[4] ?? 240);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/timeline-scroll-app.mjs <tessaline-test-app> [rounds] [steps]");
  process.exit(2);
}
const WIDTH = 1440;
const DURATION = 10800;
const CUES = 5000;
const USER = { email: "bench@example.com", password: "bench-password", displayName: "Bench" };
const PROJECT = "7d1e0f3a-2b4c-4d5e-8f60-718293a4b5c6";

// One sweep in the page; `a` is [kind, steps].
const SWEEP = `
  const [kind, steps] = a;
  let el = document.querySelector('[data-testid="timeline-scroll"]');
  let bare = null;
  if (kind === "bare" || kind.startsWith("copy")) {
    // The engine's own floor: a scroller of the tracks area's size over content as wide as
    // the timeline's, with nothing in it ("bare"), or with a still copy of what the
    // timeline shows at this moment and no script behind it ("copy": the boxes, ruler and
    // waveform strips as drawn; "copy without strips": the same without the strips), so
    // what the engine spends on painting that content is seen apart from the page's work.
    const r = el.getBoundingClientRect();
    bare = document.createElement("div");
    bare.style.cssText = \`position:fixed;left:\${r.left}px;top:\${r.top}px;width:\${r.width}px;height:\${r.height}px;overflow:auto;z-index:2000;background:var(--card, white)\`;
    if (kind === "bare") {
      bare.innerHTML = \`<div style="width:\${el.scrollWidth}px;height:\${el.scrollHeight}px"></div>\`;
    } else {
      const copy = el.firstElementChild.cloneNode(true);
      const sources = [...el.firstElementChild.querySelectorAll("canvas")];
      [...copy.querySelectorAll("canvas")].forEach((c, i) => {
        if (kind === "copy without strips") return c.remove();
        c.width = sources[i].width;
        c.height = sources[i].height;
        c.getContext("2d").drawImage(sources[i], 0, 0);
      });
      bare.className = el.className;
      bare.appendChild(copy);
    }
    document.body.appendChild(bare);
    bare.scrollLeft = 0;
    el = bare;
  }
  // "copy zoomed": the still copy taken at the minimum zoom, its boxes laid out again at
  // the slider's zooms by nothing but their rows' pixels-per-second variable (50 px a
  // second at zoom 1, 400 at the largest zoom).
  const rows = kind === "copy zoomed" ? [...el.querySelectorAll("[data-track-row]")] : [];
  const pps0 = rows.length ? Number(rows[0].style.getPropertyValue("--timeline-pps")) : 0;
  const slider = document.querySelector('input[aria-label="Zoom"]');
  const setSlider = (v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider, String(v));
    slider.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const stamps = [], work = [], settle = [];
  let current = null;
  // Registered after the panel's own listener: its frame callback runs after the panel's.
  const onScroll = () => {
    const frame = current;
    requestAnimationFrame(() => {
      void el.scrollWidth;
      if (frame) frame.end = performance.now();
    });
  };
  el.addEventListener("scroll", onScroll);
  try {
    await new Promise((done) => {
      let i = 0;
      const tick = (stamp) => {
        if (current) work.push(current.end - current.start);
        if (i > steps) {
          if (kind !== "zoom") return done();
          // The timeline lays a zoom out once the steps stop (the sweep ends where it
          // began): one more step, to the middle of the slider, and the frames of the
          // next 400 ms, which hold that layout.
          current = null;
          setSlider(0.5);
          const until = stamp + 400;
          const after = (t) => {
            settle.push(t);
            if (t < until) requestAnimationFrame(after);
            else done();
          };
          settle.push(stamp);
          return requestAnimationFrame(after);
        }
        requestAnimationFrame(tick);
        current = { start: performance.now(), end: 0 };
        stamps.push(stamp);
        const position = i <= steps / 2 ? (2 * i) / steps : 2 - (2 * i) / steps;
        if (kind === "zoom") setSlider(position);
        else if (kind === "copy zoomed") for (const row of rows) row.style.setProperty("--timeline-pps", String(pps0 * Math.pow(400 / pps0, position)));
        else el.scrollLeft = ((el.scrollWidth - el.clientWidth) * i) / steps;
        void el.scrollWidth;
        current.end = performance.now();
        i++;
      };
      requestAnimationFrame(tick);
    });
  } finally {
    el.removeEventListener("scroll", onScroll);
    bare?.remove();
  }
  const intervals = stamps.slice(1).map((t, i) => t - stamps[i]);
  return { work, intervals, settle: settle.slice(1).map((t, i) => t - settle[i]) };
`;

const p95 = (values) => {
  const s = [...values].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
};
const median = (values) => {
  const s = [...values].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function makeMedia(dir) {
  // A 3-hour video (tiny picture, pink noise swelling and fading) and a 20 s song.
  const video = join(dir, "talk.mp4");
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `color=c=gray:size=64x36:rate=1:duration=${DURATION}`,
    "-f", "lavfi", "-i", `anoisesrc=c=pink:r=8000:a=0.5:d=${DURATION}`,
    "-af", "volume='0.2+0.8*abs(sin(t/5))':eval=frame",
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "600", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "16k", "-shortest", video,
  ]);
  const music = join(dir, "music.m4a");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=8000:duration=20", "-c:a", "aac", "-b:a", "16k", music]);
  return { video, music };
}

/** The project record: 5,000 cues over three hours, the video on the main track, a song. */
function projectRecord(videoId, musicId) {
  const at = new Date().toISOString();
  const spacing = DURATION / CUES;
  const cue = (i) => ({
    id: "cue" + i, name: "cue", type: "text", startTime: 1 + i * spacing, duration: spacing * 0.8, trimStart: 0, trimEnd: 0,
    content: "Cue number " + (i + 1), fontSize: 60, fontFamily: "Arial", color: "#FFFFFF", backgroundColor: "transparent",
    strokeColor: "#000000", strokeWidth: 3, maxWidth: 90, textAlign: "center", fontWeight: "bold", fontStyle: "normal",
    textDecoration: "none", transform: { scale: 1, position: { x: 0, y: 378 }, rotate: 0 }, opacity: 1,
  });
  const transform = { scale: 1, position: { x: 0, y: 0 }, rotate: 0 };
  return {
    metadata: { id: PROJECT, name: "Timeline bench", duration: DURATION, createdAt: at, updatedAt: at, folderId: null },
    tracks: [
      { id: "text1", name: "Subtitles", type: "text", hidden: false, elements: Array.from({ length: CUES }, (_, i) => cue(i)) },
      { id: "main", name: "Main Track", type: "video", isMain: true, muted: false,
        elements: [{ id: "video1", name: "talk.mp4", type: "video", mediaId: videoId, startTime: 0, duration: DURATION, trimStart: 0, trimEnd: 0, muted: false, transform, opacity: 1 }] },
      { id: "audio1", name: "Audio", type: "audio", muted: false,
        elements: [{ id: "music1", name: "music.m4a", type: "audio", sourceType: "upload", mediaId: musicId, startTime: 10, duration: 8, trimStart: 2, trimEnd: 10, muted: false, volume: 1 }] },
    ],
    bookmarks: [],
    settings: { fps: 1, canvasSize: { width: 64, height: 36 }, originalCanvasSize: { width: 64, height: 36 }, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "" },
    version: 6,
    clauseGroups: {},
  };
}

/** Signs in through the page and opens the project from the projects page, as a user does. */
async function openEditorPage(session, backend, media) {
  await session.cmd("POST", "/window/rect", { width: WIDTH, height: 900 }).catch(() => undefined);
  // A slow sweep is a result, not a failure.
  await session.cmd("POST", "/timeouts", { script: 600_000 });
  await session.type(await session.find("input[type=email]"), USER.email);
  await session.type(await session.find("input[type=password]"), USER.password);
  await session.click(await session.findByText("Sign in"));
  await session.waitFor(async () => (await session.path()) === "/projects", { timeoutMs: 30_000, what: "the projects page" });
  const asset = (id, path, type, duration, extra) => ({
    id, name: path.split("/").pop(), type, sourcePath: path, sourceStatus: "resolved", size: statSync(path).size,
    lastModified: Math.floor(statSync(path).mtimeMs), duration, audioStreamCount: 1, waveformStatus: "pending", ...extra,
  });
  await session.evaluate(
    `const [r, items] = a;
     await window.__TESSALINE__.invoke("save_project_record", { projectId: r.metadata.id, project: r });
     for (const m of items) await window.__TESSALINE__.invoke("save_media_metadata", { projectId: r.metadata.id, mediaId: m.id, metadata: m });`,
    [projectRecord("media-video", "media-music"), [
      asset("media-video", media.video, "video", DURATION, { width: 64, height: 36, fps: 1 }),
      asset("media-music", media.music, "audio", 20, {}),
    ]],
  );
  void backend;
  await session.evaluate("location.reload();");
  await session.waitFor(async () => (await session.path()) === "/projects", { what: "the projects page again" });
  const opened = performance.now();
  await session.clickWhenReady(`a[href="/editor/${PROJECT}"]`);
  await session.find('[data-element-id="video1"]', { timeoutMs: 60_000 });
  console.log(`editor page with ${CUES} cues shown ${(performance.now() - opened).toFixed(0)} ms after the click`);
  // Both waveforms made and drawn before anything is measured.
  await session.waitFor(
    async () => {
      const drawn = await session.script(`return [...document.querySelectorAll("[data-waveform-state]")].map((x) => x.dataset.waveformState);`);
      if (process.env.BENCH_DEBUG) console.log(JSON.stringify(drawn));
      return drawn.filter((x) => x === "ready").length >= 2;
    },
    { timeoutMs: Number(process.env.BENCH_WAVEFORM_MS ?? 300_000), intervalMs: 1000, what: "the waveforms" },
  );
  await session.script("document.activeElement?.blur?.();");
  const size = await session.script("return [window.innerWidth, document.querySelector('[data-testid=\"timeline-scroll\"]').clientWidth, document.querySelector('[data-testid=\"timeline-scroll\"]').clientHeight];");
  console.log(`application: window ${size[0]} px wide, tracks area ${size[1]} × ${size[2]} px`);
}

// The sweeps of one round: a warm-up, then the bare scroller and the timeline's sweeps
// one after another, so each ratio compares figures taken a moment apart.
async function round(run, resetZoom, toMinimum) {
  await toMinimum();
  await run("scroll");
  const out = {};
  out["bare scroller"] = await run("bare");
  out.scroll = await run("scroll");
  out["still copy"] = await run("copy");
  out["still copy zoomed"] = await run("copy zoomed");
  out.zoom = await run("zoom");
  await resetZoom();
  out["scroll at zoom 1"] = await run("scroll");
  out["still copy at zoom 1"] = await run("copy");
  out["copy without strips at zoom 1"] = await run("copy without strips");
  out["bare scroller (end)"] = await run("bare");
  return out;
}

const line = (kind, r) =>
  `${kind.padEnd(30)} ${r.intervals.length} frames: interval p50 ${median(r.intervals).toFixed(1)} / p95 ${p95(r.intervals).toFixed(1)} ms ` +
  `(worst ${Math.max(...r.intervals).toFixed(1)}); script and layout p95 ${p95(r.work).toFixed(2)} ms`;

const temp = mkdtempSync(join(tmpdir(), "tessaline-timeline-app-bench-"));
const home = await freshHome();
const { root: _root, remove, ...dirs } = home;
let xvfb, session, services;
try {
  const media = makeMedia(temp);
  xvfb = await startXvfb();
  services = await startLocalServices({
    backend: { quiet: true, users: [USER], waitForPortMs: 300_000 },
    jobService: { quiet: true, waitForPortMs: 300_000 },
  });
  session = await AppSession.start({
    app,
    env: { ...dirs, DISPLAY: xvfb.display, GDK_BACKEND: "x11", TESSALINE_TEST_UPDATER_ENDPOINT: `${services.backend.url}/storage/v1/object/public/app-updates/latest.json` },
  });
  await openEditorPage(session, controlClient(services.backend.url), media);
  const run = (kind) => session.evaluate(SWEEP, [kind, steps]);
  const reset = () => session.evaluate(`[...document.querySelectorAll("button")].find((b) => b.textContent === "Reset zoom")?.click();`);
  const minimum = () => session.evaluate(`
    const s = document.querySelector('input[aria-label="Zoom"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(s, "0");
    s.dispatchEvent(new Event("input", { bubbles: true }));
    document.querySelector('[data-testid="timeline-scroll"]').scrollLeft = 0;`);
  const ratios = {};
  const loads = [loadavg()[0]];
  for (let r = 1; r <= rounds; r++) {
    const out = await round(run, reset, minimum);
    loads.push(loadavg()[0]);
    // The floor of the round: the better of its two bare sweeps (before and after).
    const floor = (f) => Math.min(f(out["bare scroller"].intervals), f(out["bare scroller (end)"].intervals));
    for (const [kind, result] of Object.entries(out)) {
      console.log(`round ${r} ${line(kind, result)}`);
      if (kind.startsWith("bare")) continue;
      (ratios[kind] ??= { p50: [], p95: [] });
      ratios[kind].p50.push(median(result.intervals) / floor(median));
      ratios[kind].p95.push(p95(result.intervals) / floor(p95));
      if (result.settle.length) {
        const longest = Math.max(...result.settle);
        console.log(`round ${r} ${kind} settling: longest frame ${longest.toFixed(1)} ms in the 400 ms after the last step (${result.settle.length} frames)`);
        (ratios[kind + " settling (longest frame / bare p95)"] ??= { p50: [], p95: [] }).p95.push(longest / floor(p95));
      }
    }
  }
  console.log(`frame interval against the bare scroller of the same round (median of ${rounds} rounds; per round in brackets), load average ${loads.map((l) => l.toFixed(1)).join(" → ")} on ${execFileSync("nproc").toString().trim()} cores:`);
  for (const [kind, r] of Object.entries(ratios)) {
    const still = kind.includes("copy");
    if (!r.p50.length) {
      console.log(`  ${kind}: ${median(r.p95).toFixed(2)}× [${r.p95.map((x) => x.toFixed(2)).join(" ")}]`);
      continue;
    }
    console.log(`  ${kind.padEnd(30)} p50 ${median(r.p50).toFixed(2)}× [${r.p50.map((x) => x.toFixed(2)).join(" ")}]   p95 ${median(r.p95).toFixed(2)}× [${r.p95.map((x) => x.toFixed(2)).join(" ")}]   ${still ? "(the engine painting the same content)" : "target ≤ 1.20×"}`);
  }
} finally {
  await session?.close();
  await services?.close();
  await xvfb?.stop();
  await remove().catch(() => {});
  rmSync(temp, { recursive: true, force: true });
}
