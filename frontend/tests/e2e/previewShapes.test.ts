// Videos shown otherwise than stored, in the application with the real player: a
// phone's portrait clip (stored 1280 × 720 with a display matrix's quarter turn) and
// an HDV recording (1440 × 1080 with pixels 4:3 wide, shown 1920 × 1080), each made
// with ffmpeg at test time and dropped on the projects page, and a project of the
// phone clip stored as the app kept it while sizes were the stored picture's. Their
// cards' thumbnails and their editors' previews show the picture as players show it,
// upright and unsqueezed, paused, playing and stepped a frame; the canvas has the
// picture's shape and the subtitles sit on the picture. One launch serves every case.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { freshHome, launch, saveScreenshot, signIn, startE2eEnvironment, storeProjects, type E2eEnvironment, type Home } from "./support";
import { screenshotWithUpdates } from "./preview.mjs";

let env: E2eEnvironment;
let home: Home;
let app: AppSession;
let userId: string;
const step = (what: string) => console.log(`[shapes e2e] ${new Date().toISOString()} ${what}`);

const SECONDS = 6;
const OLDER_ID = "5b0c2a9e-1f4d-4e8a-9c3b-7d6e5f4a3b21";

interface Shape {
  file: string;
  /** The picture as shown, and as stored. */
  shown: [number, number];
  stored: [number, number];
  /** ffmpeg's filters from the shown picture to the stored one, and the turn tagged afterwards. */
  store: string;
  rotate: number;
}
const PHONE: Shape = { file: "Phone portrait.mp4", shown: [720, 1280], stored: [1280, 720], store: "transpose=clock", rotate: 90 };
const HDV: Shape = { file: "HDV anamorphic.mp4", shown: [1920, 1080], stored: [1440, 1080], store: "scale=1440:1080,setsar=4/3", rotate: 0 };

/**
 * The picture every file shows: a grey field, a red mark top left, a green one top
 * right, a white arrow pointing up and a magenta square below it, the time written
 * at the bottom. Stored as the shape says.
 */
function makeVideo(path: string, s: Shape) {
  const box = (x: string, y: string, w: string, h: string, c: string) => `drawbox=x=${x}:y=${y}:w=${w}:h=${h}:c=${c}:t=fill`;
  const head = [0, 1, 2, 3].map((i) => box(`iw*${0.45 - 0.05 * i}`, `ih*${0.15 + 0.05 * i}`, `iw*${0.1 + 0.1 * i}`, "ih*0.05", "white"));
  const design = [
    box("iw*0.45", "ih*0.35", "iw*0.1", "ih*0.3", "white"), ...head,
    box("0", "0", "iw*0.15", "ih*0.15", "red"), box("iw*0.85", "0", "iw*0.15", "ih*0.15", "lime"),
    box("(iw-min(iw\\,ih)*0.2)/2", "ih*0.7", "min(iw\\,ih)*0.2", "min(iw\\,ih)*0.2", "magenta"),
    "drawtext=text='%{pts\\:hms}':x=w*0.05:y=h*0.92:fontsize=h/24:fontcolor=yellow",
  ].join(",");
  const coded = `${path}.coded.mp4`;
  execFileSync("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `color=c=0x404040:size=${s.shown[0]}x${s.shown[1]}:rate=25:duration=${SECONDS},${design},${s.store},format=yuv420p`,
    "-f", "lavfi", "-i", `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`,
    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-shortest", coded,
  ]);
  // Tagged afterwards, as a phone's clip is stored (an encode would drop the tag).
  execFileSync("ffmpeg", ["-v", "error", "-y", "-i", coded, "-c", "copy", "-metadata:s:v:0", `rotate=${s.rotate}`, path]);
  execFileSync("rm", ["-f", coded]);
}

/** What a picture in the page shows: its size, whether its marks are where they belong, and its magenta square's shape. */
interface Look {
  width: number;
  height: number;
  upright: boolean;
  square: number;
}

