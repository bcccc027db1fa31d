// The cue list and the caption style panel in the application's window, used with
// the mouse and keyboard of the X server (xdotool): a click in a cue's text puts the
// caret there, a long cue's field shows all of its text with nothing over it, the
// translation line moves a selection into a neighbouring cue, a blank cue and its
// missing translation take what is typed into them, the style panel's
// slider thumbs at their maximum can be grabbed at their centre, and a tooltip goes
// when its element goes. Screenshots of each are kept in the output folder.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { freshHome, launch, OUTPUT_DIR, signIn, startE2eEnvironment, storeProjects, type E2eEnvironment, type Home } from "./support";
import { listedCues } from "./cueList.mjs";

let env: E2eEnvironment;
let home: Home;
let app: AppSession;

const PROJECT = "2f0c6a8e-5b1d-4e2a-9c3f-7d4e1a2b3c01";
const MEDIA = "media-cues";
const LONG =
  "This is a long cue that keeps going well past the width of the list, so that its text wraps over several lines of the field while it is being edited";

// [start, duration, source, translation, clause group]
const LINES: [number, number, string, string, string][] = [
  [0.5, 2.4, "Good morning and welcome.", "Bonjour et bienvenue.", "g0"],
  [3, 2.4, LONG, "Ceci est une longue réplique qui continue bien au-delà de la largeur de la liste.", "g1"],
  [5.5, 2.4, "The dough rests overnight.", "La pâte repose toute la nuit. Puis on la façonne.", "g2"],
  [8, 2.4, "Then we shape it.", "Et on la cuit.", "g3"],
];

const cue = (id: string, start: number, duration: number, content: string, group: string, y: number, name: string) => ({
  id, name, type: "text", startTime: start, duration, trimStart: 0, trimEnd: 0, content,
  fontSize: 60, fontFamily: "Arial", color: "#ffffff", backgroundColor: "transparent", strokeColor: "#000000", strokeWidth: 3, maxWidth: 90,
  textAlign: "center", fontWeight: "bold", fontStyle: "normal", textDecoration: "none",
  transform: { scale: 1, position: { x: 0, y }, rotate: 0 }, opacity: 1, clauseGroupId: group,
});

function projectRecord(video: string) {
  const at = "2026-12-01T10:00:00.000Z";
  const clip = { id: `${MEDIA}-clip`, name: "cues.mp4", type: "video", mediaId: MEDIA, startTime: 0, duration: 12, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
  return {
    metadata: { id: PROJECT, name: "Cue editing", duration: 12, createdAt: at, updatedAt: at, folderId: null },
    tracks: [
      { id: `${PROJECT}-fr`, name: "Translation", type: "text", hidden: false, elements: LINES.map((l, i) => cue(`t${i}`, l[0], l[1], l[3], l[4], 454, "Translation")) },
      { id: `${PROJECT}-subs`, name: "Subtitles", type: "text", hidden: false, elements: LINES.map((l, i) => cue(`s${i}`, l[0], l[1], l[2], l[4], 378, "Subtitle")) },
      { id: `${PROJECT}-main`, name: "Main Track", type: "video", isMain: true, muted: false, hidden: false, elements: [clip] },
    ],
    bookmarks: [],
    settings: { fps: 25, canvasSize: { width: 1920, height: 1080 }, originalCanvasSize: { width: 640, height: 360 }, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "fr" },
    version: 6,
    clauseGroups: { [MEDIA]: LINES.map((l, i) => ({ id: l[4], mediaId: MEDIA, envelope: { start: l[0], end: l[0] + l[1] }, sentenceIndex: i, revision: 1 })) },
    _video: video,
  };
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display }, timeout: 5000 }).toString().trim();

/** The window's top-left corner on the screen, where the page's (0, 0) is. */
let origin = { x: 0, y: 0 };

