// The editor's default keys in the application, typed through the X server: every
// default binding reaches its action (GTK keeps none of them), Ctrl+Z and
// Ctrl+Shift+Z included; and a look at the timeline with a video, its waveform and cues.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, saveScreenshot, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";
import { makeTestVideo } from "./preview.mjs";
import { timelineScript } from "./timelineBundle.mjs";

let env: E2eEnvironment;
let home: Home;
let video: string;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  video = join(home.root, "pattern.mp4");
  makeTestVideo(video, 20);
});
afterAll(async () => {
  await home?.remove();
  await env?.close();
});

const xdotool = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display }, timeout: 5000 }).toString().trim();

let script: Promise<string>;
beforeAll(() => {
  script = timelineScript();
});

test("the default keys reach their actions through the X server", { timeout: 180_000 }, async () => {
  const code = await script;
  const app = await launch(env, home);
  try {
    await app.invoke("set_current_user", { userId: "e2e-timeline" });
    await app.script(`${code}\nreturn true;`);
    if (process.env.TL_DEBUG) console.log("script in");
    await app.evaluate(
      `
      const [path] = a;
      const editor = window.__TESSALINE_EDITOR__;
      await editor.library.loadAllProjects();
      const projectId = await editor.project.createNewProject({ name: "Keys" });
      const name = path.split("/").pop();
      const asset = await editor.media.addMediaAsset({
        projectId,
        asset: { name, type: "video", sourcePath: path, sourceStatus: "resolved", width: 1280, height: 720, duration: 20, fps: 25, audioStreamCount: 1, file: new File([], name, { type: "video/mp4" }) },
      });
      const settings = editor.project.getActive().settings;
      editor.project.applySettings({ ...settings, fps: 25 }, new Date());
      const tracks = editor.timeline.getTracks();
      const main = tracks.find((t) => t.isMain);
      const clip = { id: "clip-1", name, type: "video", mediaId: asset.id, startTime: 0, duration: 20, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
      const cues = Array.from({ length: 6 }, (_, i) => ({ ...window.__TESSALINE_CUE_DEFAULTS__, id: "cue-" + i, name: "cue", startTime: 0.5 + i * 3, duration: 2.5, content: "Line " + (i + 1) }));
      editor.timeline.updateTracks([{ id: "subs", name: "Subtitles", type: "text", hidden: false, elements: cues }, ...tracks.map((t) => (t === main ? { ...t, elements: [clip] } : t))]);
      editor.command.clear();
      window.__TESSALINE_TIMELINE__.mount();
      document.activeElement?.blur?.();
      `,
      [video],
    );
    await app.find('[data-element-id="clip-1"]');
    if (process.env.TL_DEBUG) console.log("mounted");
    // The application's window takes the keyboard.
    const windows = xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean);
    if (process.env.TL_DEBUG) console.log("windows", windows, windows.map((w) => xdotool("getwindowname", w)));
    xdotool("windowfocus", windows[windows.length - 1]!);

    const state = () =>
      app.evaluate(`
        const e = window.__TESSALINE_EDITOR__;
        return { time: Math.round(e.playback.getCurrentTime() * 1000) / 1000, playing: e.playback.getIsPlaying(), muted: e.playback.isMuted(),
          snapping: window.__TESSALINE_TIMELINE__.snapping.getState().snappingEnabled, mode: window.__TESSALINE_TIMELINE__.displayMode.getState().mode,
          bookmarks: e.timeline.getBookmarks().length, cue0: e.timeline.getTracks()[0].elements[0].startTime };
      `) as Promise<{ time: number; playing: boolean; muted: boolean; snapping: boolean; mode: string; bookmarks: number; cue0: number }>;
    const press = async (keys: string) => {
      if (process.env.TL_DEBUG) console.log("press", keys);
      xdotool("key", "--clearmodifiers", keys);
      await new Promise((r) => setTimeout(r, 150));
      return state();
    };
    const seek = (t: number) => app.evaluate(`window.__TESSALINE_EDITOR__.playback.seek({ time: ${t} });`);

    await seek(10);
    expect((await press("l")).time).toBe(11);
    expect((await press("j")).time).toBe(10);
    expect((await press("Right")).time).toBe(10.04);
    expect((await press("Left")).time).toBe(10);
    expect((await press("shift+Right")).time).toBe(15);
    expect((await press("shift+Left")).time).toBe(10);
    expect((await press("End")).time).toBe(20);
    expect((await press("Home")).time).toBe(0);
    await seek(4);
    expect((await press("Return")).time).toBe(0);
    const before = await state();
    expect((await press("m")).muted).toBe(!before.muted);
    expect((await press("n")).snapping).toBe(!before.snapping);
    expect((await press("c")).mode).not.toBe(before.mode);
    expect((await press("space")).playing).toBe(true);
    expect((await press("k")).playing).toBe(false);

    // An edit, then Ctrl+Z and Ctrl+Shift+Z.
    await app.evaluate(`window.__TESSALINE_EDITOR__.timeline.updateElementStartTime({ elements: [{ trackId: "subs", elementId: "cue-0" }], startTime: 1.5 });`);
    expect((await state()).cue0).toBe(1.5);
    expect((await press("ctrl+z")).cue0).toBe(0.5);
    expect((await press("ctrl+shift+z")).cue0).toBe(1.5);

    await app.evaluate("window.__TESSALINE_EDITOR__.playback.seek({ time: 0 });");
    saveScreenshot("timeline-app.png", await app.screenshot());
  } finally {
    await app.close();
  }
});
