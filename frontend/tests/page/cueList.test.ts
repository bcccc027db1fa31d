// The cue list of the editor page in Chromium over the fake native channel: where a
// click in a cue's text puts the caret, a field that shows all of a long cue with
// nothing over it, and the translation line's moves of a selection into a neighbour.
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Locator, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("editor-page");
let context: BrowserContext;
let page: Page;
let consoleLines: string[] = [];

afterEach(async () => {
  await context?.close();
});

async function open() {
  context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
  page = await context.newPage();
  consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(suite.pageUrl);
  await page.waitForFunction(() => !!(window as any).__editorPage);
  await page.evaluate(async () => {
    const p = (window as any).__editorPage;
    p.mount(await p.setup({}));
  });
  await page.getByRole("list", { name: "Cues" }).getByRole("listitem").first().waitFor();
}

async function shot(name: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

const row = (cueId: string) => page.locator(`[data-cue-id="${cueId}"]`);
const contents = (track: string) =>
  page.evaluate((t) => (window as any).__editorPage.editor().subtitle.getCuesForTrack(t).map((c: any) => c.content), track);
const setText = (track: string, id: string, content: string) =>
  page.evaluate(
    ([t, i, c]) => (window as any).__editorPage.editor().timeline.updateElements({ updates: [{ trackId: t, elementId: i, updates: { content: c } }], pushHistory: true }),
    [track, id, content] as const,
  );

/** Clicks the shown text at the left quarter of its character number `index`, or 20 px after its end (-1). */
async function clickCharacter(text: Locator, index: number) {
  const box = await text.evaluate((el, i) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    if (i < 0) {
      let last: Node | null = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) last = n;
      const r = document.createRange();
      r.setStart(last!, (last!.textContent ?? "").length - 1);
      r.setEnd(last!, (last!.textContent ?? "").length);
      const b = r.getBoundingClientRect();
      return { x: b.right + 20, y: b.top + b.height / 2 };
    }
    let rest = i;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const len = (n.textContent ?? "").length;
      if (rest < len) {
        const r = document.createRange();
        r.setStart(n, rest);
        r.setEnd(n, rest + 1);
        const b = r.getBoundingClientRect();
        return { x: b.left + b.width / 4, y: b.top + b.height / 2 };
      }
      rest -= len;
    }
    throw new Error(`no character ${i}`);
  }, index);
  await page.mouse.click(box.x, box.y);
}

const selection = (field: Locator) => field.evaluate((f: HTMLTextAreaElement) => [f.selectionStart, f.selectionEnd]);

