// The preview panel alone on a page, over the fake native channel with a scripted
// player: frames are a test pattern whose colour follows the frame the player shows.
// Like the real player, a seek lands a while after it was asked for (`landMs`) on the
// first frame that starts no more than 5 ms before the time asked for, and while
// playing the position it reports is that of the frame queued next, one frame ahead of
// the frame on screen (where it stays when paused).
import "@fontsource/inter/400.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "@/index.css";
import { createRoot } from "react-dom/client";
import { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { createTrack, type TextElement, type TrackRecord, type VideoElement } from "@/core/projectRecord";
import { subtitleCueDefaults } from "@/core/projectRecord";
import { installEditorActionHandlers } from "@/services/shortcuts/actions";
import { installShortcutKeyHandler } from "@/services/shortcuts/keyHandler";
import { PreviewPanel } from "@/features/editor/preview/PreviewPanel";

type Fake = {
  answer(cmd: string, value: unknown): void;
  emit(event: string, payload: unknown): number;
};
const fake = (window as unknown as { __TESSALINE_FAKE__: Fake }).__TESSALINE_FAKE__;

// ---- the scripted player ----
const FPS = 25;
// `time` is where playback is, `shown` the start of the frame on screen, `reported` the
// position the player reports.
const player = { time: 0, shown: 0, reported: 0, playing: false, duration: 60, timer: 0 as number | undefined, frames: 0, landMs: 5 };
for (const cmd of ["save_project_record", "save_media_metadata", "set_preference", "ensure_filesystem_layout", "migrate_legacy_storage_to_user", "mpv_destroy", "mpv_stop", "mpv_set_volume"]) fake.answer(cmd, null);
for (const cmd of ["load_all_project_records", "list_project_record_ids", "load_all_media_metadata"]) fake.answer(cmd, []);
fake.answer("get_canonical_audio_meta", () => Promise.reject("Canonical audio sidecar not found"));
fake.answer("mpv_init", null);
// The window: full screen as asked, with a resize event each time.
const windowState = { fullscreen: false };
fake.answer("plugin:window|is_fullscreen", () => windowState.fullscreen);
fake.answer("plugin:window|set_fullscreen", (args: { value: boolean }) => {
  windowState.fullscreen = args.value;
  setTimeout(() => fake.emit("window://resized", { width: 1100, height: 800 }), 10);
  return null;
});
fake.answer("mpv_load_file", () => {
  setTimeout(() => {
    fake.emit("mpv:file-loaded", null);
    fake.emit("mpv:duration", player.duration);
  }, 20);
  return null;
});
fake.answer("mpv_seek", (args: { time: number }) => {
  player.time = args.time;
  setTimeout(() => {
    player.shown = Math.ceil((args.time - 0.005) * FPS) / FPS;
    player.reported = player.shown;
    fake.emit("mpv:time-pos", player.reported);
    fake.emit("mpv:playback-restart", null);
    fake.emit("mpv:render-update", null);
  }, player.landMs);
  return null;
});
fake.answer("mpv_play", () => {
  player.playing = true;
  clearInterval(player.timer);
  let last = performance.now();
  player.timer = window.setInterval(() => {
    const now = performance.now();
    player.time += (now - last) / 1000;
    player.shown = Math.floor(player.time * FPS) / FPS;
    player.reported = player.shown + 1 / FPS;
    last = now;
    fake.emit("mpv:time-pos", player.reported);
    fake.emit("mpv:render-update", null);
  }, 20);
  return null;
});
fake.answer("mpv_pause", () => {
  player.playing = false;
  clearInterval(player.timer);
  return null;
});
fake.answer("mpv_get_time_pos", () => player.reported);
fake.answer("mpv_render_frame", (args: { width: number; height: number }) => {
  player.frames += 1;
  const { width, height } = args;
  const out = new Uint8Array(8 + width * height * 4);
  const view = new DataView(out.buffer);
  view.setUint32(0, width, true);
  view.setUint32(4, height, true);
  // Left half: green whose level follows the time; right half blue, with the frame's
  // number (at 25 fps) in its red.
  const g = Math.round((player.shown * 40) % 256);
  const frame = Math.round(player.shown * FPS) % 256;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = 8 + (y * width + x) * 4;
      if (x < width / 2) {
        out[i] = 0;
        out[i + 1] = g;
        out[i + 2] = 0;
      } else {
        out[i] = frame;
        out[i + 1] = 0;
        out[i + 2] = 200;
      }
      out[i + 3] = 255;
    }
  }
  return out;
});

// ---- the project ----
const editor = new EditorCore();
const video = (w: number, h: number): MediaAsset =>
  ({
    id: "media-1",
    name: "clip.mp4",
    type: "video",
    sourcePath: "/videos/clip.mp4",
    sourceStatus: "resolved",
    url: "http://127.0.0.1/asset/clip.mp4",
    width: w,
    height: h,
    duration: 60,
    file: new File([], "clip.mp4", { type: "video/mp4" }),
  }) as MediaAsset;

const cueOf = (id: string, start: number, duration: number, extra: Partial<TextElement> = {}): TextElement =>
  ({ ...subtitleCueDefaults, id, name: id, startTime: start, duration, content: id, ...extra }) as TextElement;

async function setup({
  canvas = { width: 1920, height: 1080 },
  videoSize = { width: 1920, height: 1080 },
  cues = [] as TextElement[],
  fps = 25,
  withVideo = true,
} = {}) {
  await editor.library.loadAllProjects();
  await editor.project.createNewProject({ name: "Preview" });
  const settings = editor.project.getActive().settings;
  editor.project.applySettings({ ...settings, fps, canvasSize: canvas, originalCanvasSize: canvas }, new Date());
  (editor.media as unknown as { assets: MediaAsset[] }).assets = withVideo ? [video(videoSize.width, videoSize.height)] : [];
  editor.media.notify();
  const main = { ...(createTrack({ id: "main", type: "video", name: "Main" }) as Extract<TrackRecord, { type: "video" }>), isMain: true };
  const clip: VideoElement = {
    id: "clip-1",
    name: "clip.mp4",
    type: "video",
    mediaId: "media-1",
    startTime: 0,
    duration: 60,
    trimStart: 0,
    trimEnd: 0,
    muted: false,
    transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 },
    opacity: 1,
  };
  const text = { ...(createTrack({ id: "subs", type: "text", name: "Subtitles" }) as Extract<TrackRecord, { type: "text" }>), elements: cues };
  editor.timeline.updateTracks([text, { ...main, elements: withVideo ? [clip] : [] }]);
  editor.command.clear();
}

// The editor's action handlers and its key handler, as the editor page installs them.
installEditorActionHandlers(editor);
installShortcutKeyHandler(window);

Object.assign(window, {
  __preview: {
    editor,
    player,
    windowState,
    cueOf,
    setup,
    mount() {
      createRoot(document.getElementById("root")!).render(<PreviewPanel editor={editor} />);
    },
  },
});
