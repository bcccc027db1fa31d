// The projects page alone over the fake native channel: an in-memory store of
// records, media and folders, probes answered per path, the file picker's answer
// set by the test, and a fake transcription start that takes a while.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "@/index.css";
import { createRoot } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import type { User } from "@supabase/supabase-js";
import { Toaster } from "@/features/shell/Toaster";
import { ThemeProvider } from "@/features/shell/theme";
import ProjectsPage from "@/features/projects/ProjectsPage";
import { useAuthStore } from "@/stores/authStore";
import { appServices } from "@/app/composition";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { setProjectCreationServices, useProjectCreationStatusStore } from "@/services/projectCreation";

type Fake = { answer(cmd: string, value: unknown, delayMs?: number): void };
const fake = (window as unknown as { __TESSALINE_FAKE__: Fake }).__TESSALINE_FAKE__;
// The shell's bridge also turns local paths into asset URLs.
Object.defineProperty(window, "__TESSALINE__", {
  value: Object.freeze({ ...(window as unknown as { __TESSALINE__: object }).__TESSALINE__, assetUrl: (p: string) => `asset://localhost${encodeURI(p)}` }),
  configurable: true,
});
const params = new URLSearchParams(location.search);

const records = new Map<string, Record<string, unknown>>();
const media = new Map<string, unknown>();
let folders: unknown[] = [];
const probes: Record<string, unknown> = {};
let picked: string[] | null = null;
const transcriptionDelayMs = Number(params.get("transcriptionMs") ?? 1500);
const probeDelayMs = Number(params.get("probeMs") ?? 0);

/** A small JPEG of a colour, as byte values, for thumbnails. */
function jpegBytes(color: string): number[] {
  const c = document.createElement("canvas");
  c.width = 320;
  c.height = 180;
  const g = c.getContext("2d")!;
  const grad = g.createLinearGradient(0, 0, 320, 180);
  grad.addColorStop(0, color);
  grad.addColorStop(1, "#111827");
  g.fillStyle = grad;
  g.fillRect(0, 0, 320, 180);
  g.fillStyle = "rgba(255,255,255,0.85)";
  g.font = "bold 28px sans-serif";
  g.fillText("▶", 146, 100);
  const b64 = c.toDataURL("image/jpeg", 0.8).split(",")[1]!;
  return Array.from(atob(b64), (ch) => ch.charCodeAt(0));
}

for (const cmd of ["set_preference", "ensure_filesystem_layout", "migrate_legacy_storage_to_user", "delete_project_artifacts", "backend_json_request", "generate_waveform", "clear_render_caches"]) fake.answer(cmd, null);
fake.answer("save_project_record", (a: { projectId: string; project: Record<string, unknown> }) => {
  records.set(a.projectId, a.project);
  return null;
});
const corrupt = params.get("corrupt");
fake.answer("load_project_record", (a: { projectId: string }) =>
  a.projectId === corrupt ? Promise.reject(`Failed to parse project record ${a.projectId}`) : (records.get(a.projectId) ?? null),
);
// The benchmark holds the list's answer until the page is idle, then times from it.
const holdList = params.has("holdList");
fake.answer("load_all_project_records", () => {
  if (corrupt) return Promise.reject(`Failed to parse project record ${corrupt}`);
  const w = window as unknown as { __listAnsweredAt__: number; __releaseList__?: () => void };
  if (!holdList) return [...records.values()];
  return new Promise((resolve) => {
    w.__releaseList__ = () => {
      w.__listAnsweredAt__ = performance.now();
      resolve([...records.values()]);
    };
  });
});
fake.answer("list_project_record_ids", () => [...records.keys(), ...(corrupt ? [corrupt] : [])].sort());
fake.answer("delete_project_record", (a: { projectId: string }) => {
  records.delete(a.projectId);
  return null;
});
fake.answer("save_media_metadata", (a: { projectId: string; mediaId: string; metadata: unknown }) => {
  media.set(`${a.projectId}/${a.mediaId}`, a.metadata);
  return null;
});
fake.answer("clear_media_metadata", () => null);
fake.answer("load_all_media_metadata", () => []);
fake.answer("load_folders", () => folders);
fake.answer("save_folders", (a: { folders: unknown[] }) => {
  folders = a.folders;
  return null;
});
fake.answer("get_local_file_info", (a: { path: string }) => {
  if (a.path.includes("unreadable")) return Promise.reject(`Failed to read ${a.path}`);
  return { size: 1000, lastModified: 1767225600000 };
});
fake.answer("resolve_source_media", (a: { path: string }) => ({ sourcePath: a.path, size: 1000, lastModified: 1767225600000 }));
fake.answer("get_video_info", (a: { filePath: string }) =>
  new Promise((resolve, reject) =>
    setTimeout(() => {
      const p = probes[a.filePath] ?? { duration: 42, width: 1280, height: 720, fps: 25, audioStreamCount: 1 };
      if (typeof p === "string") reject(p);
      else resolve(p);
    }, probeDelayMs),
  ),
);
fake.answer("get_media_duration", 30);
fake.answer("render_frame", () => jpegBytes("#2563eb"));
fake.answer("plugin:dialog|open", () => picked);

// The application's services first, so that the stand-ins below replace theirs.
appServices();
setProjectCreationServices({
  initializePipeline: () => {},
  startSubtitleGeneration: (r) =>
    new Promise((resolve) => {
      useSubtitleJobStore.getState().addPendingProject(r.projectId);
      setTimeout(resolve, transcriptionDelayMs);
    }),
  retryFailedTranslation: async () => {},
});

// Records and folders the test put in place before the page started.
{
  const seed = (window as unknown as { __PROJECTS_SEED__?: { records?: Record<string, unknown>[]; folders?: unknown[] } }).__PROJECTS_SEED__;
  for (const r of seed?.records ?? []) records.set((r.metadata as { id: string }).id, r);
  folders = seed?.folders ?? [];
}

const user = { id: "u1", email: params.get("email") ?? "ada.lovelace@example.com" } as User;
useAuthStore.setState({ user, isAuthenticated: true, isLoading: false, profile: params.has("name") ? { display_name: params.get("name") } : null });

// What the tests reach: seeding records and folders, job states, the picker's answer.
Object.assign(window, {
  __projects__: {
    setProbe: (path: string, info: unknown) => (probes[path] = info),
    pick: (paths: string[] | null) => (picked = paths),
    jobs: (state: Record<string, unknown>) => useSubtitleJobStore.setState(state),
    statuses: (s: Record<string, string>) => useProjectCreationStatusStore.setState({ projectStatuses: s as never }),
    records: () => [...records.values()],
    media: () => [...media.values()],
  },
});

{
  const core = appServices().editor;
  const unsubscribe = core.library.subscribe(() => {
    if (core.library.getSavedProjects().length === 0) return;
    (window as unknown as { __loadedAt__: number }).__loadedAt__ = performance.now();
    unsubscribe();
  });
}

createRoot(document.getElementById("root")!).render(
  <ThemeProvider>
    <Toaster />
    <MemoryRouter initialEntries={["/projects"]}>
      <Routes>
        <Route path="/projects" element={<ProjectsPage />} />
        <Route path="/editor/:id" element={<div>editor</div>} />
      </Routes>
    </MemoryRouter>
  </ThemeProvider>,
);
