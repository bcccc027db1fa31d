// The editor page in the application's test build, driven through its own screens:
// a project with a bilingual transcript and a tiny ffmpeg video opened from the
// projects page; export through the save dialog (answered by the test build) read
// back by ffprobe and webvtt-parser; edits in the cue list; relinking a moved file
// of another size; and the window's close guard with a failing and a running save.
// One launch serves every case; the close cases come last, as the app ends there.
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { WebVTTParser } from "webvtt-parser";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { freshHome, launch, OUTPUT_DIR, outputFile, signIn, startE2eEnvironment, storeProjects, type ChooserShown, type E2eEnvironment, type Home } from "./support";
import { listedCues } from "./cueList.mjs";

let env: E2eEnvironment;
let home: Home;
let app: AppSession;
let media: string;
let recordsDir: string;
const step = (what: string) => console.log(`[editor e2e] ${new Date().toISOString()} ${what}`);

const SOURDOUGH = "0b9d6f4e-0d7a-4c59-9a51-6f1d2a7c3e01";
const MOVED = "0b9d6f4e-0d7a-4c59-9a51-6f1d2a7c3e02";
const VIDEO_ID = "media-sourdough";
const MOVED_ID = "media-moved";

// [start, duration, source, translation, clause group]
const TRANSCRIPT: [number, number, string, string, string][] = [
  [0.5, 2.4, "Welcome back to the channel,", "Bon retour sur la chaîne,", "g0"],
  [3, 2.4, "today we are looking at sourdough bread.", "aujourd'hui, nous parlons du pain au levain.", "g0"],
  [5.5, 2.4, "It takes about three days from start to finish;", "Il faut environ trois jours du début à la fin ;", "g1"],
  [8, 2.4, "most of that is just waiting.", "la plupart du temps, on attend.", "g1"],
  [10.5, 2.4, "Mix the flour & water, then rest an hour.", "Mélangez la farine & l'eau, puis une heure de repos.", "g2"],
  [13, 2.4, "You want it bubbly and doubled in size.", "Il doit être bien bullé et avoir doublé de volume.", "g3"],
  [15.5, 2.4, "", "", "g3"],
  [18, 4, "Bake it, lid on, for twenty minutes.", "Faites-le cuire couvert vingt minutes.", "g4"],
];

function ffmpeg(args: string[]) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

const cue = (id: string, start: number, duration: number, content: string, group: string, y: number, name = "Subtitle") => ({
  id, name, type: "text", startTime: start, duration, trimStart: 0, trimEnd: 0, content,
  fontSize: 65, fontFamily: "Arial", color: "#ffffff", backgroundColor: "transparent", strokeColor: "#000000", strokeWidth: 3, maxWidth: 90,
  textAlign: "center", fontWeight: "bold", fontStyle: "normal", textDecoration: "none",
  transform: { scale: 1, position: { x: 0, y }, rotate: 0 }, opacity: 1, clauseGroupId: group,
});

function projectRecord(id: string, name: string, mediaId: string, fileName: string, duration: number, lines: typeof TRANSCRIPT, translated: boolean, cueIds = "s") {
  const at = "2026-12-01T10:00:00.000Z";
  const groups = [...new Set(lines.map((l) => l[4]))].map((g, i) => {
    const own = lines.filter((l) => l[4] === g);
    return { id: g, mediaId, envelope: { start: own[0]![0], end: own.at(-1)![0] + own.at(-1)![1] }, sentenceIndex: i, revision: 1 };
  });
  const clip = { id: `${mediaId}-clip`, name: fileName, type: "video", mediaId, startTime: 0, duration, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
  return {
    metadata: { id, name, duration, createdAt: at, updatedAt: at, folderId: null },
    tracks: [
      ...(translated ? [{ id: `${id}-fr`, name: "Translation", type: "text", hidden: false, elements: lines.map((l, i) => cue(`t${i}`, l[0], l[1], l[3], l[4], 454, "Translation")) }] : []),
      { id: `${id}-subs`, name: "Subtitles", type: "text", hidden: false, elements: lines.map((l, i) => cue(`${cueIds}${i}`, l[0], l[1], l[2], l[4], 378)) },
      { id: `${id}-main`, name: "Main Track", type: "video", isMain: true, muted: false, hidden: false, elements: [clip] },
    ],
    bookmarks: [],
    settings: { fps: 25, canvasSize: { width: 1920, height: 1080 }, originalCanvasSize: { width: 640, height: 360 }, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: translated ? "fr" : "" },
    version: 6,
    clauseGroups: { [mediaId]: groups },
  };
}

function mediaRecord(id: string, name: string, path: string, size: number, lastModified: number, duration: number) {
  return { id, name, type: "video", sourcePath: path, sourceStatus: "resolved", size, lastModified, width: 640, height: 360, duration, fps: 25, audioStreamCount: 1, waveformStatus: "pending" };
}

/** The folder named `name` below `dir`. */
async function findFolder(dir: string, name: string): Promise<string | null> {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const p = join(dir, entry.name);
    if (entry.name === name) return p;
    const found = await findFolder(p, name);
    if (found) return found;
  }
  return null;
}

