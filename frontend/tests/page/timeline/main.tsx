// The timeline panel alone on a page over the fake native channel, with an open
// project (a video on the main track, cues, an audio clip), the editor's shortcuts
// installed and the editor reachable from the test as window.__editor.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@/index.css";
import { createRoot } from "react-dom/client";
import { useState } from "react";
import { EditorCore } from "@/core/EditorCore";
import { createAudioElement, createVideoElement, subtitleCueDefaults, type TextElement, type TrackRecord } from "@/core/projectRecord";
import type { MediaAsset } from "@/core/mediaRecord";
import { TimelinePanel } from "@/features/editor/timeline/TimelinePanel";
import type { TimelineDropDeps } from "@/features/editor/timeline/timelineDrop";
import type { WaveformSlotProps } from "@/features/editor/timeline/ElementBox";
import { useEditorShortcuts } from "@/services/shortcuts/useEditorShortcuts";
import { Toaster } from "sonner";

declare global {
  interface Window {
    __TESSALINE_FAKE__: { answer(cmd: string, value: unknown): void };
    __editor: EditorCore;
    __buttonPresses: number;
    __ready: boolean;
    __toasts: string[];
  }
}

const fake = window.__TESSALINE_FAKE__;
for (const cmd of [
  "load_all_project_records",
  "save_project_record",
  "save_media_metadata",
  "ensure_filesystem_layout",
  "load_folders",
  "save_folders",
  "clear_render_caches",
  "load_all_media_metadata",
]) {
  fake.answer(cmd, cmd.startsWith("load_all") ? [] : null);
}
fake.answer("resolve_source_media", ({ path }: { path: string }) => ({ sourcePath: path, size: 1000, lastModified: 0 }));
fake.answer("render_frame", []);

const params = new URLSearchParams(location.search);

function cue(id: string, start: number, duration: number, content: string): TextElement {
  return { ...subtitleCueDefaults, id, startTime: start, duration, content } as TextElement;
}

function asset(id: string, name: string, type: "video" | "audio", duration: number): MediaAsset {
  return {
    id,
    name,
    type,
    duration,
    sourcePath: `/media/${name}`,
    sourceStatus: "resolved",
    url: `asset://localhost/media/${name}`,
    file: new File([], name),
    audioStreamCount: 1,
  } as unknown as MediaAsset;
}

/** A stand-in strip where the waveform service's strip goes: bars drawn by a gradient. */
function FakeStrip({ element }: WaveformSlotProps) {
  return (
    <span
      aria-hidden
      data-waveform={element.id}
      className="absolute inset-x-0 bottom-0 h-[70%]"
      style={{ background: "repeating-linear-gradient(90deg, var(--waveform) 0 2px, transparent 2px 3px)" }}
    />
  );
}

async function start() {
  const editor = new EditorCore();
  window.__editor = editor;
  // This page has no asset protocol: added items keep the URL the import gave them.
  editor.media.addMediaAsset = async ({ asset: item }) => {
    const added = { ...item, id: crypto.randomUUID(), sourceStatus: "resolved" } as MediaAsset;
    (editor.media as unknown as { assets: MediaAsset[] }).assets = [...editor.media.getAssets(), added];
    editor.media.notify();
    return added;
  };
  await editor.library.loadAllProjects();
  await editor.project.createNewProject({ name: "Timeline" });
  const length = Number(params.get("duration") ?? 30);
  const media = [asset("vid", "talk.mp4", "video", length), asset("aud", "music.mp3", "audio", 20)];
  (editor.media as unknown as { assets: MediaAsset[] }).assets = media;
  editor.media.notify();
  const tracks = editor.timeline.getTracks();
  const main = tracks.find((t) => t.type === "video")!;
  const video = { ...createVideoElement({ mediaId: "vid", name: "talk.mp4", duration: length, startTime: 0 }), id: "video1" };
  const cueCount = Number(params.get("cues") ?? 8);
  const spacing = params.has("duration") ? length / cueCount : 3;
  const cues = Array.from({ length: cueCount }, (_, i) => cue(`cue${i}`, 1 + i * spacing, spacing * 0.8, `Cue number ${i + 1}`));
  const text: TrackRecord = { id: "text1", name: "Subtitles", type: "text", elements: cues, hidden: false };
  const audio: TrackRecord = {
    id: "audio1",
    name: "Audio",
    type: "audio",
    muted: false,
    elements: [{ ...createAudioElement({ mediaId: "aud", name: "music.mp3", duration: 8, startTime: 10 }), id: "music1", trimStart: 2, trimEnd: 10 }],
  };
  editor.timeline.updateTracks([text, { ...main, elements: [video] } as TrackRecord, audio]);
  await editor.save.flush();
  editor.command.clear();
  window.__buttonPresses = 0;
  window.__ready = true;
}

const dropDeps: Partial<TimelineDropDeps> = {
  readPaths: async (paths) => paths.filter((p) => !p.includes("unreadable")).map((p) => new File([], p.split("/").pop()!)),
  importFiles: async (files) =>
    files.map((f) => ({ ...asset("", f.name, f.name.includes(".video.") ? "video" : "audio", 6), id: undefined }) as never),
};

function App({ editor }: { editor: EditorCore }) {
  useEditorShortcuts(editor);
  const [, setN] = useState(0);
  return (
    <div className="flex h-screen flex-col">
      <div className="flex items-center gap-2 p-2">
        <textarea aria-label="Cue text" className="h-8 w-64 border" />
        <button type="button" className="border px-2" onClick={() => { window.__buttonPresses++; setN((n) => n + 1); }}>
          Press me
        </button>
      </div>
      <div className="min-h-0 flex-1">
        <TimelinePanel editor={editor} renderWaveform={params.has("nostrip") ? undefined : FakeStrip} dropDeps={dropDeps} />
      </div>
      <Toaster />
    </div>
  );
}

void start().then(() => {
  createRoot(document.getElementById("root")!).render(<App editor={window.__editor} />);
});