describe("editing a cue's text", () => {
  it("puts the caret at the clicked character of the text and of its translation, and splits there with one Enter", async () => {
    await open();
    // Marks of a search split the shown text into several nodes; the count goes on across them.
    await page.getByRole("textbox", { name: "Search" }).fill("o");
    const cases: { cue: string; label: string; index: number; caret: number }[] = [
      // "today we are looking at sourdough bread." — the "w" of "we".
      { cue: "s1", label: "Cue text", index: 6, caret: 6 },
      // "Welcome back to the channel," is shown without its comma: a click on its last
      // character puts the caret there, and after the shown end at the raw end.
      { cue: "s0", label: "Cue text", index: 26, caret: 26 },
      { cue: "s0", label: "Cue text", index: -1, caret: 28 },
      // "Il faut environ trois jours du début à la fin ;" — the "t" of "trois".
      { cue: "s2", label: "Translation text", index: 16, caret: 16 },
    ];
    for (const c of cases) {
      await clickCharacter(row(c.cue).getByRole("textbox", { name: c.label }), c.index);
      const field = row(c.cue).locator(`textarea[aria-label="${c.label}"]`);
      await expect.poll(() => field.evaluate((f) => f === document.activeElement)).toBe(true);
      expect(await selection(field), `${c.cue} ${c.label}`).toEqual([c.caret, c.caret]);
      await field.press("Escape");
    }

    await page.getByRole("textbox", { name: "Search" }).fill("");
    // Focus from the keyboard puts the caret at the end.
    await row("s3").getByRole("textbox", { name: "Cue text" }).focus();
    const field = row("s3").locator("textarea");
    expect(await selection(field)).toEqual([29, 29]);
    await field.press("Escape");

    // One click and Enter split at the clicked character.
    await page.evaluate(() =>
      (window as any).__TESSALINE_FAKE__.answer("split_subtitle_cue_at_caret", (a: any) => {
        const target = a.elements.find((e: any) => e.id === a.targetCueId);
        const chars = Array.from(target.content as string);
        const first = { ...target, content: chars.slice(0, a.caretIndex).join("").trim(), duration: target.duration / 2 };
        const second = { ...target, id: "split-2", content: chars.slice(a.caretIndex).join("").trim(), startTime: target.startTime + target.duration / 2, duration: target.duration / 2 };
        return { ok: true, elements: a.elements.flatMap((e: any) => (e.id === a.targetCueId ? [first, second] : [e])), nextSelectedElementId: "split-2", reason: null };
      }),
    );
    await clickCharacter(row("s1").getByRole("textbox", { name: "Cue text" }), 6);
    await row("s1").locator("textarea").press("Enter");
    await expect.poll(() => contents("subs").then((c) => c.slice(1, 3))).toEqual(["today", "we are looking at sourdough bread."]);
    expect(consoleLines.filter((l) => l.startsWith("pageerror"))).toEqual([]);
  });

  it("shows all of a long cue's text in its growing field while editing, with nothing over it", async () => {
    await open();
    const long = "This is a long cue that keeps going well past the width of the list, so that its text wraps over several lines";
    await setText("subs", "s1", long);
    await setText("trans", "t1", `${long} (traduction)`);
    const text = row("s1").getByRole("textbox", { name: "Cue text" });
    const buttons = row("s1").getByRole("button", { name: "Delete cue" }).locator("..");
    // Hovered, the row's buttons lie beside or below the text, not over it.
    await text.hover();
    const overlap = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
      a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    expect(overlap((await text.boundingBox())!, (await buttons.boundingBox())!)).toBe(false);

    await clickCharacter(text, 0);
    const field = row("s1").locator("textarea");
    // The whole text in view: nothing to scroll, and the first line at the top.
    const fit = () => field.evaluate((f: HTMLTextAreaElement) => ({ lines: Math.round(f.clientHeight / parseFloat(getComputedStyle(f).lineHeight)), hidden: f.scrollHeight - f.clientHeight, top: f.scrollTop }));
    const before = await fit();
    expect(before.lines).toBeGreaterThan(2);
    expect([before.hidden <= 1, before.top]).toEqual([true, 0]);
    await field.press("Control+End");
    await field.pressSequentially(" and it goes on for another line or two while it is being typed");
    const after = await fit();
    expect(after.lines).toBeGreaterThan(before.lines);
    expect([after.hidden <= 1, after.top]).toEqual([true, 0]);
    expect(overlap((await field.boundingBox())!, (await buttons.boundingBox())!)).toBe(false);
    await shot("cue-list-long-cue-editing");
    await field.press("Escape");

    await row("s1").getByRole("textbox", { name: "Translation text" }).click();
    const translation = row("s1").locator('textarea[aria-label="Translation text"]');
    const t = await translation.evaluate((f: HTMLTextAreaElement) => ({ hidden: f.scrollHeight - f.clientHeight, lines: Math.round(f.clientHeight / parseFloat(getComputedStyle(f).lineHeight)) }));
    expect(t.hidden <= 1 && t.lines > 2).toBe(true);
    await translation.press("Escape");
  });
});