/**
 * Looks at a picture of the page (`what`: "canvas" for the preview, or a card's
 * thumbnail by project id) over the part of it that the picture covers.
 */
const LOOK = `
  const [what] = arguments;
  const src = what === "canvas"
    ? document.querySelector('[data-testid="preview-canvas"]')
    : document.querySelector('[data-project-id="' + what + '"] img[alt="Project thumbnail"]');
  if (!src) return null;
  const w = src.naturalWidth ?? src.width, h = src.naturalHeight ?? src.height;
  if (!(w > 0 && h > 0)) return null;
  let data;
  if (what === "canvas") data = src.getContext("2d").getImageData(0, 0, w, h).data;
  else {
    const c = document.createElement("canvas");
    c.width = w; c.height = h;
    const ctx = c.getContext("2d");
    ctx.drawImage(src, 0, 0);
    data = ctx.getImageData(0, 0, w, h).data;
  }
  const at = (fx, fy) => { const i = (Math.floor(fy * (h - 1)) * w + Math.floor(fx * (w - 1))) * 4; return [data[i], data[i + 1], data[i + 2]]; };
  const red = ([r, g, b]) => r > 150 && g < 100 && b < 100;
  const green = ([r, g, b]) => g > 150 && r < 100 && b < 100;
  const white = ([r, g, b]) => r > 190 && g > 190 && b > 190;
  const magenta = ([r, g, b]) => r > 150 && b > 150 && g < 100;
  const cy = 0.7 + (0.1 * Math.min(w, h)) / h;
  const upright = red(at(0.05, 0.05)) && green(at(0.95, 0.05)) && white(at(0.5, 0.2)) && white(at(0.5, 0.5)) && !white(at(0.3, 0.5)) && magenta(at(0.5, cy));
  let across = 0, down = 0;
  for (let x = 0; x < w; x++) if (magenta(at(x / (w - 1), cy))) across++;
  for (let y = 0; y < h; y++) if (magenta(at(0.5, y / (h - 1)))) down++;
  return { width: w, height: h, upright, square: down > 0 ? across / down : 0 };
`;

const look = (what: string) => app.script(LOOK, [what]) as Promise<Look | null>;

async function upright(what: string, timeoutMs = 20_000): Promise<Look> {
  return app.waitFor(async () => {
    const l = await look(what);
    return l && l.upright ? l : null;
  }, { timeoutMs, what: `an upright picture in ${what}` }) as Promise<Look>;
}

function xdotool(...args: string[]) {
  return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display }, timeout: 5000 }).toString().trim();
}

const timeCode = () => app.script(
  `return (document.querySelector('[data-testid="current-time"]') || document.querySelector('[title="Click to edit time"]'))?.textContent ?? null;`,
) as Promise<string | null>;