/** The centre of the first element matching `css`, in page coordinates. */
async function centreOf(css: string, { dx = 0.5, dy = 0.5 } = {}): Promise<{ x: number; y: number }> {
  return app.waitFor(
    () =>
      app.script(
        `const e = document.querySelector(arguments[0]);
         if (!e) return null;
         e.scrollIntoView({ block: "nearest" });
         const r = e.getBoundingClientRect();
         return r.width && r.height ? { x: r.left + r.width * arguments[1], y: r.top + r.height * arguments[2] } : null;`,
        [css, dx, dy],
      ),
    { what: `${css} on screen` },
  ) as Promise<{ x: number; y: number }>;
}

function moveTo(p: { x: number; y: number }) {
  xdotool("mousemove", "--sync", String(Math.round(origin.x + p.x)), String(Math.round(origin.y + p.y)));
}
function clickAt(p: { x: number; y: number }) {
  moveTo(p);
  xdotool("click", "1");
}
const key = (...keys: string[]) => xdotool("key", "--clearmodifiers", "--delay", "30", ...keys);

/** The screen as the X server shows it (tooltips are windows of their own), cut to the app's window. */
async function grabWindow(name: string): Promise<string> {
  const file = join(OUTPUT_DIR, name);
  mkdirSync(OUTPUT_DIR, { recursive: true });
  const x = { env: { ...process.env, DISPLAY: env.display } };
  const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", appWindow()).split("\n").map((l) => l.split("="))) as Record<string, string>;
  let last = execFileSync("import", ["-display", env.display, "-window", "root", "-crop", `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, "+repage", "png:-"], x);
  for (let i = 0; i < 10; i++) {
    await sleep(300);
    const now = execFileSync("import", ["-display", env.display, "-window", "root", "-crop", `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, "+repage", "png:-"], x);
    if (now.equals(last)) break;
    last = now;
  }
  writeFileSync(file, last);
  return file;
}

/** The visible windows of the X server, with their names and sizes. */
function visibleWindows() {
  return xdotool("search", "--onlyvisible", "--name", ".")
    .split("\n")
    .filter(Boolean)
    .map((id) => {
      const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", id).split("\n").map((l) => l.split("="))) as Record<string, string>;
      let name = "";
      try {
        name = xdotool("getwindowname", id);
      } catch {
        // a window that went away meanwhile
      }
      return { id, name, x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    });
}
/** The application's window: the largest one shown. */
const appWindow = () => visibleWindows().sort((a, b) => b.width * b.height - a.width * a.height)[0]!.id;

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  const video = join(home.root, "cues.mp4");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=12",
    "-f", "lavfi", "-i", "sine=frequency=220:duration=12", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video]);

  app = await launch(env, home);
  const userId = await signIn(app, env);
  const { _video, ...record } = projectRecord(video);
  await storeProjects(app, userId, [{
    record,
    media: [{ id: MEDIA, name: "cues.mp4", type: "video", sourcePath: _video, sourceStatus: "resolved", size: 1, lastModified: 1, width: 640, height: 360, duration: 12, fps: 25, audioStreamCount: 1, waveformStatus: "pending" }],
  }], {
    [`${PROJECT}:${MEDIA}`]: { projectId: PROJECT, mediaId: MEDIA, jobId: "job-1", trackId: `${PROJECT}-subs`, mediaFingerprint: "f1", sourceLanguage: "en", translationTrackId: `${PROJECT}-fr`, translationLanguage: "fr" },
  });
  await app.reload();
  await app.waitFor(async () => (await app.path()) === "/projects", { what: "the projects page again" });
  await app.clickWhenReady(`a[href="/editor/${PROJECT}"]`);
  await app.waitFor(() => app.script(`return !!document.querySelector("[aria-label=Cues] [role=listitem]");`), { timeoutMs: 20_000, what: "the cues" });

  // Where the page sits on the screen: the pointer moved to a known point is reported back.
  xdotool("windowfocus", "--sync", appWindow());
  const g = Object.fromEntries(xdotool("getwindowgeometry", "--shell", appWindow()).split("\n").map((l) => l.split("="))) as Record<string, string>;
  await app.script(`window.__pointer = null; addEventListener("mousemove", (e) => (window.__pointer = { x: e.clientX, y: e.clientY }), true); return 1;`);
  xdotool("mousemove", "--sync", String(Number(g.X) + 300), String(Number(g.Y) + 300));
  xdotool("mousemove", "--sync", String(Number(g.X) + 301), String(Number(g.Y) + 301));
  const seen = (await app.waitFor(() => app.script("return window.__pointer;"), { what: "the pointer in the page" })) as { x: number; y: number };
  origin = { x: Number(g.X) + 301 - seen.x, y: Number(g.Y) + 301 - seen.y };
}, 360_000);