const text = (t: string, timeoutMs = 10_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

/**
 * The first element matching `css` once it is shown and enabled (a re-render may replace
 * it). Shown: in the window with a size, visible, not faded out, and the topmost element
 * at its centre. WebKitWebDriver's own displayedness is not used: it takes an element
 * with `overflow: hidden` whose children are all text as hidden by its overflow, and the
 * cue fields, which grow with their text and so hide their overflow, hold their text so.
 */
async function ready(css: string, timeoutMs = 10_000): Promise<string> {
  return app.waitFor(
    async () => {
      const found = await app.script(
        `const e = [...document.querySelectorAll(arguments[0])].find((e) => !e.closest("#boot-sign-in"));
         if (!e) return null;
         e.scrollIntoView({ block: "nearest" });
         const r = e.getBoundingClientRect();
         if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility !== "visible") return null;
         for (let a = e; a; a = a.parentElement) if (Number(getComputedStyle(a).opacity) === 0) return null;
         const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return top && (top === e || e.contains(top)) ? e : null;`,
        [css],
      );
      if (!found) return null;
      const el = Object.values(found as object)[0] as string;
      return (await app.cmd("GET", `/element/${el}/enabled`)) ? el : null;
    },
    { timeoutMs, what: `${css} shown and enabled` },
  ) as Promise<string>;
}

/** Moves the pointer to the element over 250 ms, then clicks it. */
async function glideClick(el: string) {
  await app.cmd("POST", "/actions", {
    actions: [{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": el }, x: 0, y: 0, duration: 250 },
        { type: "pointerDown", button: 0 },
        { type: "pointerUp", button: 0 },
      ],
    }],
  });
  await app.cmd("DELETE", "/actions");
}

const decodeEntities = (t: string) => t.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");

/** Keys pressed on the focused element, where the caret is. */
async function press(...keys: string[]) {
  const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}
const END = "\uE010";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";

/** Starts editing a cue's text: its field, focused. */
async function editCue(cueId: string): Promise<string> {
  await app.clickWhenReady(`[data-cue-id="${cueId}"] [role=textbox][aria-label='Cue text']`);
  const field = await ready(`[data-cue-id="${cueId}"] textarea[aria-label='Cue text']`);
  // The keys pressed next go where the focus is.
  await app.waitFor(() => app.script("return document.activeElement === arguments[0];", [{ "element-6066-11e4-a52e-4f735466cecf": field }]), {
    what: `the field of ${cueId} focused`,
  });
  return field;
}

/** Types `typed` at the end of a cue's text and leaves the field. */
async function appendToCue(cueId: string, typed: string) {
  await editCue(cueId);
  await press(END, ...typed);
  await press(ESCAPE);
}

const shownCue = (cueId: string) =>
  app.script(`return document.querySelector('[data-cue-id="' + arguments[0] + '"] [aria-label="Cue text"]')?.innerText ?? null;`, [cueId]) as Promise<string | null>;