const projectIdNamed = (name: string) => app.script(
  `return [...document.querySelectorAll("[data-testid=project-item]")].find((e) => e.querySelector("[title]")?.getAttribute("title") === arguments[0])?.dataset.projectId ?? null;`,
  [name],
) as Promise<string | null>;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  for (const s of [PHONE, HDV]) makeVideo(join(home.root, s.file), s);
  app = await launch(env, home);
  userId = await signIn(app, env);

  // The phone clip's project as the app stored it while a video's size was its stored
  // picture's: a landscape canvas, the media record without the turn, a cue placed for
  // that canvas.
  const at = "2026-11-01T10:00:00.000Z";
  const path = join(home.root, PHONE.file);
  const size = Number(execFileSync("stat", ["-c", "%s", path]).toString());
  const mtime = Math.floor(Number(execFileSync("stat", ["-c", "%.3Y", path]).toString()) * 1000);
  const cue = {
    id: "older-c1", name: "Subtitle", type: "text", startTime: 0, duration: SECONDS, trimStart: 0, trimEnd: 0, content: "Stored before the turn was known",
    fontSize: 65, fontFamily: "Arial", color: "#ffffff", backgroundColor: "transparent", strokeColor: "#000000", strokeWidth: 3, maxWidth: 90,
    textAlign: "center", fontWeight: "bold", fontStyle: "normal", textDecoration: "none",
    transform: { scale: 1, position: { x: 0, y: 252 }, rotate: 0 }, opacity: 1,
  };
  const clip = { id: "older-clip", name: PHONE.file, type: "video", mediaId: "older-media", startTime: 0, duration: SECONDS, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
  await storeProjects(app, userId, [{
    record: {
      metadata: { id: OLDER_ID, name: "Phone clip from before", duration: SECONDS, createdAt: at, updatedAt: at, folderId: null },
      tracks: [
        { id: "older-subs", name: "Subtitles", type: "text", hidden: false, elements: [cue] },
        { id: "older-main", name: "Main Track", type: "video", isMain: true, muted: false, hidden: false, elements: [clip] },
      ],
      bookmarks: [],
      settings: { fps: 25, canvasSize: { width: 1280, height: 720 }, originalCanvasSize: { width: 1280, height: 720 }, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "" },
      version: 6,
      clauseGroups: {},
    },
    media: [{ id: "older-media", name: PHONE.file, type: "video", sourcePath: path, sourceStatus: "resolved", size, lastModified: mtime, width: 1280, height: 720, duration: SECONDS, fps: 25, audioStreamCount: 1, waveformStatus: "pending" }],
  }], {});
  await app.reload();
  await app.waitFor(async () => (await app.path()) === "/projects", { what: "the projects page" });
}, 300_000);

afterAll(async () => {
  await app?.close();
  await home?.remove().catch(() => {});
  await env?.close();
});