afterAll(async () => {
  await app?.close();
  await home?.remove().catch(() => {});
  await env?.close();
});

/**
 * The centre of character `index` of the shown text of `css`, in page coordinates,
 * once it stays put. Each reading follows two rendered frames: the list places its
 * rows anew a frame after one changes height, and lays out the texts of rows only as
 * they come in sight, which a script between two frames does not see yet.
 */
async function characterAt(css: string, index: number): Promise<{ x: number; y: number }> {
  let last = await characterOnce(css, index);
  for (;;) {
    await sleep(200);
    const now = await characterOnce(css, index);
    if (now && last && now.x === last.x && now.y === last.y) return now;
    last = now;
  }
}

function characterOnce(css: string, index: number): Promise<{ x: number; y: number } | null> {
  return app.evaluate(
    `const [css, index] = a;
     const el = document.querySelector(css);
     el.scrollIntoView({ block: "nearest" });
     await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
     const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
     let rest = index;
     for (let n = walker.nextNode(); n; n = walker.nextNode()) {
       if (rest < n.textContent.length) {
         const r = document.createRange();
         r.setStart(n, rest);
         r.setEnd(n, rest + 1);
         const b = r.getBoundingClientRect();
         return { x: b.left + b.width * 0.3, y: b.top + b.height / 2 };
       }
       rest -= n.textContent.length;
     }
     return null;`,
    [css, index],
  ) as Promise<{ x: number; y: number } | null>;
}

const focused = () =>
  app.script(`const f = document.activeElement; return { tag: f.tagName, label: f.getAttribute("aria-label"), start: f.selectionStart, end: f.selectionEnd, value: f.value };`) as Promise<{
    tag: string; label: string | null; start: number; end: number; value: string;
  }>;

const listed = () => listedCues(app) as Promise<string[][]>;

/** The project's record as stored under `dir` (its media metadata has the same file name). */
async function storedRecord(dir: string): Promise<{ tracks?: { id: string; elements?: unknown[] }[] } | null> {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === `${PROJECT}.json`) {
      const record = JSON.parse(await readFile(path, "utf8"));
      if (record?.metadata?.id === PROJECT) return record;
    } else if (entry.isDirectory()) {
      const found = await storedRecord(path);
      if (found) return found;
    }
  }
  return null;
}

