// Edits around a translation in the application's test build, made through its own
// screens with the mouse and keys: a text edit, a style change, a translation into
// French by the stand-in job service, undo and redo; a cue dragged onto its neighbour
// (a new text track) and a trim dragged over the next cue. After each, the SRT and
// WebVTT exports written through the save dialog are read back by ffprobe and
// webvtt-parser: every translation under its own cue only, no text lost, no overlap.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { WebVTTParser } from "webvtt-parser";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { freshHome, launch, saveScreenshot, signIn, startE2eEnvironment, storeProjects, type E2eEnvironment, type Home } from "./support";

let env: E2eEnvironment;
let home: Home;
let app: AppSession;
let media: string;
const PROJECT = "5f0c2a1e-6b7d-4e8f-9a01-2b3c4d5e6f70";
const VIDEO_ID = "media-harbour";
const SUBS = `${PROJECT}-subs`;

// [id, start, duration, text, clause group]
const CUES: [string, number, number, string, string][] = [
  ["s0", 0.5, 2, "Welcome aboard,", "g0"],
  ["s1", 2.75, 2, "this is the harbour tour.", "g0"],
  ["s2", 5, 2, "Tickets from the kiosk", "g1"],
  ["s3", 7.25, 2, "are not recognised.", "g1"],
];

const ffmpeg = (args: string[]) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
const xdotool = (...args: string[]) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: env.display }, timeout: 5000 }).toString().trim();

function record() {
  const at = "2026-12-01T10:00:00.000Z";
  const cue = ([id, start, duration, content, group]: (typeof CUES)[number]) => ({
    id, name: "Subtitle", type: "text", startTime: start, duration, trimStart: 0, trimEnd: 0, content,
    fontSize: 60, fontFamily: "Arial", color: "#FFFFFF", backgroundColor: "transparent", strokeColor: "#000000", strokeWidth: 3, maxWidth: 90,
    textAlign: "center", fontWeight: "bold", fontStyle: "normal", textDecoration: "none",
    transform: { scale: 1, position: { x: 0, y: 252 }, rotate: 0 }, opacity: 1, clauseGroupId: group, clauseGroupIndex: Number(group.slice(1)), sentenceIndex: Number(group.slice(1)),
  });
  const clip = { id: "clip", name: "Harbour.mp4", type: "video", mediaId: VIDEO_ID, startTime: 0, duration: 12, trimStart: 0, trimEnd: 0, muted: false, transform: { scale: 1, position: { x: 0, y: 0 }, rotate: 0 }, opacity: 1 };
  const groups = ["g0", "g1"].map((g, i) => {
    const own = CUES.filter((c) => c[4] === g);
    return { id: g, mediaId: VIDEO_ID, envelope: { start: own[0]![1], end: own.at(-1)![1] + own.at(-1)![2] }, sentenceIndex: i, revision: 0 };
  });
  return {
    metadata: { id: PROJECT, name: "Harbour", duration: 12, createdAt: at, updatedAt: at, folderId: null },
    tracks: [
      { id: SUBS, name: "Subtitles", type: "text", hidden: false, elements: CUES.map(cue) },
      { id: `${PROJECT}-main`, name: "Main Track", type: "video", isMain: true, muted: false, elements: [clip] },
    ],
    bookmarks: [],
    settings: { fps: 25, canvasSize: { width: 1280, height: 720 }, originalCanvasSize: { width: 1280, height: 720 }, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "" },
    version: 6,
    clauseGroups: { [VIDEO_ID]: groups },
  };
}

/** Keys pressed on the focused element. */
async function press(...keys: string[]) {
  const actions = keys.flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]);
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}
const END = "\uE010";
const ESCAPE = "\uE00C";
const LEFT = "\uE012";

/** A press on an element (at `dx` px from its centre), a glide of `by` px, a release: a hand's drag. */
async function drag(el: string, by: number, dx = 0) {
  await app.cmd("POST", "/actions", {
    actions: [{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": el }, x: dx, y: 0, duration: 100 },
        { type: "pointerDown", button: 0 },
        { type: "pointerMove", origin: "pointer", x: Math.sign(by) * 8, y: 0, duration: 100 },
        { type: "pointerMove", origin: "pointer", x: by - Math.sign(by) * 8, y: 0, duration: 300 },
        { type: "pointerUp", button: 0 },
      ],
    }],
  });
  await app.cmd("DELETE", "/actions");
}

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