// The engine's partial move, as far as these cases need it: the selected part goes to
// the end of the previous cue or the start of the next one.
const MOVE_ANSWER = `
  window.__TESSALINE_FAKE__.answer("move_partial_cue_to_neighbor", (a) => {
    const list = a.elements.map((e) => ({ ...e }));
    const i = list.findIndex((e) => e.id === a.targetCueId);
    const chars = Array.from(list[i].content);
    const part = chars.slice(a.selectionStart, a.selectionEnd).join("").trim();
    const rest = (a.direction === "next" ? chars.slice(0, a.selectionStart) : chars.slice(a.selectionEnd)).join("").trim();
    const j = a.direction === "next" ? i + 1 : i - 1;
    list[i].content = rest;
    list[j].content = a.direction === "next" ? part + " " + list[j].content : list[j].content + " " + part;
    return { ok: true, elements: list, nextSelectedElementId: list[j].id, reason: null };
  });
`;

describe("row layout", () => {
  /** Each listed row: its height, the room under its last text, and where its texts and bar lie. */
  const rows = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[role="list"][aria-label="Cues"] [role="listitem"]')].map((r) => {
        const style = getComputedStyle(r);
        const box = r.getBoundingClientRect();
        const texts = [...r.querySelectorAll('[aria-label="Cue text"], [aria-label="Translation text"]')].map((t) => t.getBoundingClientRect().toJSON());
        const bar = r.querySelector('button[aria-label="Delete cue"]')?.parentElement?.parentElement;
        const contentBottom = box.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom);
        return {
          id: (r as HTMLElement).dataset.cueId!,
          top: box.top,
          height: box.height,
          spare: contentBottom - Math.max(...texts.map((t) => t.bottom)),
          texts,
          bar: bar ? bar.getBoundingClientRect().toJSON() : null,
        };
      }),
    );
  const overlap = (a: { x: number; y: number; width: number; height: number }, b: typeof a) =>
    a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  it("makes rows no taller than their texts, and shows the counts and buttons over the gap below without moving a row", async () => {
    await open();
    const long = "This is a long cue that keeps going well past the width of the list, so that its text wraps over several lines";
    await setText("subs", "s2", long);
    await setText("trans", "t3", "");
    await expect.poll(async () => (await rows()).find((r) => r.id === "s2")?.texts[0]!.height ?? 0).toBeGreaterThan(40);
    const before = await rows();
    expect(before.length).toBeGreaterThan(3);
    // One line, several lines, an empty translation: nothing under the last text but the padding.
    for (const r of before) {
      expect([r.id, r.spare]).toEqual([r.id, expect.closeTo(0, 0)]);
      expect([r.id, r.bar]).toEqual([r.id, null]);
    }

    await row("s2").getByRole("textbox", { name: "Cue text" }).hover();
    await expect.poll(async () => (await rows()).find((r) => r.id === "s2")!.bar).not.toBeNull();
    const hovered = await rows();
    expect(hovered.map((r) => [r.id, r.top, r.height])).toEqual(before.map((r) => [r.id, r.top, r.height]));
    const i = hovered.findIndex((r) => r.id === "s2");
    const bar = hovered[i]!.bar!;
    for (const t of [...hovered[i]!.texts, ...hovered[i + 1]!.texts]) expect([overlap(bar, t), bar, t]).toEqual([false, bar, t]);
    expect(await row("s2").getByText(/^\d+ chars →/).isVisible()).toBe(true);
    await shot("cue-list-row-hovered");
    // The bar lies over the next row, and its buttons take the clicks there.
    const hit = await row("s2").getByRole("button", { name: "Delete cue" }).evaluate((b) => {
      const r = b.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.bottom - 2)?.closest("button") === b;
    });
    expect(hit).toBe(true);

    // By keyboard: with the focus in a row its buttons show and Tab reaches them.
    await page.mouse.move(0, 0);
    await row("s3").focus();
    await expect.poll(() => row("s3").getByRole("button", { name: "Delete cue" }).isVisible()).toBe(true);
    await row("s3").getByRole("button", { name: "Add line" }).focus();
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Delete cue");
  });
});

