// The preview panel as one script for the application's page (built from the
// front-end's sources once per run), and the set-up of a project around a video.
import { execFileSync } from "node:child_process";
import { pageScript } from "./pageBundle.mjs";

export function previewScript() {
  return pageScript("previewEntry.tsx", "TessalinePreview");
}

/** A 1280 × 720 test pattern with a tone, `seconds` long, at `fps` frames a second. */
export function makeTestVideo(path, seconds = 6, fps = 25) {
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=1280x720:rate=${fps}:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", String(fps),
    "-c:a", "aac", "-shortest", path,
  ]);
}

/** Bits of the frame number burnt into `makeFrameNumberedVideo`'s frames. */
export const FRAME_NUMBER_BITS = 12;

/**
 * A 1280 × 720, 25 fps video with a tone whose every frame carries its own number:
 * the top band holds the number's bits as 12 black or white columns (the lowest bit
 * at the left), the band below the same bits inverted (so that a blend of two frames
 * or a blank canvas reads as no number at all), and the number is written under them
 * for a person looking at a screenshot. `encoder` and `muxer` are ffmpeg's options
 * for the video's coding (key frames every 2 s unless told) and its container;
 * `audioSeconds` makes the tone end that long after the start instead of with the picture.
 */
export function makeFrameNumberedVideo(path, seconds, { encoder = ["-g", "50"], muxer = [], audioSeconds = null } = {}) {
  const bit = "mod(floor(N/pow(2,floor(X/8))),2)";
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `color=c=black:size=96x54:rate=25:duration=${seconds},format=gray,` +
      `geq=lum='if(lt(Y,20),255*${bit},if(lt(Y,40),255*(1-${bit}),96))'`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${audioSeconds ?? seconds}`,
    "-vf", "scale=1280:720:flags=neighbor,drawtext=text='frame %{frame_num}':x=(w-tw)/2:y=h-th-40:fontsize=72:fontcolor=white,format=yuv420p",
    "-c:v", "libx264", "-preset", "ultrafast", ...encoder,
    "-c:a", "aac", ...(audioSeconds === null ? ["-shortest"] : []), ...muxer, path,
  ]);
}

/**
 * A page script that answers what the preview shows right now: the frame number
 * read from the canvas (null when the bands do not agree), the time code shown in
 * the toolbar and the texts of the cues drawn over the picture, read in the same
 * task so that none moves in between.
 */
export const READ_PICTURE_AND_TIME_CODE = `
  const c = document.querySelector('[data-testid="preview-canvas"]');
  const code = (document.querySelector('[data-testid="current-time"]') || document.querySelector('[title="Click to edit time"]'))?.textContent ?? null;
  const overlay = document.querySelector('[data-testid="subtitle-overlay"]');
  const cues = overlay ? [...overlay.children].map((n) => n.textContent).filter((t) => t) : [];
  let picture = null;
  if (c && c.width > 0 && c.height > 0) {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const lum = (fx, fy) => {
      const i = (Math.floor(fy * c.height) * c.width + Math.floor(fx * c.width)) * 4;
      return (d[i] + d[i + 1] + d[i + 2]) / 3;
    };
    let n = 0;
    let agree = true;
    for (let b = 0; b < ${FRAME_NUMBER_BITS}; b++) {
      const x = (b + 0.5) / ${FRAME_NUMBER_BITS};
      const top = lum(x, 10 / 54) > 128;
      const below = lum(x, 30 / 54) > 128;
      if (top === below) agree = false;
      if (top) n += 2 ** b;
    }
    picture = agree ? n : null;
  }
  return { picture, code, cues };
`;

/** The frame index of an "HH:MM:SS:FF" time code at `fps`, or null for anything else. */
export function frameOfTimeCode(code, fps) {
  const m = code?.match(/^(\d+):(\d\d):(\d\d):(\d\d)$/);
  if (!m) return null;
  const [h, min, s, ff] = m.slice(1).map(Number);
  return ((h * 60 + min) * 60 + s) * fps + ff;
}

/**
 * The reading once the picture shows the frame of the time code and both (and the
 * cues drawn) still do a moment later, or the last reading when that does not happen
 * within `settleMs`, with every picture read on the way.
 */
export async function settlePicture(app, fps, { settleMs = 20_000 } = {}) {
  const deadline = Date.now() + settleMs;
  const pictures = new Set();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const next = async () => {
    const r = await readPictureAndTimeCode(app);
    if (r.picture !== null) pictures.add(r.picture);
    return r;
  };
  const same = (a, b) => a.picture === b.picture && a.code === b.code && a.cues.join("\n") === b.cues.join("\n");
  let last = await next();
  for (;;) {
    if (last.picture !== null && last.picture === frameOfTimeCode(last.code, fps)) {
      await sleep(1000);
      const again = await next();
      if (same(again, last)) return { ...again, pictures };
      last = again;
      continue;
    }
    if (Date.now() > deadline) return { ...last, pictures };
    await sleep(50);
    last = await next();
  }
}

/** xdotool on the X display `display`; answers what it prints. */
export function xdotoolOn(display) {
  return (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, timeout: 5000 }).toString().trim();
}

/**
 * Gives the application's window the focus and answers where the page's (0, 0) lies
 * on the X screen: the pointer moved to a known point is reported back by the page.
 */
export async function pageOrigin(app, xdotool) {
  const window = xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean).at(-1);
  xdotool("windowfocus", "--sync", window);
  const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", window).split("\n").map((l) => l.split("=")));
  await app.script(`window.__pointer = null; addEventListener("mousemove", (e) => (window.__pointer = { x: e.clientX, y: e.clientY }), true); return 1;`);
  xdotool("mousemove", "--sync", String(Number(g.X) + 300), String(Number(g.Y) + 300));
  xdotool("mousemove", "--sync", String(Number(g.X) + 301), String(Number(g.Y) + 301));
  const seen = await app.waitFor(() => app.script("return window.__pointer;"), { what: "the pointer in the page" });
  return { x: Number(g.X) + 301 - seen.x, y: Number(g.Y) + 301 - seen.y };
}

/**
 * What the preview shows now ({picture, code, cues}, as READ_PICTURE_AND_TIME_CODE answers).
 * The driver now and then fails to hand a result back ("Could not parse script
 * result") while the page goes on: that read is made again; a page that really went
 * away fails every time.
 */
export async function readPictureAndTimeCode(app) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await app.script(READ_PICTURE_AND_TIME_CODE);
    } catch (e) {
      if (attempt >= 3 || !String(e?.message).includes("Could not parse script result")) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

/**
 * Signs the native side in, puts the preview on the page and opens a new project
 * whose main track holds the video at `path` (with one cue when `cue` is given), the
 * project at the video's frame rate `fps`.
 *
 * `cues` ({startTime, duration, content, translation?}) makes a subtitle track of
 * them instead, with a translation track paired with it as a finished job leaves
 * them; `cueList` shows the cue list beside the preview; `canonicalAudio` prepares
 * the media item's canonical audio first, as the job pipeline does, so the player
 * places the cues by its start.
 */
export async function openPreviewProject(app, { userId, path, cue = null, seconds = 6, box = null, fps = 25, cues = null, cueList = false, canonicalAudio = false }) {
  await app.invoke("set_current_user", { userId });
  await app.script(`${await previewScript()}\nreturn true;`);
  return app.evaluate(
    `
    const [path, cue, seconds, box, fps, cues, cueList, canonicalAudio] = a;
    const editor = window.__TESSALINE_EDITOR__;
    await editor.library.loadAllProjects();
    const projectId = await editor.project.createNewProject({ name: "Preview" });
    const name = path.split("/").pop();
    const asset = await editor.media.addMediaAsset({
      projectId,
      asset: { name, type: "video", sourcePath: path, sourceStatus: "resolved", width: 1280, height: 720, duration: seconds, fps, audioStreamCount: 1, file: new File([], name, { type: "video/mp4" }) },
    });
    const settings = editor.project.getActive().settings;
    editor.project.applySettings({ ...settings, fps, canvasSize: { width: 1280, height: 720 }, originalCanvasSize: { width: 1280, height: 720 } }, new Date());
    const tracks = editor.timeline.getTracks();
    const main = tracks.find((t) => t.isMain);
    const clip = { id: "clip-1", name, type: "video", mediaId: asset.id, startTime: 0, duration: seconds, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
    const next = tracks.map((t) => (t === main ? { ...t, elements: [clip] } : t));
    if (cue) {
      next.unshift({ id: "subs", name: "Subtitles", type: "text", hidden: false, elements: [{ ...window.__TESSALINE_CUE_DEFAULTS__, id: "cue-1", name: "cue", startTime: 0, duration: seconds, content: cue, transform: { scale: 1, position: { x: 0, y: 250 }, rotate: 0 } }] });
    }
    if (cues) {
      const element = (id, c, content, y, name) => ({ ...window.__TESSALINE_CUE_DEFAULTS__, id, name, startTime: c.startTime, duration: c.duration, content, transform: { scale: 1, position: { x: 0, y }, rotate: 0 } });
      next.unshift(
        { id: "subs-fr", name: "Translation", type: "text", hidden: false, elements: cues.filter((c) => c.translation).map((c, i) => element("tr-" + (i + 1), c, c.translation, 300, "Translation")) },
        { id: "subs", name: "Subtitles", type: "text", hidden: false, elements: cues.map((c, i) => element("cue-" + (i + 1), c, c.content, 200, "Subtitle")) },
      );
      const jobs = window.__TESSALINE_PREVIEW__.jobs;
      jobs.setState({ subtitleTrackMap: { ...jobs.getState().subtitleTrackMap, ["job-" + projectId]: { trackId: "subs", jobId: "job-" + projectId, mediaId: asset.id, projectId, mediaFingerprint: "", sourceLanguage: "en", translationTrackId: "subs-fr", translationLanguage: "fr" } } });
    }
    editor.timeline.updateTracks(next);
    if (canonicalAudio) await window.__TESSALINE__.invoke("preprocess_subtitle_audio", { projectId, mediaId: asset.id, filePath: path });
    window.__TESSALINE_PREVIEW__.mount({ ...(box ?? {}), cueList });
    return projectId;
    `,
    [path, cue, seconds, box, fps, cues, cueList, canonicalAudio],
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