const text = (t: string, timeoutMs = 10_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

let exports = 0;
/** Exports through the header's menu and the save dialog; the written file's text. */
async function exportAs(format: "srt" | "vtt", mode: "Source" | "Translation" | "Bilingual"): Promise<string> {
  const name = `export-${++exports}.${format}`;
  await app.clickWhenReady("button:has(svg.lucide-download)");
  const hasMenu = await app.script(`return [...document.querySelectorAll("[role=menuitem]")].some((e) => e.innerText.trim() === "Export as .${format}");`);
  expect(hasMenu).toBe(true);
  await glideClick(await app.findByText(`Export as .${format}`, { tags: "[role=menuitem]" }));
  await glideClick(await app.findByText(mode, { tags: "[role=menuitem]" }));
  await app.invoke("plugin:test|answer_dialog", { accept: true, path: join(media, "exports"), name });
  await app.waitFor(() => existsSync(join(media, "exports", name)), { what: name });
  await text("Subtitles exported");
  return readFileSync(join(media, "exports", name), "utf8");
}

type State = {
  translationTrackId: string | null;
  subtitles: { id: string; cues: { id: string; content: string; start: number; end: number; y: number }[] }[];
  translation: { id: string; content: string; start: number; end: number; source: string | null; y: number }[];
};

let userId = "";
let recordsDir = "";

/** The project as saved (the autosave follows every change within a second) and its mapping. */
async function readState(): Promise<State> {
  const raw = (await app.invoke("get_preference", { key: `tessaline:subtitle-jobs:${userId}` })) as string;
  const map = (JSON.parse(raw) as { state: { subtitleTrackMap: Record<string, { translationTrackId?: string }> } }).state.subtitleTrackMap[`${PROJECT}:${VIDEO_ID}`]!;
  const stored = JSON.parse(readFileSync(join(recordsDir, `${PROJECT}.json`), "utf8")) as {
    tracks: { id: string; type: string; elements: { id: string; content: string; startTime: number; duration: number; sourceCueId?: string; transform: { position: { y: number } } }[] }[];
  };
  const text = stored.tracks.filter((t) => t.type === "text");
  const cues = (t: (typeof text)[number]) =>
    t.elements.map((c) => ({ id: c.id, content: c.content, start: c.startTime, end: c.startTime + c.duration, source: c.sourceCueId ?? null, y: c.transform.position.y }));
  return {
    translationTrackId: map.translationTrackId ?? null,
    subtitles: text.filter((t) => t.id !== map.translationTrackId).map((t) => ({ id: t.id, cues: cues(t) })),
    translation: text.filter((t) => t.id === map.translationTrackId).flatMap(cues),
  };
}

/** The saved state once it has settled: two reads a second and a half apart agree. */
async function state(): Promise<State> {
  let last = JSON.stringify(await readState());
  for (;;) {
    await new Promise((r) => setTimeout(r, 1500));
    const now = JSON.stringify(await readState());
    if (now === last) return JSON.parse(now) as State;
    last = now;
  }
}

interface Block { start: number; end: number; lines: string[] }

/** A cue's text as exported with "Strip ending" on (the default): trimmed, trailing clause marks dropped. */
function strip(text: string): string {
  let out = text.trim();
  while (/\s*[,;:，、；：]$/u.test(out)) out = out.replace(/\s*[,;:，、；：]$/u, "");
  return out;
}

/** The blocks of an SRT file as ffprobe reads them (times) with their text lines. */
function srtBlocks(file: string, body: string): Block[] {
  const probe = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-of", "json", "-show_packets", "-show_entries", "packet=pts_time,duration_time", file]).toString(),
  ) as { packets: { pts_time: string; duration_time: string }[] };
  const texts = body.trimEnd().split("\n\n").map((b) => b.split("\n").slice(2));
  expect(probe.packets).toHaveLength(texts.length);
  return probe.packets.map((p, i) => ({ start: Number(p.pts_time), end: Number(p.pts_time) + Number(p.duration_time), lines: texts[i]! }));
}