describe("white space of the shown texts", () => {
  it("shows line breaks, tabs, runs of spaces and spaces at either end as typed, and puts the caret at the clicked character after them", async () => {
    await open();
    const cases: Array<[string, string]> = [
      ["s2", "first line\nsecond line"],
      ["s3", "two  spaces and\ta tab"],
      ["s4", " a space before"],
      ["s5", "one space between words"],
    ];
    for (const [id, text] of cases) await setText("subs", id, text);
    for (const [id, text] of cases) {
      const shown = row(id).getByRole("textbox", { name: "Cue text" });
      // innerText follows the rendering: collapsed white space would be missing from it.
      await expect.poll(() => shown.evaluate((el) => (el as HTMLElement).innerText)).toBe(text);
    }
    const lines = await row("s2").getByRole("textbox", { name: "Cue text" }).evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    expect(lines).toBeCloseTo(2, 0);
    // The character after the run of spaces is where the click lands.
    const field = row("s3").getByRole("textbox", { name: "Cue text" });
    await clickCharacter(field, 5);
    const editing = row("s3").locator("textarea");
    await editing.waitFor();
    expect(await selection(editing)).toEqual([5, 5]);
  });
});

describe("moving part of a translation into a neighbour", () => {
  it("offers the move for a proper ending or beginning on the translation track, moves it as one undo step and keeps the field", async () => {
    await open();
    await page.evaluate(MOVE_ANSWER);
    const selected = () => page.evaluate(() => (window as any).__editorPage.editor().selection.getSelectedElements());
    const before = await selected();
    const field = row("s2").locator('textarea[aria-label="Translation text"]');
    const bar = (name: string) => row("s2").getByRole("button", { name });

    await row("s2").getByRole("textbox", { name: "Translation text" }).click();
    // "Il faut environ trois jours du début à la fin ;": the last 10 characters.
    await field.press("Control+End");
    for (let i = 0; i < 10; i++) await field.press("Shift+ArrowLeft");
    await bar("Move to next cue").waitFor();
    expect(await bar("Move to next cue").getAttribute("title")).toBe("Move translation selection into next cue");
    expect(await bar("Move to previous cue").count()).toBe(0);
    await shot("cue-list-translation-move-bar");
    await bar("Move to next cue").click();

    await expect.poll(() => contents("trans").then((c) => c.slice(2, 4))).toEqual(["Il faut environ trois jours du début", "à la fin ; la plupart du temps, on attend."]);
    const call = (await page.evaluate(() => (window as any).__TESSALINE_FAKE__.callsOf("move_partial_cue_to_neighbor")))[0].args;
    expect([call.targetCueId, call.selectionStart, call.selectionEnd, call.direction, call.elements.length]).toEqual(["t2", 37, 47, "next", 10]);
    expect(await contents("subs").then((c) => c[2])).toBe("It takes about three days from start to finish;");
    // The field goes on with the new text, the caret at its end; the selection is the one before.
    await expect.poll(() => field.evaluate((f: HTMLTextAreaElement) => [f === document.activeElement, f.value, f.selectionStart])).toEqual([true, "Il faut environ trois jours du début", 36]);
    expect(await selected()).toEqual(before);
    await field.press("Escape");
    await page.getByRole("button", { name: "Undo" }).click();
    await expect.poll(() => contents("trans").then((c) => c.slice(2, 4))).toEqual(["Il faut environ trois jours du début à la fin ;", "la plupart du temps, on attend."]);

    // A beginning goes into the previous cue; the first cue of the track has none.
    await row("s3").getByRole("textbox", { name: "Translation text" }).click();
    const next = row("s3").locator('textarea[aria-label="Translation text"]');
    await next.press("Control+Home");
    for (let i = 0; i < 10; i++) await next.press("Shift+ArrowRight");
    await row("s3").getByRole("button", { name: "Move to previous cue" }).click();
    await expect.poll(() => contents("trans").then((c) => c.slice(2, 4))).toEqual(["Il faut environ trois jours du début à la fin ; la plupart", "du temps, on attend."]);
    await expect.poll(() => next.evaluate((f: HTMLTextAreaElement) => [f === document.activeElement, f.selectionStart, f.selectionEnd])).toEqual([true, 0, 0]);
    await next.press("Escape");

    await row("s0").getByRole("textbox", { name: "Translation text" }).click();
    const first = row("s0").locator('textarea[aria-label="Translation text"]');
    await first.press("Control+Home");
    for (let i = 0; i < 3; i++) await first.press("Shift+ArrowRight");
    await page.waitForTimeout(200);
    expect(await row("s0").getByRole("button", { name: /Move to/ }).count()).toBe(0);
  });
});

