// The preview panel as one script for the application's page (built from the
// front-end's sources once per run), and the set-up of a project around a video.
import { execFileSync } from "node:child_process";
import { pageScript } from "./pageBundle.mjs";

export function previewScript() {
  return pageScript("previewEntry.tsx", "TessalinePreview");
}

/** A 1280 × 720, 25 fps test pattern with a tone, `seconds` long. */
export function makeTestVideo(path, seconds = 6) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=1280x720:rate=25:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
    "-c:a", "aac", "-shortest", path,
  ]);
}

/**
 * Signs the native side in, puts the preview on the page and opens a new project
 * whose main track holds the video at `path` (with one cue when `cue` is given).
 */
export async function openPreviewProject(app, { userId, path, cue = null, seconds = 6, box = null }) {
  await app.invoke("set_current_user", { userId });
  await app.script(`${await previewScript()}\nreturn true;`);
  return app.evaluate(
    `
    const [path, cue, seconds, box] = a;
    const editor = window.__TESSALINE_EDITOR__;
    await editor.project.loadAllProjects();
    const projectId = await editor.project.createNewProject({ name: "Preview" });
    const name = path.split("/").pop();
    const asset = await editor.media.addMediaAsset({
      projectId,
      asset: { name, type: "video", sourcePath: path, sourceStatus: "resolved", width: 1280, height: 720, duration: seconds, fps: 25, audioStreamCount: 1, file: new File([], name, { type: "video/mp4" }) },
    });
    const settings = editor.project.getActive().settings;
    editor.project.applySettings({ ...settings, fps: 25, canvasSize: { width: 1280, height: 720 }, originalCanvasSize: { width: 1280, height: 720 } }, new Date());
    const tracks = editor.timeline.getTracks();
    const main = tracks.find((t) => t.isMain);
    const clip = { id: "clip-1", name, type: "video", mediaId: asset.id, startTime: 0, duration: seconds, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
    const next = tracks.map((t) => (t === main ? { ...t, elements: [clip] } : t));
    if (cue) {
      next.unshift({ id: "subs", name: "Subtitles", type: "text", hidden: false, elements: [{ ...window.__TESSALINE_CUE_DEFAULTS__, id: "cue-1", name: "cue", startTime: 0, duration: seconds, content: cue, transform: { scale: 1, position: { x: 0, y: 250 }, rotate: 0 } }] });
    }
    editor.timeline.updateTracks(next);
    window.__TESSALINE_PREVIEW__.mount(box ?? undefined);
    return projectId;
    `,
    [path, cue, seconds, box],
  );
}

/**
 * A screenshot of the window. The snapshot waits for the page's next presentation
 * update, which a still page may never make: a 1-pixel element changes on every
 * animation frame for a few seconds so that one comes.
 */
export async function screenshotWithUpdates(app) {
  await app.script(`
    let d = document.getElementById("screenshot-tick");
    if (!d) {
      d = document.createElement("div");
      d.id = "screenshot-tick";
      d.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;z-index:2000;pointer-events:none";
      document.body.appendChild(d);
    }
    let n = 0;
    const step = () => { d.style.background = n++ % 2 ? "#000" : "#010101"; if (n < 240) requestAnimationFrame(step); };
    requestAnimationFrame(step);
    return true;
  `);
  return app.screenshot();
}
