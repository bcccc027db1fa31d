// The editor page on its own route, over the fake native channel: project records
// kept in memory, a player that answers without frames, and a realistic transcript.
import "@fontsource/inter/400.css";
import "@fontsource/inter/600.css";
import "@/index.css";
import { createRoot } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { appServices } from "@/app/composition";
import { createTrack, createVideoElement, subtitleCueDefaults, type TextElement, type TrackRecord } from "@/core/projectRecord";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { ThemeProvider } from "@/features/shell/theme";
import { Toaster } from "@/features/shell/Toaster";
import { TitleTooltips } from "@/components/ui/tooltip";
import EditorPage from "@/features/editor/EditorPage";
import { buildVttText, collectExportCues } from "@/services/subtitleExport";
import { SENTENCES } from "../../support/sourdoughTranscript.mjs";

type Fake = { answer(cmd: string, value: unknown): void; calls?: unknown };
const fake = (window as unknown as { __TESSALINE_FAKE__: Fake }).__TESSALINE_FAKE__;

const records = new Map<string, unknown>();
fake.answer("save_project_record", (a: { projectId: string; project: unknown }) => {
  records.set(a.projectId, a.project);
  return null;
});
fake.answer("load_project_record", (a: { projectId: string }) =>
  records.has(a.projectId) ? records.get(a.projectId) : Promise.reject(`Project ${a.projectId} not found`),
);
fake.answer("load_all_project_records", () => [...records.values()]);
fake.answer("list_project_record_ids", () => [...records.keys()]);
for (const cmd of ["clear_render_caches", "save_folders", "clear_media_metadata", "save_media_metadata", "set_preference", "ensure_filesystem_layout", "mpv_destroy", "mpv_stop", "mpv_set_volume", "mpv_init", "mpv_load_file", "mpv_pause", "mpv_seek"]) fake.answer(cmd, null);
fake.answer("load_all_media_metadata", []);
fake.answer("load_folders", []);
fake.answer("get_canonical_audio_meta", () => Promise.reject("Canonical audio sidecar not found"));
fake.answer("get_subtitle_cue_capabilities", { canMergeDown: true, canAddLine: true });
fake.answer("render_frame", () => Promise.reject("no renderer"));

const cueOf = (id: string, start: number, duration: number, extra: Partial<TextElement> = {}): TextElement =>
  ({ ...subtitleCueDefaults, id, name: id, startTime: start, duration, content: id, ...extra }) as TextElement;

// A project's one video, as the creation queue records it: `silent` has no audio stream.
const SILENT_VIDEO = { id: "media-1", name: "Silent walk.mp4", type: "video", sourcePath: "/media/Silent walk.mp4", sourceStatus: "resolved", size: 1000, lastModified: 1, duration: 12, width: 1280, height: 720, fps: 25, audioStreamCount: 0 };

export async function setup({ count = SENTENCES.length, translations = true, silent = false } = {}): Promise<string> {
  const editor = appServices().editor;
  if (silent) {
    fake.answer("load_all_media_metadata", [SILENT_VIDEO]);
    fake.answer("load_media_metadata", SILENT_VIDEO);
    fake.answer("resolve_source_media", { sourcePath: SILENT_VIDEO.sourcePath, size: 1000, lastModified: 1 });
  }
  await editor.library.loadAllProjects();
  const id = await editor.project.createNewProject({ name: "Sourdough at home" });
  const src: TextElement[] = [];
  const tr: TextElement[] = [];
  for (let i = 0; i < count; i++) {
    const [s, t] = SENTENCES[i % SENTENCES.length]!;
    const g = `g${Math.floor(i / 2)}`;
    src.push(cueOf(`s${i}`, i * 2.5, 2.4, { content: s, clauseGroupId: g, transform: { scale: 1, position: { x: 0, y: 378 }, rotate: 0 } }));
    tr.push(cueOf(`t${i}`, i * 2.5, 2.4, { content: t, clauseGroupId: g, name: "Translation", transform: { scale: 1, position: { x: 0, y: 454 }, rotate: 0 } }));
  }
  const main = { ...(createTrack({ id: "main", type: "video", name: "Main" }) as Extract<TrackRecord, { type: "video" }>), isMain: true };
  const text = (tid: string, elements: TextElement[]) => ({ ...(createTrack({ id: tid, type: "text", name: tid }) as Extract<TrackRecord, { type: "text" }>), elements });
  const clip = { ...createVideoElement({ mediaId: SILENT_VIDEO.id, name: SILENT_VIDEO.name, duration: 12, startTime: 0 }), id: "clip" };
  editor.timeline.updateTracks(
    silent ? [{ ...main, elements: [clip] }] : [text("subs", src), ...(translations ? [text("trans", tr)] : []), main],
  );
  if (!silent) useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(id, "media-1"), {
    projectId: id,
    mediaId: "media-1",
    jobId: "job-1",
    trackId: "subs",
    mediaFingerprint: "f",
    sourceLanguage: "en",
    ...(translations ? { translationTrackId: "trans", translationLanguage: "fr" } : {}),
  });
  await editor.project.saveCurrentProject();
  editor.project.closeProject();
  return id;
}

function mount(id: string) {
  createRoot(document.getElementById("root")!).render(
    <ThemeProvider>
      <Toaster />
      <TitleTooltips />
      <MemoryRouter initialEntries={[`/editor/${id}`]}>
        <Routes>
          <Route path="/editor/:project_id" element={<EditorPage />} />
          <Route path="/projects" element={<div>Projects page</div>} />
        </Routes>
      </MemoryRouter>
    </ThemeProvider>,
  );
}

/** The open project's subtitles as the WebVTT file the export writes. */
const exportVtt = () => buildVttText(collectExportCues(appServices().editor), "source", { stripTrailingClausePunctuation: true });

Object.assign(window, { __editorPage: { setup, mount, editor: () => appServices().editor, records, exportVtt } });