function vttBlocks(body: string): Block[] {
  const parsed = new WebVTTParser().parse(body, "subtitles");
  expect(parsed.errors).toEqual([]);
  return parsed.cues
    .sort((a: { id: string }, b: { id: string }) => Number(a.id) - Number(b.id))
    .map((c: { startTime: number; endTime: number; text: string }) => ({ start: c.startTime, end: c.endTime, lines: c.text.split("\n") }));
}

/** The bilingual blocks expected of a state: each source cue's text over its own translation's, or alone. */
function expectedBilingual(s: State): string[][] {
  const own = new Map(s.translation.filter((t) => t.source).map((t) => [t.source!, t.content.trim()]));
  // A cue pairs with the translation made for it, on whatever text track it is.
  return s.subtitles
    .flatMap((t) => t.cues.map((c) => ({ ...c, paired: own.get(c.id) })))
    .sort((a, b) => a.start - b.start)
    .map((c) => [strip(c.content), strip(c.paired ?? "")].filter(Boolean));
}

async function exportAndRead(mode: "Translation" | "Bilingual") {
  const srt = await exportAs("srt", mode);
  const srtFile = join(media, "exports", `export-${exports}.srt`);
  const vtt = await exportAs("vtt", mode);
  return { srt: srtBlocks(srtFile, srt), vtt: vttBlocks(vtt) };
}

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  media = join(home.root, "media");
  mkdirSync(join(media, "exports"), { recursive: true });
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=12", "-f", "lavfi", "-i", "sine=frequency=220:duration=12",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Harbour.mp4")]);
  await env.jobService.reset();

  app = await launch(env, home);
  userId = await signIn(app, env);
  const size = Number(execFileSync("stat", ["-c", "%s", join(media, "Harbour.mp4")]).toString());
  await storeProjects(app, userId, [{
    record: record(),
    media: [{ id: VIDEO_ID, name: "Harbour.mp4", type: "video", sourcePath: join(media, "Harbour.mp4"), sourceStatus: "resolved", size, lastModified: Date.now(), width: 1280, height: 720, duration: 12, fps: 25, audioStreamCount: 1, waveformStatus: "pending" }],
  }], {
    [`${PROJECT}:${VIDEO_ID}`]: { projectId: PROJECT, mediaId: VIDEO_ID, jobId: "job-1", trackId: SUBS, mediaFingerprint: "f1", sourceLanguage: "en" },
  });
  recordsDir = execFileSync("find", [home.root, "-type", "d", "-name", "projects"]).toString().trim().split("\n")[0]!;
  expect(existsSync(join(recordsDir, `${PROJECT}.json`))).toBe(true);
  await app.reload();
  await app.waitFor(async () => (await app.path()) === "/projects", { what: "the projects page again" });
  await app.clickWhenReady(`a[href="/editor/${PROJECT}"]`);
  await app.waitFor(() => app.script(`return document.querySelectorAll("[aria-label=Cues] [role=listitem]").length === 4;`), { timeoutMs: 20_000, what: "the cues" });
}, 360_000);

afterAll(async () => {
  await app?.close();
  await home?.remove();
  await env?.close();
  if (media) rmSync(media, { recursive: true, force: true });
});

