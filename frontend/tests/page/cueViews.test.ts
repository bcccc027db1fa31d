// The editor page in Chromium over the fake native channel: after every edit, undo
// and redo, the timeline's blocks, the cue rows and the preview's overlay show the
// cues the cue store holds, at once; and every cue text reads in its own direction.
import { afterEach, describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("editor-page");
let context: BrowserContext;
let page: Page;
let pageErrors: string[] = [];

afterEach(async () => {
  expect(pageErrors).toEqual([]);
  await context?.close();
});

async function open() {
  context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
  page = await context.newPage();
  pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(suite.pageUrl);
  await page.waitForFunction(() => !!(window as any).__editorPage);
  await page.evaluate(async () => {
    const p = (window as any).__editorPage;
    p.mount(await p.setup({}));
  });
  await page.getByRole("list", { name: "Cues" }).getByRole("listitem").first().waitFor();
  await page.locator('[data-testid="timeline-tracks"] [data-element-id="s0"]').waitFor();
  await page.evaluate(() => (window as any).__TESSALINE_FAKE__.answer("split_subtitle_cue_at_caret", (a: any) => {
    // The engine's split, as far as these cases need it: at the caret, halving the time.
    const target = a.elements.find((e: any) => e.id === a.targetCueId);
    const chars = Array.from(target.content as string);
    const half = target.duration / 2;
    const first = { ...target, content: chars.slice(0, a.caretIndex).join("").trim(), duration: half };
    const second = { ...target, id: `${target.id}-b`, content: chars.slice(a.caretIndex).join("").trim(), startTime: target.startTime + half, duration: half };
    return { ok: true, elements: a.elements.flatMap((e: any) => (e.id === a.targetCueId ? [first, second] : [e])), nextSelectedElementId: second.id, reason: null };
  }));
  await page.evaluate(() => (window as any).__TESSALINE_FAKE__.answer("merge_subtitle_cue_down", (a: any) => {
    const i = a.elements.findIndex((e: any) => e.id === a.targetCueId);
    const [cue, next] = [a.elements[i], a.elements[i + 1]];
    const merged = { ...cue, content: `${cue.content} ${next.content}`, duration: next.startTime + next.duration - cue.startTime };
    const elements = a.elements.filter((_: unknown, j: number) => j !== i + 1).map((e: any, j: number) => (j === i ? merged : e));
    return { ok: true, elements, nextSelectedElementId: cue.id, reason: null };
  }));
}

async function shot(name: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

/**
 * Where a view does not show what the cue store holds, as lines "view cue: shown ≠
 * held" (none when every view agrees): the timeline's blocks (their text, and their
 * start and length read from their place on the page), the cue rows' texts, and the
 * overlay's texts and styles at the clock's time. Also the store's cues, to tell
 * when an undo has been applied.
 */
const views = () =>
  page.evaluate(() => {
    const editor = (window as any).__editorPage.editor();
    const round = (t: number) => Math.round(t * 100) / 100;
    // The shown text of a cue: trailing clause punctuation hidden, as the page is set.
    const shown = (t: string) => {
      let s = t.replace(/\s+$/u, "");
      while (/[,;:，、；：]$/u.test(s)) s = s.slice(0, -1).replace(/\s+$/u, "");
      return s;
    };
    const wrong: string[] = [];
    const expectSame = (what: string, drawn: unknown, held: unknown) => {
      if (drawn !== held) wrong.push(`${what}: ${String(drawn)} ≠ ${String(held)}`);
    };
    const store: string[] = [];
    for (const trackId of ["subs", "trans"]) {
      const cues = editor.subtitle.getCuesForTrack(trackId);
      for (const c of cues) store.push([c.id, c.content, round(c.startTime), round(c.duration), c.fontStyle, c.fontWeight].join("|"));
      const row = document.querySelector<HTMLElement>(`[data-track-row][data-track-id="${trackId}"]`)!;
      const pps = parseFloat(row.style.getPropertyValue("--timeline-pps"));
      const left = row.getBoundingClientRect().left;
      const blocks = new Map([...row.querySelectorAll<HTMLElement>("[data-element-id]")].map((b) => [b.dataset.elementId!, b]));
      for (const c of cues) {
        const b = blocks.get(c.id);
        blocks.delete(c.id);
        if (!b) {
          wrong.push(`timeline ${c.id}: no block`);
          continue;
        }
        const r = b.getBoundingClientRect();
        expectSame(`timeline ${c.id} text`, b.textContent, shown(c.content));
        expectSame(`timeline ${c.id} start`, round((r.left - left) / pps), round(c.startTime));
        expectSame(`timeline ${c.id} length`, round(r.width / pps), round(c.duration));
      }
      for (const id of blocks.keys()) wrong.push(`timeline ${id}: a block of no cue`);
    }
    for (const r of document.querySelectorAll<HTMLElement>('[role="list"][aria-label="Cues"] [data-cue-id]')) {
      const cue = editor.subtitle.getCue(r.dataset.cueId);
      expectSame(`row ${r.dataset.cueId}`, r.querySelector('[aria-label="Cue text"]')?.textContent, cue ? shown(cue.content) : "no cue");
    }
    const time = editor.playback.getSubtitleTime();
    const visible = editor.subtitle.getVisibleAt({ trackIds: ["subs", "trans"], time });
    const nodes = new Map([...document.querySelectorAll<HTMLElement>('[data-testid="subtitle-overlay"] [data-cue-id]')].map((n) => [n.dataset.cueId!, n]));
    for (const c of visible) {
      const n = nodes.get(c.id);
      nodes.delete(c.id);
      if (!n) {
        wrong.push(`overlay ${c.id}: not drawn`);
        continue;
      }
      expectSame(`overlay ${c.id} text`, n.textContent, shown(c.content));
      expectSame(`overlay ${c.id} style`, `${n.style.fontStyle} ${n.style.fontWeight}`, `${c.fontStyle} ${c.fontWeight}`);
    }
    for (const id of nodes.keys()) wrong.push(`overlay ${id}: drawn, not showing`);
    return { wrong, store };
  });

/** Every view shows the store's cues (polled briefly: a view may take a frame to draw). */
async function expectViewsShowStore(what: string) {
  await expect.poll(() => views().then((v) => v.wrong), { message: what, timeout: 1500 }).toEqual([]);
}

const row = (cueId: string) => page.locator(`[role="list"][aria-label="Cues"] [data-cue-id="${cueId}"]`);
const block = (cueId: string) => page.locator(`[data-testid="timeline-tracks"] [data-element-id="${cueId}"]`);
const storeText = (cueId: string) => page.evaluate((id) => (window as any).__editorPage.editor().subtitle.getCue(id)?.content ?? null, cueId);
const storeCue = (cueId: string) => page.evaluate((id) => JSON.parse(JSON.stringify((window as any).__editorPage.editor().subtitle.getCue(id))), cueId);

async function typeInto(cueId: string, label: "Cue text" | "Translation text", text: string) {
  await row(cueId).getByRole("textbox", { name: label }).click();
  const field = row(cueId).locator(`textarea[aria-label="${label}"]`);
  await field.press("Control+a");
  await field.pressSequentially(text);
  await field.press("Escape");
}

/** Drags from a point of a box by dx pixels, in steps, with the real mouse. */
async function dragBy(x: number, y: number, dx: number) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(x + (dx * i) / 8, y);
  await page.mouse.up();
}

interface Kind {
  name: string;
  /** Makes the edit through the page; resolves when the store shows it. */
  edit: () => Promise<void>;
}

const KINDS: Kind[] = [
  {
    name: "a cue's text typed in its row",
    edit: async () => {
      await typeInto("s0", "Cue text", "नमस्ते 👍🏽 é");
      await expect.poll(() => storeText("s0")).toBe("नमस्ते 👍🏽 é");
    },
  },
  {
    name: "a translation's text typed in its row",
    edit: async () => {
      await typeInto("s1", "Translation text", "STALE-CHECK نص");
      await expect.poll(() => storeText("t1")).toBe("STALE-CHECK نص");
    },
  },
  {
    name: "a text replaced in every cue",
    edit: async () => {
      await page.getByLabel("Search").fill("the");
      await page.getByRole("button", { name: "Find and replace" }).click();
      await page.getByLabel("Replace with").fill("THE");
      await page.getByRole("button", { name: "Replace all" }).click();
      await expect.poll(() => storeText("s0")).toBe("Welcome back to THE channel,");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Clear search" }).click();
    },
  },
  {
    name: "a split at the caret",
    edit: async () => {
      await row("s1").getByRole("textbox", { name: "Cue text" }).click();
      const field = row("s1").locator("textarea");
      await field.evaluate((f: HTMLTextAreaElement) => f.setSelectionRange(6, 6));
      await field.press("Enter");
      await expect.poll(() => storeText("s1-b")).toBe("we are looking at sourdough bread.");
    },
  },
  {
    name: "a merge with the next cue",
    edit: async () => {
      await row("s2").hover();
      await row("s2").getByRole("button", { name: "Merge down" }).click();
      await expect.poll(() => storeText("s2")).toBe("It takes about three days from start to finish; most of that is just waiting.");
    },
  },
  {
    name: "a block moved on the timeline",
    edit: async () => {
      const before = (await storeCue("s3")).startTime;
      const b = (await block("s3").boundingBox())!;
      await dragBy(b.x + b.width / 2, b.y + b.height / 2, 30);
      await expect.poll(async () => (await storeCue("s3")).startTime).toBeGreaterThan(before);
    },
  },
  {
    name: "a block trimmed on the timeline",
    edit: async () => {
      const before = (await storeCue("s5")).duration;
      await page.evaluate(() => (window as any).__editorPage.editor().selection.setSelectedElements({ elements: [{ trackId: "subs", elementId: "s5" }] }));
      const handle = block("s5").locator('[data-handle="right"]');
      await handle.waitFor();
      const h = (await handle.boundingBox())!;
      await dragBy(h.x + h.width / 2, h.y + h.height / 2, -12);
      await expect.poll(async () => (await storeCue("s5")).duration).toBeLessThan(before);
    },
  },
  {
    name: "a style set in the captions panel",
    edit: async () => {
      const before = (await storeCue("s0")).fontStyle;
      await page.getByRole("button", { name: "I", exact: true }).click();
      await expect.poll(async () => (await storeCue("s0")).fontStyle).not.toBe(before);
    },
  },
];

describe("after an edit, its undo and its redo", () => {
  for (const kind of KINDS) {
    it(`every view shows the cue store's cues: ${kind.name}`, async () => {
      await open();
      await expectViewsShowStore("before the edit");
      await kind.edit();
      await expectViewsShowStore("after the edit");
      const edited = await views().then((v) => v.store);
      // The keys reach the editor from the page, not from a field.
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await page.keyboard.press("Control+z");
      await expect.poll(() => views().then((v) => v.store)).not.toEqual(edited);
      await expectViewsShowStore("after the undo");
      await page.keyboard.press("Control+Shift+z");
      await expect.poll(() => views().then((v) => v.store)).toEqual(edited);
      await expectViewsShowStore("after the redo");
      await page.keyboard.press("Control+z");
      await expectViewsShowStore("after a second undo");
      if (kind.name.startsWith("a cue's text")) await shot("cue-views-after-undo");
    });
  }
});

// A right-to-left question ends at the left; the others start at their first word.
const DIRECTIONS = [
  { cue: "s0", translation: "t0", text: "שלום, מה שלומך היום?", dir: "rtl" },
  { cue: "s1", translation: "t1", text: "أهلا بكم في القناة!", dir: "rtl" },
  { cue: "s2", translation: "t2", text: "Hello, how are you today?", dir: "ltr" },
] as const;

/**
 * How an element lays out its text: "rtl" when the text's last character stands left
 * of its first word, "ltr" when right of it; and whether it matches :dir(rtl).
 */
const laidOut = (selector: string) =>
  page.evaluate((sel) => {
    const el = document.querySelector<HTMLElement>(sel);
    if (!el) return null;
    const nodes: Text[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text);
    const text = nodes.map((n) => n.data).join("");
    const rangeOf = (from: number, to: number) => {
      const r = document.createRange();
      let at = 0;
      for (const n of nodes) {
        if (from >= at && from <= at + n.length) r.setStart(n, from - at);
        if (to >= at && to <= at + n.length) {
          r.setEnd(n, to - at);
          break;
        }
        at += n.length;
      }
      return r.getBoundingClientRect();
    };
    const firstWord = rangeOf(0, text.search(/[\s,،]/u));
    const last = rangeOf(text.length - 1, text.length);
    const order = last.right <= firstWord.left + 1 ? "rtl" : last.left >= firstWord.right - 1 ? "ltr" : "unclear";
    const box = el.getBoundingClientRect();
    const line = rangeOf(0, text.length);
    return { order, matchesRtl: el.matches(":dir(rtl)"), lineCentre: line.left + line.width / 2, boxCentre: box.left + box.width / 2 };
  }, selector);

describe("every cue text reads in the direction of its first strong character", () => {
  it("in the overlay, the cue row, its field, its translation and the timeline block", async () => {
    await open();
    await page.evaluate((cases) => {
      const editor = (window as any).__editorPage.editor();
      const updates = cases.flatMap((c) => [
        { trackId: "subs", elementId: c.cue, updates: { content: c.text } },
        { trackId: "trans", elementId: c.translation, updates: { content: c.text } },
      ]);
      editor.timeline.updateElements({ updates, pushHistory: true });
    }, DIRECTIONS as unknown as { cue: string; translation: string; text: string }[]);

    for (const c of DIRECTIONS) {
      const start = await storeCue(c.cue).then((x) => x.startTime as number);
      await page.evaluate((t) => (window as any).__editorPage.editor().playback.seek({ time: t }), start + 0.1);
      const places = {
        overlay: `[data-testid="subtitle-overlay"] [data-cue-id="${c.cue}"]`,
        "overlay translation": `[data-testid="subtitle-overlay"] [data-cue-id="${c.translation}"]`,
        row: `[role="list"][aria-label="Cues"] [data-cue-id="${c.cue}"] [aria-label="Cue text"]`,
        "row translation": `[role="list"][aria-label="Cues"] [data-cue-id="${c.cue}"] [aria-label="Translation text"]`,
        "timeline block": `[data-testid="timeline-tracks"] [data-element-id="${c.cue}"] span`,
        "timeline translation block": `[data-testid="timeline-tracks"] [data-element-id="${c.translation}"] span`,
      };
      for (const [where, selector] of Object.entries(places)) {
        await expect.poll(() => laidOut(selector).then((l) => l && `${l.order} ${l.matchesRtl}`), { message: `${c.text} in the ${where}` }).toBe(`${c.dir} ${c.dir === "rtl"}`);
      }
      // A centred cue stays centred.
      const overlay = (await laidOut(places.overlay))!;
      expect(Math.abs(overlay.lineCentre - overlay.boxCentre), `${c.text} centred`).toBeLessThan(2);

      // The text fields take the direction of what they hold.
      for (const label of ["Cue text", "Translation text"]) {
        await row(c.cue).getByRole("textbox", { name: label }).click();
        const field = row(c.cue).locator(`textarea[aria-label="${label}"]`);
        const read = () => field.evaluate((f) => `${f.matches(":dir(rtl)")} ${getComputedStyle(f).direction} ${getComputedStyle(f).unicodeBidi}`);
        expect(await read(), `${c.text} in the ${label} field`).toBe(c.dir === "rtl" ? "true rtl plaintext" : "false ltr plaintext");
        await field.press("Escape");
      }
      if (c.cue === "s0") {
        mkdirSync(SCREENSHOT_DIR, { recursive: true });
        await page.getByTestId("preview-display-box").screenshot({ path: join(SCREENSHOT_DIR, "cue-direction-preview-hebrew.png") });
      }
    }
    await shot("cue-direction-editor");
    await renderExportedWebVtt();
  });
});

/**
 * The exported WebVTT file played by Chromium's own track rendering over a black
 * video made with ffmpeg, for a person to compare with the preview's screenshot.
 */
async function renderExportedWebVtt() {
  const vtt = await page.evaluate(() => (window as any).__editorPage.exportVtt() as string);
  const dir = mkdtempSync(join(tmpdir(), "tessaline-vtt-"));
  try {
    const video = join(dir, "black.webm");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=640x360:rate=25:duration=2", "-c:v", "libvpx", "-b:v", "200k", video]);
    const site = "http://webvtt.invalid";
    const player = await context.newPage();
    await player.route(`${site}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === "/black.webm") return route.fulfill({ body: readFileSync(video), contentType: "video/webm" });
      if (path === "/cues.vtt") return route.fulfill({ body: vtt, contentType: "text/vtt; charset=utf-8" });
      return route.fulfill({ contentType: "text/html; charset=utf-8", body: `<!doctype html><body style="margin:0;background:#222"><video width="640" height="360" src="/black.webm" muted><track default kind="subtitles" srclang="he" src="/cues.vtt"></video></body>` });
    });
    await player.goto(`${site}/`);
    await player.evaluate(async () => {
      const v = document.querySelector("video")!;
      if (v.readyState < 1) await new Promise((r) => v.addEventListener("loadedmetadata", r, { once: true }));
      v.textTracks[0]!.mode = "showing";
      v.currentTime = 0.1;
      await new Promise((r) => v.addEventListener("seeked", r, { once: true }));
    });
    await player.waitForTimeout(300);
    await player.locator("video").screenshot({ path: join(SCREENSHOT_DIR, "cue-direction-webvtt-hebrew.png") });
    await player.close();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
