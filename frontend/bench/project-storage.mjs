#!/usr/bin/env node
// Saving and loading a 5,000-cue project through the real native storage in the
// application (test build) under Xvfb: the editor core's own saveCurrentProject and
// loadProject, timed in the page. Prints each run and the median.
//
//   node bench/project-storage.mjs <tessaline-test-app> [runs=7]
import { existsSync } from "node:fs";
import { AppSession, freshHome, startXvfb } from "../tests/e2e/harness.mjs";
import { installEditorCore } from "../tests/e2e/editorCore.mjs";

const app = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
if (!app || !existsSync(app)) {
  console.error("usage: node bench/project-storage.mjs <tessaline-test-app> [runs]");
  process.exit(2);
}

const PAGE = `
  const [runs, count] = a;
  const editor = window.__TESSALINE_EDITOR__;
  await editor.library.loadAllProjects();
  const id = await editor.project.createNewProject({ name: "Long project" });
  const cues = Array.from({ length: count }, (_, i) => ({
    ...window.__TESSALINE_CUE_DEFAULTS__, id: "cue-" + i, content: "A subtitle line of ordinary length, number " + i,
    startTime: i * 1.5, duration: 1.2, clauseGroupId: "group-" + Math.floor(i / 3), sentenceIndex: Math.floor(i / 3),
  }));
  editor.timeline.updateTracks([{ id: "subs", name: "Subtitles", type: "text", hidden: false, elements: cues }, ...editor.timeline.getTracks()]);
  editor.save.stop();
  const save = [], load = [];
  for (let r = 0; r < runs; r++) {
    let t = performance.now();
    if (!(await editor.project.saveCurrentProject())) throw new Error("save failed");
    save.push(performance.now() - t);
    t = performance.now();
    await editor.project.loadProject({ id });
    load.push(performance.now() - t);
    if (editor.subtitle.getCuesForTrack("subs").length !== count) throw new Error("cues lost");
  }
  return { save, load };
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const xvfb = await startXvfb();
const home = await freshHome();
const { root: _r, remove, ...dirs } = home;
let session;
try {
  session = await AppSession.start({ app, env: { ...dirs, DISPLAY: xvfb.display, GDK_BACKEND: "x11" } });
  await installEditorCore(session, "bench-user");
  const { save, load } = await session.evaluate(PAGE, [runs, 5000]);
  const fmt = (xs) => xs.map((x) => x.toFixed(1)).join(" ");
  console.log(`save 5000 cues (ms): ${fmt(save)}  median ${median(save).toFixed(1)}`);
  console.log(`load 5000 cues (ms): ${fmt(load)}  median ${median(load).toFixed(1)}`);
} finally {
  await session?.close();
  await xvfb.stop();
  await remove().catch(() => {});
}