describe("moving part of a cue or its translation into a neighbour", () => {
  it("keeps the move when the field is left: what was typed before it and the move are an undo step each", async () => {
    await open();
    await page.evaluate(MOVE_ANSWER);
    const cases = [
      {
        track: "subs", label: "Cue text", select: "finish;".length,
        before: ["It takes about three days from start to finish;", "most of that is just waiting."],
        typed: ["Oh, It takes about three days from start to finish;", "most of that is just waiting."],
        moved: ["Oh, It takes about three days from start to", "finish; most of that is just waiting."],
      },
      {
        track: "trans", label: "Translation text", select: "fin ;".length,
        before: ["Il faut environ trois jours du début à la fin ;", "la plupart du temps, on attend."],
        typed: ["Oh, Il faut environ trois jours du début à la fin ;", "la plupart du temps, on attend."],
        moved: ["Oh, Il faut environ trois jours du début à la", "fin ; la plupart du temps, on attend."],
      },
    ];
    const pair = (track: string) => () => contents(track).then((c) => c.slice(2, 4));
    for (const c of cases) {
      await row("s2").getByRole("textbox", { name: c.label }).click();
      const field = row("s2").locator(`textarea[aria-label="${c.label}"]`);
      await field.press("Control+Home");
      await field.pressSequentially("Oh, ");
      await field.press("Control+End");
      for (let i = 0; i < c.select; i++) await field.press("Shift+ArrowLeft");
      await row("s2").getByRole("button", { name: "Move to next cue" }).click();
      await expect.poll(pair(c.track), c.track).toEqual(c.moved);
      await expect.poll(() => field.evaluate((f: HTMLTextAreaElement) => f.value)).toBe(c.moved[0]);
      // Left with nothing typed since the move: the move stays.
      await field.press("Escape");
      await expect.poll(() => field.count()).toBe(0);
      expect(await pair(c.track)(), c.track).toEqual(c.moved);
      await page.getByRole("button", { name: "Undo" }).click();
      await expect.poll(pair(c.track), c.track).toEqual(c.typed);
      await page.getByRole("button", { name: "Undo" }).click();
      await expect.poll(pair(c.track), c.track).toEqual(c.before);
    }
  });
});

describe("tooltips", () => {
  it("shows an element's title after a rest, follows it, and goes when the element goes or a button is pressed", async () => {
    await open();
    const tips = () => page.getByRole("tooltip").allTextContents();
    await page.getByRole("button", { name: "Keyboard shortcuts" }).hover();
    await expect.poll(tips).toEqual(["Keyboard shortcuts"]);
    // A disabled control tells why it is.
    await page.getByRole("button", { name: "Redo" }).hover();
    await expect.poll(tips).toEqual(["Redo (Ctrl+Shift+Z)"]);
    await page.mouse.down();
    await expect.poll(tips).toEqual([]);
    await page.mouse.up();

    // The element goes away under the resting pointer: its tooltip goes with it.
    await row("s4").hover();
    await row("s4").getByRole("button", { name: "Delete cue" }).hover();
    await expect.poll(tips).toEqual(["Delete cue"]);
    await page.evaluate(() => {
      const editor = (window as any).__editorPage.editor();
      const cues = editor.subtitle.getCuesForTrack("subs").filter((c: any) => c.id !== "s4");
      editor.timeline.replaceTextTrackElements({ trackId: "subs", elements: cues, pushHistory: true });
    });
    await expect.poll(() => row("s4").count()).toBe(0);
    await expect.poll(tips).toEqual([]);
  });
});