const overlap = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe("editing cues in the window", () => {
  test("a click in a long cue's text puts the caret there, and its field shows all of it with nothing over it", async () => {
    // "This is a long cue that keeps going …": the "k" of "keeps".
    const at = LONG.indexOf("keeps");
    clickAt(await characterAt('[data-cue-id="s1"] [role=textbox][aria-label="Cue text"]', at));
    await app.waitFor(async () => (await focused()).tag === "TEXTAREA", { what: "the cue's field" });
    expect(await focused()).toMatchObject({ label: "Cue text", start: at, end: at });
    xdotool("type", "--delay", "20", "still ");
    await app.waitFor(async () => (await focused()).value === LONG.slice(0, at) + "still " + LONG.slice(at), { what: "the typed words at the caret" });
    const layout = (await app.script(`
      const f = document.querySelector('[data-cue-id="s1"] textarea');
      const bar = document.querySelector('[data-cue-id="s1"] button[aria-label="Delete cue"]').parentElement;
      const line = parseFloat(getComputedStyle(f).lineHeight);
      return { lines: Math.round(f.clientHeight / line), hidden: f.scrollHeight - f.clientHeight, top: f.scrollTop, field: f.getBoundingClientRect().toJSON(), bar: bar.getBoundingClientRect().toJSON() };
    `)) as { lines: number; hidden: number; top: number; field: DOMRect; bar: DOMRect };
    expect(layout.lines).toBeGreaterThanOrEqual(4);
    expect([layout.hidden <= 1, layout.top]).toEqual([true, 0]);
    expect(overlap(layout.field, layout.bar)).toBe(false);
    await grabWindow("cue-field-long-cue.png");
    key("Escape");
    await app.waitFor(
      async () => (await focused()).tag !== "TEXTAREA" && (await listed())[1]![0] === LONG.slice(0, at) + "still " + LONG.slice(at),
      { what: "the field closed, the edit kept" },
    );
  });

  test("the translation line moves a selected ending into the next translation cue", async () => {
    // "La pâte repose toute la nuit. Puis on la façonne.": its last sentence, selected
    // from the end with the keyboard, goes to the start of the next translation cue.
    const shown = LINES[2]![3];
    clickAt(await characterAt('[data-cue-id="s2"] [role=textbox][aria-label="Translation text"]', shown.length - 1));
    await app.waitFor(async () => (await focused()).label === "Translation text", { what: "the translation's field" });
    key("ctrl+End", ...Array(" Puis on la façonne.".length - 1).fill("shift+Left"));
    const move = await app.waitFor(() => app.script(`return document.querySelector('[data-cue-id="s2"] button[title="Move translation selection into next cue"]');`), { what: "the move bar" });
    expect(move).toBeTruthy();
    await grabWindow("translation-move-bar.png");
    clickAt(await centreOf('[data-cue-id="s2"] button[title="Move translation selection into next cue"]'));
    // The engine leaves the blank before the moved part; leaving the field trims it.
    await app.waitFor(async () => (await focused()).value === "La pâte repose toute la nuit. ", { what: "the moved part gone from the field" });
    expect((await listed())[3]![1]).toBe("Puis on la façonne. Et on la cuit.");
    // The field goes on with the new text, the caret at its end.
    expect(await focused()).toMatchObject({ label: "Translation text", start: 30, end: 30 });
    key("Escape");
    await app.waitFor(async () => (await focused()).tag !== "TEXTAREA" && (await listed())[2]![1] === "La pâte repose toute la nuit.", { what: "the field closed" });
  });

  test("typed keys land in a blank cue added below and in its new translation, are saved and come back after a reload", async () => {
    // A row shows its buttons while the pointer is over it.
    moveTo(await centreOf('[data-cue-id="s3"]'));
    clickAt(await centreOf('[data-cue-id="s3"] button[aria-label="Add line"]'));
    const blank = (await app.waitFor(
      () => app.script(`const rows = [...document.querySelectorAll("[aria-label=Cues] [role=listitem]")];
        const i = rows.findIndex((r) => r.dataset.cueId === "s3");
        return rows[i + 1]?.dataset.cueId ?? null;`),
      { what: "the blank cue below the last one" },
    )) as string;
    const row = `[data-cue-id="${blank}"]`;
    expect((await listed())[4]).toEqual(["", ""]);
    // Into the empty row where its text would be, as a person clicks, then into the
    // translation line under it: both fields are empty, and take what is typed.
    const rowBox = (await app.script(`return document.querySelector(arguments[0]).getBoundingClientRect().toJSON();`, [row])) as DOMRect;
    const typed: [label: string, at: () => Promise<{ x: number; y: number }>, text: string][] = [
      ["Cue text", async () => ({ x: rowBox.left + rowBox.width / 2, y: rowBox.top + 14 }), "Fresh bread"],
      ["Translation text", () => centreOf(`${row} [role=textbox][aria-label="Translation text"]`), "Pain frais"],
    ];
    for (const [label, at, text] of typed) {
      clickAt(await at());
      await app.waitFor(async () => (await focused()).tag === "TEXTAREA", { what: `the blank cue's field` });
      expect(await focused()).toMatchObject({ label, value: "" });
      xdotool("type", "--delay", "40", text);
      await app.waitFor(async () => (await focused()).value === text, { what: `"${text}" in the ${label} field` });
      await grabWindow(`blank-cue-typed-${label === "Cue text" ? "text" : "translation"}.png`);
      key("Escape");
      await app.waitFor(async () => (await focused()).tag !== "TEXTAREA", { what: "the field closed" });
    }
    expect((await listed())[4]).toEqual(["Fresh bread", "Pain frais"]);

    // Saved with the project: the record on disk holds both, and the editor shows them after a reload.
    const stored = async () => {
      const record = await storedRecord(home.root);
      if (!record) throw new Error("no stored record");
      const cues = (track: string) => (record?.tracks?.find((t: { id: string }) => t.id === track)?.elements ?? []) as { id: string; content: string; sourceCueId?: string }[];
      return [cues(`${PROJECT}-subs`).find((e) => e.id === blank)?.content, cues(`${PROJECT}-fr`).find((e) => e.sourceCueId === blank)?.content];
    };
    await app.waitFor(async () => {
      const now = JSON.stringify(await stored());
      if (now !== JSON.stringify(["Fresh bread", "Pain frais"])) throw new Error(`stored: ${now}`);
      return true;
    }, {
      what: "the blank cue's texts in the stored project",
      timeoutMs: 20_000,
    });
    await app.reload();
    await app.waitFor(() => app.script(`return document.querySelector(arguments[0])?.innerText ?? null;`, [`${row} [role=textbox][aria-label="Cue text"]`]), {
      timeoutMs: 20_000,
      what: "the cue after the reload",
    });
    expect((await listed())[4]).toEqual(["Fresh bread", "Pain frais"]);
  });

  test("the style panel's slider thumbs at their maximum are grabbed at their centre", async () => {
    const size = '[aria-label="Captions"] [role=slider][aria-label="Size"]';
    expect(await app.script(`return document.querySelector(arguments[0]).getAttribute("aria-valuenow");`, [size])).toBe("60");
    const thumb = await centreOf(size);
    // The pointer over the panel brings its scroll bar up, as a hand reaching for the thumb does.
    moveTo({ x: thumb.x - 120, y: thumb.y + 30 });
    moveTo(thumb);
    await sleep(300);
    expect(await app.script(`const p = arguments[0]; return document.elementFromPoint(p.x, p.y) === document.querySelector(arguments[1]);`, [thumb, size])).toBe(true);
    await grabWindow("style-panel-max.png");
    xdotool("mousedown", "1");
    for (const dx of [10, 25, 45]) moveTo({ x: thumb.x - dx, y: thumb.y });
    xdotool("mouseup", "1");
    await app.waitFor(async () => Number(await app.script(`return document.querySelector(arguments[0]).getAttribute("aria-valuenow");`, [size])) < 60, { what: "the size to move down" });
  });

  test("a tooltip goes when its element goes", async () => {
    const tip = () => app.script(`return [...document.querySelectorAll('[role=tooltip]')].map((t) => t.textContent);`) as Promise<string[]>;
    // A disabled button's title shows too (it tells why).
    const redo = await centreOf('button[aria-label="Redo"]');
    moveTo({ x: redo.x + 3, y: redo.y + 2 });
    moveTo(redo);
    await app.waitFor(async () => (await tip()).includes("Redo (Ctrl+Shift+Z)"), { what: "the tooltip of Redo" });

    const exit = await centreOf('button[aria-label="Exit project"]');
    moveTo({ x: exit.x + 3, y: exit.y + 2 });
    moveTo(exit);
    await app.waitFor(async () => (await tip()).includes("Exit project"), { what: "the tooltip of Exit project" });
    await sleep(700);
    // The page's tooltip only: the webview shows none of its own (a window of its own).
    expect(visibleWindows().filter((w) => w.id !== appWindow())).toEqual([]);
    await grabWindow("tooltip-exit-project.png");
    // The page changes under the resting pointer.
    await app.script(`document.querySelector('button[aria-label="Exit project"]').click(); return 1;`);
    await app.waitFor(async () => (await app.path()) === "/projects", { what: "the projects page" });
    await sleep(1500);
    expect(await tip()).toEqual([]);
    expect(visibleWindows().filter((w) => w.id !== appWindow())).toEqual([]);
    await grabWindow("tooltip-after-exit.png");
  });
});