describe("a phone's portrait clip and an anamorphic recording", () => {
  const created: Record<string, string> = {};

  test("dropped on the projects page: their cards' thumbnails are upright and unsqueezed", async () => {
    await app.click(await app.findByText("New project"));
    await app.waitFor(async () => ((await app.bodyText()) as string).includes("Create new project"), { what: "the create dialog" });
    const paths = [PHONE, HDV].map((s) => join(home.root, s.file));
    await app.invoke("plugin:test|drop", { phase: "enter", paths, x: 400, y: 300 });
    await app.invoke("plugin:test|drop", { phase: "drop", paths, x: 400, y: 300 });
    await app.click(await app.findByText("Create projects"));
    for (const s of [PHONE, HDV]) {
      const name = s.file.replace(/\.mp4$/, "");
      created[s.file] = (await app.waitFor(() => projectIdNamed(name), { timeoutMs: 20_000, what: `the project of ${name}` })) as string;
    }
    // Transcribed (the stand-in's scripted words), and a thumbnail each.
    await app.waitFor(() => app.script(`return document.querySelectorAll("[data-testid=project-badge]").length === 0;`), { timeoutMs: 120_000, what: "the transcripts" });
    const phone = await upright(created[PHONE.file]!, 30_000);
    const hdv = await upright(created[HDV.file]!, 30_000);
    saveScreenshot("shapes-projects.png", await screenshotWithUpdates(app));
    expect([phone.width, phone.height]).toEqual(PHONE.shown);
    expect([hdv.width, hdv.height]).toEqual(HDV.shown);
    for (const l of [phone, hdv]) expect(l.square).toBeCloseTo(1, 0.8);

    // The probe's record of each: the shown size, the turn and the stored size.
    const stored = (await app.invoke("load_all_media_metadata", { projectId: created[PHONE.file] })) as Record<string, unknown>[];
    expect(stored[0]).toMatchObject({ width: 720, height: 1280, rotation: 90, codedWidth: 1280, codedHeight: 720 });
  }, 240_000);

  const cases = [
    { name: "the phone's portrait clip", id: () => created[PHONE.file]!, shown: PHONE.shown, shot: "phone" },
    { name: "the anamorphic recording", id: () => created[HDV.file]!, shown: HDV.shown, shot: "hdv" },
    { name: "the phone clip's project stored before", id: () => OLDER_ID, shown: PHONE.shown, shot: "older" },
  ];
  test.each(cases)("$name opens, plays, pauses and steps upright on a canvas of its shape", async (c) => {
    const id = c.id();
    expect(id).toBeTruthy();
    step(`open ${c.name}`);
    await app.clickWhenReady(`a[href="/editor/${id}"]`);
    await app.waitFor(async () => (await app.path()) === `/editor/${id}`, { what: "the editor" });
    const paused = await upright("canvas", 30_000);
    // The canvas has the picture's shape, and its bitmap shows the picture whole.
    const box = (await app.script(`const r = document.querySelector('[data-testid="preview-canvas"]').getBoundingClientRect(); return { w: r.width, h: r.height };`)) as { w: number; h: number };
    expect(box.w / box.h).toBeCloseTo(c.shown[0] / c.shown[1], 1);
    expect(paused.width / paused.height).toBeCloseTo(c.shown[0] / c.shown[1], 1);
    expect(paused.square).toBeCloseTo(1, 0.8);
    saveScreenshot(`shapes-editor-${c.shot}-paused.png`, await screenshotWithUpdates(app));

    step("play");
    const before = await timeCode();
    await app.clickWhenReady('[title="Play"]');
    const codes = new Set<string>();
    for (let i = 0; i < 4; i++) {
      await new Promise((r) => setTimeout(r, 400));
      expect((await upright("canvas")).upright).toBe(true);
      codes.add((await timeCode()) ?? "");
    }
    saveScreenshot(`shapes-editor-${c.shot}-playing.png`, await screenshotWithUpdates(app));
    await app.clickWhenReady('[title="Pause"]');
    expect(codes.size).toBeGreaterThan(1);
    expect([...codes]).not.toContain(before);
    // The subtitles sit on the picture (the scripted words begin half a second in).
    const cueBox = (await app.waitFor(() => app.script(
      `const n = document.querySelector('[data-testid="subtitle-overlay"] [data-cue-id]');
       const c = document.querySelector('[data-testid="preview-canvas"]').getBoundingClientRect();
       if (!n) return null;
       const r = n.getBoundingClientRect();
       return { inside: r.top >= c.top && r.bottom <= c.bottom && r.left >= c.left - 1 && r.right <= c.right + 1, below: (r.top + r.bottom) / 2 > (c.top + c.bottom) / 2 };`,
    ), { timeoutMs: 20_000, what: "a cue on the preview" })) as { inside: boolean; below: boolean };
    expect(cueBox).toEqual({ inside: true, below: true });

    step("step");
    const window = xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean).at(-1)!;
    xdotool("windowfocus", "--sync", window);
    await app.script("document.activeElement?.blur(); return 1;");
    for (const k of ["Right", "Right", "Left"]) {
      const was = await timeCode();
      xdotool("key", "--clearmodifiers", k);
      await app.waitFor(async () => (await timeCode()) !== was, { what: `a frame step (${k})` });
      await upright("canvas");
    }

    step("leave");
    await app.clickWhenReady('[title="Exit project"]');
    await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 20_000, what: "the projects page" });
  }, 180_000);

  test("the stored project's card is upright after it was opened, and the app is still there", async () => {
    const older = await upright(OLDER_ID, 30_000);
    expect([older.width, older.height]).toEqual(PHONE.shown);
    const record = (await app.invoke("load_project_record", { projectId: OLDER_ID })) as { settings: { canvasSize: unknown }; tracks: { id: string; elements: { transform: { position: unknown } }[] }[] };
    expect(record.settings.canvasSize).toEqual({ width: 720, height: 1280 });
    expect(record.tracks.find((t) => t.id === "older-subs")!.elements[0]!.transform.position).toEqual({ x: 0, y: 448 });
    saveScreenshot("shapes-projects-after.png", await screenshotWithUpdates(app));
  });
});
