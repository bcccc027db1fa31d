// Editing a 5,000-cue subtitle track: one cue edit as a transaction with the
// timeline's projection and its notification, and the cues showing at a time.
//
//   npx vitest bench --run bench/editorCore.bench.ts
import { bench, describe } from "vitest";
import { EditorCore } from "@/core/EditorCore";
import { subtitleCueDefaults, type TextElement, type TrackRecord } from "@/core/projectRecord";

const CUES = 5000;
const editor = new EditorCore();
editor.save.stop();
const cues: TextElement[] = Array.from({ length: CUES }, (_, i) => ({
  ...subtitleCueDefaults,
  id: `cue-${String(i).padStart(5, "0")}`,
  content: `Cue number ${i}`,
  startTime: i * 1.5,
  duration: 1.2,
}));
const track: TrackRecord = { id: "subs", name: "Subtitles", type: "text", hidden: false, elements: cues };
// An open project holding the track, installed as the project manager does after a load.
const now = new Date();
const project = {
  metadata: { id: "bench", name: "Bench", duration: 0, createdAt: now, updatedAt: now, folderId: null },
  tracks: [track],
  bookmarks: [],
  settings: { fps: 30, canvasSize: { width: 1920, height: 1080 }, originalCanvasSize: null, background: { type: "color" as const, color: "#000000" }, sourceLanguage: "en", translationLanguage: "es" },
  version: 6,
  clauseGroups: {},
};
Object.assign(editor.project, { active: project });
editor.subtitle.hydrateFromProject(project);
const check = () => {
  if (editor.subtitle.getCuesForTrack("subs").length !== CUES) throw new Error("the track lost cues");
};
// A view listening to the timeline, as the editor's panels do.
let redraws = 0;
editor.timeline.subscribe(() => {
  redraws += editor.timeline.getTracks().length;
});

let i = 0;
describe(`a ${CUES}-cue track`, () => {
  bench("cue timing edit: transaction, re-index, projection, notification", () => {
    const n = i++ % CUES;
    const id = cues[n]!.id;
    editor.subtitle.transaction(() => {
      editor.subtitle.patchCue({ id, patch: { startTime: n * 1.5 + (i % 2) * 0.01 } });
    });
    editor.timeline.notifySubtitleProjectionChanged();
    editor.timeline.getTracks();
  }, { teardown: check });

  bench("cue content edit through the timeline", () => {
    const n = i++ % CUES;
    editor.timeline.updateElements({ updates: [{ trackId: "subs", elementId: cues[n]!.id, updates: { content: `typed ${i}` } }], pushHistory: false });
    editor.timeline.getTracks();
  }, { teardown: check });

  bench("getVisibleAt", () => {
    if (editor.subtitle.getVisibleAt({ time: (i++ % CUES) * 1.5 + 0.6 }).length !== 1) throw new Error("no cue found");
  });
});