describe("edits around a translation in the application", () => {
  test("undo and redo after a translation lose no translation text, and the style panel shows the cues' style", async () => {
    // A text edit in the list.
    await app.clickWhenReady(`[data-cue-id="s0"] [role=textbox][aria-label='Cue text']`);
    await app.find(`[data-cue-id="s0"] textarea[aria-label='Cue text']`);
    await press(END, ..." friends");
    await press(ESCAPE);
    // Position Y from 85 % to 70 % with the slider's keys.
    const thumb = await app.find("[role=slider][aria-label='Position Y']");
    await app.click(thumb);
    await press(...Array(15).fill(LEFT));
    await app.waitFor(async () => (await app.script(`return document.querySelector("[role=slider][aria-label='Position Y']").getAttribute("aria-valuenow");`)) === "70", { what: "Position Y at 70 %" });
    // Translate into French from the header.
    await app.clickWhenReady("button:has(svg.lucide-languages)");
    await glideClick(await app.findByText("French", { tags: "[role=menuitem]" }));
    await app.waitFor(async () => (await readState()).translation.length > 0, { timeoutMs: 30_000, what: "the French translation" });
    const translated = await state();
    const shown = translated.translation.map((t) => t.content);
    expect(shown.join(" ")).toContain("[fr]");
    // Ctrl+Z and Ctrl+Shift+Z as typed on the keyboard, outside any field.
    await app.script("document.activeElement?.blur?.();");
    xdotool("key", "--clearmodifiers", "ctrl+z");
    await new Promise((r) => setTimeout(r, 500));
    xdotool("key", "--clearmodifiers", "ctrl+shift+z");
    await new Promise((r) => setTimeout(r, 500));
    const after = await state();
    expect(after.translation.map((t) => t.content)).toEqual(shown);
    expect(after.subtitles[0]!.cues.map((c) => c.content)).toEqual(translated.subtitles[0]!.cues.map((c) => c.content));
    // The panel shows the position the cues have.
    const percent = Number(await app.script(`return document.querySelector("[role=slider][aria-label='Position Y']").getAttribute("aria-valuenow");`));
    expect(Math.round((after.subtitles[0]!.cues[0]!.y / 720 + 0.5) * 100)).toBe(percent);

    for (const mode of ["Translation", "Bilingual"] as const) {
      const { srt, vtt } = await exportAndRead(mode);
      for (const blocks of [srt, vtt]) {
        const written = blocks.flatMap((b) => b.lines).join("\n");
        for (const t of shown) expect(written, `${mode} keeps "${t}"`).toContain(strip(t));
        if (mode === "Bilingual") expect(blocks.map((b) => b.lines)).toEqual(expectedBilingual(after));
      }
    }
    saveScreenshot("editor-edits-translated.png", await app.screenshot());
  });

  test("a cue dragged onto its neighbour goes to a new track and keeps its own translation, which moves with it", async () => {
    const before = await state();
    const box = await app.find(`[data-element-id="s1"]`);
    // 50 px a second at zoom 1 or more; a second and a half to the left lies over s0.
    const pps = Number(await app.script(`const e = document.querySelector('[data-element-id="s1"]'); return e.getBoundingClientRect().width / 2;`));
    await drag(box, -Math.round(pps * 1.5));
    await app.waitFor(async () => (await readState()).subtitles.length === 2, { what: "a new text track for the moved cue" });
    const after = await state();
    const moved = after.subtitles.flatMap((t) => t.cues).find((c) => c.id === "s1")!;
    expect(moved.start).toBeLessThan(2.5);
    const movedTranslation = after.translation.find((t) => t.source === "s1")!;
    expect([movedTranslation.start, movedTranslation.end]).toEqual([moved.start, moved.end]);
    const { srt, vtt } = await exportAndRead("Bilingual");
    for (const blocks of [srt, vtt]) {
      expect(blocks.map((b) => b.lines)).toEqual(expectedBilingual(after));
      // Every cue, the moved one too, over the translation made for it before the move.
      const own = new Map(before.translation.map((t) => [t.source, strip(t.content)]));
      for (const c of after.subtitles[0]!.cues.concat(after.subtitles[1]!.cues)) {
        const block = blocks.find((b) => b.lines[0] === strip(c.content))!;
        expect(block.lines[1]).toBe(own.get(c.id));
      }
    }
    saveScreenshot("editor-edits-moved.png", await app.screenshot());
  });

  test("a trim dragged over the next cue stops at its start", async () => {
    await app.clickWhenReady(`[data-element-id="s2"]`);
    const handle = await app.find(`[data-element-id="s2"] [data-handle="right"]`);
    const pps = Number(await app.script(`const e = document.querySelector('[data-element-id="s2"]'); return e.getBoundingClientRect().width / 2;`));
    await drag(handle, Math.round(pps * 1.5));
    const s = await state();
    const s2 = s.subtitles.flatMap((t) => t.cues).find((c) => c.id === "s2")!;
    const s3 = s.subtitles.flatMap((t) => t.cues).find((c) => c.id === "s3")!;
    expect(s2.end).toBeCloseTo(s3.start, 6);
    const srt = await exportAs("srt", "Source");
    const blocks = srtBlocks(join(media, "exports", `export-${exports}.srt`), srt);
    const i = blocks.findIndex((b) => b.lines[0] === "Tickets from the kiosk");
    expect(blocks[i]!.end).toBeLessThanOrEqual(blocks[i + 1]!.start + 1e-6);
    expect(blocks[i]!.end).toBeCloseTo(7.25, 3);
    saveScreenshot("editor-edits-trimmed.png", await app.screenshot());
  });
});