const waitShown = (cueId: string, expected: string) =>
  app.waitFor(async () => (await shownCue(cueId)) === expected, { what: `cue ${cueId} to read ${JSON.stringify(expected)}` });

const listed = () => listedCues(app) as Promise<string[][]>;

const storedRecord = (projectId: string) => JSON.parse(readFileSync(join(recordsDir, `${projectId}.json`), "utf8"));
const storedCues = (projectId: string, trackName: string) =>
  (storedRecord(projectId).tracks as { name: string; elements: { content: string; startTime: number; duration: number }[] }[])
    .find((t) => t.name === trackName)!.elements.map((e) => [e.content, e.startTime, e.duration]);

/**
 * The window as the X server shows it, once two grabs in a row agree. The screen is
 * brought up to date by a size change and pointer moves over the page (without them
 * WebKit may leave an older frame there), and cut to the window, as WebKit composites
 * on the screen rather than in the window's own pixmap.
 */
async function grabScreen(name: string) {
  const file = join(OUTPUT_DIR, name);
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const x = { env: { ...process.env, DISPLAY: env.display } };
  const window = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "."], x).toString().trim().split("\n").at(-1)!;
  const g = Object.fromEntries(
    execFileSync("xdotool", ["getwindowgeometry", "--shell", window], x).toString().trim().split("\n").map((l) => l.split("=")),
  ) as Record<string, string>;
  // A size change makes the window draw itself anew from the page's current state.
  execFileSync("xdotool", ["windowsize", "--sync", window, String(Number(g.WIDTH) - 2), g.HEIGHT!], x);
  execFileSync("xdotool", ["windowsize", "--sync", window, g.WIDTH!, g.HEIGHT!], x);
  const grab = async (i: number) => {
    await app.cmd("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", origin: "viewport", x: 600 + (i % 2), y: 10, duration: 100 }] }],
    });
    await app.cmd("DELETE", "/actions");
    await new Promise((r) => setTimeout(r, 300));
    return execFileSync("import", ["-display", env.display, "-window", "root", "-crop", `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, "+repage", "png:-"], x);
  };
  let last = await grab(0);
  for (let i = 1; i < 20; i++) {
    const now = await grab(i);
    if (now.equals(last)) break;
    last = now;
  }
  writeFileSync(file, last);
  return file;
}

async function openFromProjects(name: string) {
  await app.waitFor(async () => (await app.path()) === "/projects", { what: "the projects page" });
  const id = name === "Moved clip" ? MOVED : SOURDOUGH;
  await app.clickWhenReady(`a[href="/editor/${id}"]`);
  await app.waitFor(() => app.script(`return !!document.querySelector("[aria-label=Cues] [role=listitem]");`), { timeoutMs: 20_000, what: `the cues of ${name}` });
}

let movedSize = 0;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  media = join(home.root, "media");
  mkdirSync(join(media, "exports"), { recursive: true });
  mkdirSync(join(media, "before"), { recursive: true });  // the moved clip's old folder, now empty
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=24", "-f", "lavfi", "-i", "sine=frequency=220:duration=24",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Sourdough at home.mp4")]);
  ffmpeg(["-f", "lavfi", "-i", "smptebars=size=640x360:rate=25:duration=6", "-f", "lavfi", "-i", "sine=frequency=330:duration=6",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Moved clip.mp4")]);
  // The clip was moved after the project was made, and has grown by 1,000 bytes since.
  movedSize = statSync(join(media, "Moved clip.mp4")).size;
  appendFileSync(join(media, "Moved clip.mp4"), Buffer.alloc(1000));

  app = await launch(env, home);
  const userId = await signIn(app, env);

  const video = statSync(join(media, "Sourdough at home.mp4"));
  const moved = [[0.5, 2, "Here is the clip we shot last week.", "", "m0"], [3, 2, "The light was perfect that morning.", "", "m1"]] as typeof TRANSCRIPT;
  await storeProjects(app, userId, [
    {
      record: projectRecord(SOURDOUGH, "Sourdough at home", VIDEO_ID, "Sourdough at home.mp4", 24, TRANSCRIPT, true),
      media: [mediaRecord(VIDEO_ID, "Sourdough at home.mp4", join(media, "Sourdough at home.mp4"), video.size, Math.floor(video.mtimeMs), 24)],
    },
    {
      record: projectRecord(MOVED, "Moved clip", MOVED_ID, "Moved clip.mp4", 6, moved, false, "m"),
      media: [mediaRecord(MOVED_ID, "Moved clip.mp4", join(media, "before", "Moved clip.mp4"), movedSize, 1764583200000, 6)],
    },
  ], {
    [`${SOURDOUGH}:${VIDEO_ID}`]: { projectId: SOURDOUGH, mediaId: VIDEO_ID, jobId: "job-1", trackId: `${SOURDOUGH}-subs`, mediaFingerprint: "f1", sourceLanguage: "en", translationTrackId: `${SOURDOUGH}-fr`, translationLanguage: "fr" },
    [`${MOVED}:${MOVED_ID}`]: { projectId: MOVED, mediaId: MOVED_ID, jobId: "job-2", trackId: `${MOVED}-subs`, mediaFingerprint: "f2", sourceLanguage: "en" },
  });
  recordsDir = (await findFolder(home.root, "projects"))!;
  expect(existsSync(join(recordsDir, `${SOURDOUGH}.json`))).toBe(true);
  await app.reload();
  try {
    await openFromProjects("Sourdough at home");
  } catch (error) {
    await stuck(error);
  }
}, 360_000);

/** What the window showed when a step failed. */
async function stuck(error: unknown): Promise<never> {
  try {
    step(`failed: ${String(error)}\n${await app.bodyText()}`);
    await grabScreen("editor-page-stuck.png");
  } catch {
    // the window may be gone
  }
  throw error;
}

afterAll(async () => {
  await app?.close();
  await home?.remove();
  await env?.close();
});

describe("the editor page in the application", () => {
  test("shows the transcript beside its translation", async () => {
    // Trailing clause punctuation is not shown (nor exported) by default.
    const shown = (t: string) => t.replace(/\s*[,;]$/, "");
    expect(await listed()).toEqual(TRANSCRIPT.map((l) => [shown(l[2]), shown(l[3])]));
    await app.waitFor(() => app.script(`return document.querySelector("[data-testid=project-title]")?.innerText === "Sourdough at home";`), { what: "the title" });

  });

  test("exports through the save dialog: the golden bytes, read back by ffprobe and webvtt-parser", async () => {
    const exportAs = async (format: string, mode: string, name: string, screenshot?: string) => {
      await app.clickWhenReady("button:has(svg.lucide-download)");
      // The pointer glides from the format to its mode, as a hand does (a jump closes the submenu).
      await glideClick(await app.findByText(format, { tags: "[role=menuitem]" }));
      await glideClick(await app.findByText(mode, { tags: "[role=menuitem]" }));
      const answer = (await app.invoke("plugin:test|answer_dialog", {
        accept: true, path: join(media, "exports"), name, ...(screenshot ? { screenshot: outputFile(screenshot) } : {}),
      })) as { title: string; shown: ChooserShown };
      await text("Subtitles exported");
      await app.waitFor(() => existsSync(join(media, "exports", name)), { what: name });
      return answer;
    };

    // The save dialog opens as the page asked: the project's name, the format's filter,
    // in the home folder (not the process's working directory).
    const srtDialog = await exportAs("Export as .srt", "Source", "sourdough.srt", "export-dialog.png");
    expect(srtDialog.shown).toMatchObject({
      action: "save", name: "Sourdough at home.srt", filters: ["SubRip Subtitle"], filter: "SubRip Subtitle", folder: home.HOME,
    });
    const srt = readFileSync(join(media, "exports", "sourdough.srt"), "utf8");
    expect(srt).toBe(
      "1\n00:00:00,500 --> 00:00:02,900\nWelcome back to the channel\n\n" +
        "2\n00:00:03,000 --> 00:00:05,400\ntoday we are looking at sourdough bread.\n\n" +
        "3\n00:00:05,500 --> 00:00:07,900\nIt takes about three days from start to finish\n\n" +
        "4\n00:00:08,000 --> 00:00:10,400\nmost of that is just waiting.\n\n" +
        "5\n00:00:10,500 --> 00:00:12,900\nMix the flour & water, then rest an hour.\n\n" +
        "6\n00:00:13,000 --> 00:00:15,400\nYou want it bubbly and doubled in size.\n\n" +
        "7\n00:00:18,000 --> 00:00:22,000\nBake it, lid on, for twenty minutes.\n",
    );
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_packets", "-show_entries", "packet=pts_time,duration_time", join(media, "exports", "sourdough.srt")]).toString(),
    ) as { packets: { pts_time: string; duration_time: string }[] };
    expect(probe.packets.map((p) => [Number(p.pts_time), Number(p.duration_time)])).toEqual([
      [0.5, 2.4], [3, 2.4], [5.5, 2.4], [8, 2.4], [10.5, 2.4], [13, 2.4], [18, 4],
    ]);

    const vttDialog = await exportAs("Export as .vtt", "Bilingual", "sourdough.vtt");
    expect(vttDialog.shown).toMatchObject({ name: "Sourdough at home.vtt", filters: ["WebVTT Subtitle"] });
    const vtt = readFileSync(join(media, "exports", "sourdough.vtt"), "utf8");
    expect(vtt.split("\n").slice(0, 10)).toEqual([
      "WEBVTT", "", "1", "00:00:00.500 --> 00:00:02.900", "Welcome back to the channel", "Bon retour sur la chaîne", "", "2", "00:00:03.000 --> 00:00:05.400", "today we are looking at sourdough bread.",
    ]);
    expect(vtt).toContain("5\n00:00:10.500 --> 00:00:12.900\nMix the flour &amp; water, then rest an hour.\nMélangez la farine &amp; l'eau, puis une heure de repos.\n\n6\n");
    expect(vtt.endsWith("7\n00:00:18.000 --> 00:00:22.000\nBake it, lid on, for twenty minutes.\nFaites-le cuire couvert vingt minutes.\n")).toBe(true);
    const parsed = new WebVTTParser().parse(vtt, "subtitles");
    expect(parsed.errors).toEqual([]);
    expect(parsed.cues.map((c: { id: string; startTime: number; endTime: number; text: string }) => [c.id, c.startTime, c.endTime, decodeEntities(c.text)])).toEqual(
      TRANSCRIPT.filter((l) => l[2]).map((l, i) => [String(i + 1), l[0], l[0] + l[1], `${l[2].replace(/[,;]$/, "")}\n${l[3].replace(/\s*[,;]$/, "")}`]),
    );
    const vttProbe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_packets", "-show_entries", "packet=pts_time", join(media, "exports", "sourdough.vtt")]).toString(),
    ) as { packets: unknown[] };
    expect(vttProbe.packets).toHaveLength(7);

    // A look at the window at the second cue. (Seeking before the player has settled
    // is undone by it about a second later, so this comes once the exports are done.)
    await app.clickWhenReady("[data-cue-id=s1] > div:first-child");
    await text("00:00:03:00");
    step(`screenshot ${await grabScreen("editor-page-app.png")} at ${((await app.bodyText()) as string).match(/\d\d:\d\d:\d\d:\d\d/)}`);
  });

  test("a text edit is one undo step", async () => {
    await appendToCue("s0", " friends");
    await waitShown("s0", "Welcome back to the channel, friends");
    await app.clickWhenReady("button[aria-label=Undo]");
    // The whole edit went in one step, both ways, not a keystroke at a time.
    await waitShown("s0", "Welcome back to the channel");
    await app.clickWhenReady("button[aria-label=Redo]");
    await waitShown("s0", "Welcome back to the channel, friends");
    await app.clickWhenReady("button[aria-label=Undo]");
    await waitShown("s0", "Welcome back to the channel");
  });

  test("Enter splits a 4 s cue at 1 s and cuts its translation after a quarter", async () => {
    const field = await editCue("s7");
    await app.script(`arguments[0].setSelectionRange(9, 9);`, [{ "element-6066-11e4-a52e-4f735466cecf": field }]);
    await press(ENTER);
    await app.waitFor(async () => (await listed()).length === TRANSCRIPT.length + 1, { what: "the split" });
    expect((await listed()).slice(-2)).toEqual([["Bake it", "Faites-le"], ["lid on, for twenty minutes.", "cuire couvert vingt minutes."]]);
    // Saved by the autosave: 1 s and 3 s, the translation cut at the same time.
    await app.waitFor(() => storedCues(SOURDOUGH, "Subtitles").length === TRANSCRIPT.length + 1, { what: "the split saved" });
    expect(storedCues(SOURDOUGH, "Subtitles").slice(-2)).toEqual([["Bake it, ", 18, 1], ["lid on, for twenty minutes.", 19, 3]]);
    expect(storedCues(SOURDOUGH, "Translation").slice(-2)).toEqual([["Faites-le", 18, 1], ["cuire couvert vingt minutes.", 19, 3]]);
    await app.clickWhenReady("button[aria-label=Undo]");
    await app.waitFor(async () => (await listed()).length === TRANSCRIPT.length, { what: "the split undone" });
    expect((await listed()).at(-1)).toEqual(["Bake it, lid on, for twenty minutes.", "Faites-le cuire couvert vingt minutes."]);
  });

  test("Replace all puts \"$&\" in literally", async () => {
    await app.type(await ready("input[aria-label=Search]"), "bread");
    await app.waitFor(async () => (await listed()).length === 1, { what: "one listed cue" });
    await app.clickWhenReady("button[aria-label='Find and replace']");
    await text("1 match");
    await app.type(await ready("input[aria-label='Replace with']"), "$&");
    await app.click(await app.findByText("Replace all"));
    await app.waitFor(() => storedCues(SOURDOUGH, "Subtitles")[1]![0] === "today we are looking at sourdough $&.", { what: "the replacement saved" });
    await press(ESCAPE);
    await app.clickWhenReady("button[aria-label='Clear search']");
    await waitShown("s1", "today we are looking at sourdough $&.");
  });

  test("relinking a moved file 1,000 bytes larger asks first: Cancel leaves it missing, Relink anyway relinks", async () => {
    await app.clickWhenReady("button[aria-label='Exit project']");
    await openFromProjects("Moved clip");
    await text("1 source file is missing or inaccessible");
    const candidate = join(media, "Moved clip.mp4");
    const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
    const question = {
      title: "Size mismatch",
      text: `Selected file size differs from the original (${kb(movedSize)} -> ${kb(movedSize + 1000)}). Relink anyway?`,
      ok: "Relink anyway",
      cancel: "Cancel",
    };
    const pickers: ChooserShown[] = [];
    const relink = async (accept: boolean) => {
      await app.click(await app.findByText("Relink"));
      const picked = (await app.invoke("plugin:test|answer_dialog", {
        accept: true, path: candidate, ...(pickers.length === 0 ? { screenshot: outputFile("relink-dialog.png") } : {}),
      })) as { shown: ChooserShown };
      pickers.push(picked.shown);
      return app.invoke("plugin:test|answer_dialog", { accept });
    };
    const stored = () => app.invoke("load_media_metadata", { projectId: MOVED, mediaId: MOVED_ID }) as Promise<{ sourcePath: string; sourceStatus: string }>;

    expect(await relink(false)).toEqual(question);
    // The picker starts where the file used to be, one file of the media kinds.
    expect(pickers[0]).toMatchObject({ action: "open", folder: join(media, "before"), multiple: false, filters: ["Video / Audio"] });
    await app.waitFor(() => app.findByText("Relink"), { what: "the Relink button back" });
    expect(await app.bodyText()).toContain("1 source file is missing or inaccessible");
    expect(await stored()).toMatchObject({ sourcePath: join(media, "before", "Moved clip.mp4"), sourceStatus: "unresolved" });

    expect(await relink(true)).toEqual(question);
    await text("Relinked Moved clip.mp4");
    await app.waitFor(async () => !((await app.bodyText()) as string).includes("source file is missing"), { what: "the relink bar gone" });
    expect(await stored()).toMatchObject({ sourcePath: candidate, sourceStatus: "resolved" });
    // Another file: the transcript made from the old one goes with it.
    await text("No subtitles yet. Generate a transcript first.");
  });

  test("closing while dirty: Stay keeps the editor, a failing save keeps the window, Exit saves and a second close waits", async () => {
    const close = () => app.invoke("plugin:window|close");
    const answer = (accept: boolean) => app.invoke("plugin:test|answer_dialog", { accept });
    const unsaved = { title: "Unsaved changes", text: "You have unsaved changes. Save them and exit?", ok: "Exit", cancel: "Stay" };
    const windowShown = async () => ((await app.invoke("plugin:test|window")) as { exists: boolean; visible: boolean }).visible;

    await app.clickWhenReady("button[aria-label='Exit project']");
    await openFromProjects("Sourdough at home");

    // The record's name taken by a directory: no save can put its file there, so the
    // edits stay unsaved whatever the autosave's timing.
    const record = join(recordsDir, `${SOURDOUGH}.json`);
    renameSync(record, `${record}.aside`);
    mkdirSync(join(record, "taken"), { recursive: true });
    try {
      step("stay");
      await appendToCue("s3", " Patience.").catch(stuck);
      await close();
      expect(await answer(false)).toEqual(unsaved);
      expect(await windowShown()).toBe(true);
      expect(await app.path()).toBe(`/editor/${SOURDOUGH}`);
      await waitShown("s3", "most of that is just waiting. Patience.");

      step("failing save");
      await appendToCue("s5", " Truly.");
      await close();
      expect(await answer(true)).toEqual(unsaved);
      const failed = (await answer(false)) as { title: string; text: string; ok: string; cancel: string };
      expect(failed).toMatchObject({ title: "Save failed", ok: "Exit without saving", cancel: "Stay" });
      step(`asked: ${failed.text}`);
      expect(failed.text).toMatch(/^The project could not be saved: .+\. Exit and lose those changes\?$/);
      expect(await windowShown()).toBe(true);
      expect(await app.path()).toBe(`/editor/${SOURDOUGH}`);
      await waitShown("s5", "You want it bubbly and doubled in size. Truly.");
    } finally {
      rmSync(record, { recursive: true, force: true });
      renameSync(`${record}.aside`, record);
    }
    expect(storedCues(SOURDOUGH, "Subtitles").map((c) => c[0]).slice(3, 6)).toEqual([
      "most of that is just waiting.",
      "Mix the flour & water, then rest an hour.",
      "You want it bubbly and doubled in size.",
    ]);

    step("exit with a second close during the save");
    // A listener after the guard's sees whether the guard held the second request back.
    // The answer goes back from that listener's task: once the save is done the window
    // goes, and with it any script still waiting for a reply.
    const during = (await app.evaluate(`
      const bridge = window.__TESSALINE__;
      let heard;
      const second = new Promise((resolve) => (heard = resolve));
      await bridge.onCloseRequested((event) => heard(event.isPreventDefault()));
      void bridge.invoke("plugin:window|close");
      const asked = await bridge.invoke("plugin:test|answer_dialog", { accept: true });
      void bridge.invoke("plugin:window|close");
      return { asked, prevented: await second };
    `)) as { asked: unknown; prevented: boolean };
    expect(during).toEqual({ asked: unsaved, prevented: true });
    await app.waitFor(
      async () => {
        try {
          await app.script("return 1;");
          return false;
        } catch {
          return true;
        }
      },
      { timeoutMs: 20_000, what: "the application to close" },
    );
    expect(storedCues(SOURDOUGH, "Subtitles").map((c) => c[0]).slice(3, 6)).toEqual([
      "most of that is just waiting. Patience.",
      "Mix the flour & water, then rest an hour.",
      "You want it bubbly and doubled in size. Truly.",
    ]);
  });
});
