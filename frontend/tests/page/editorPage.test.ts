// The editor page in Chromium over the fake native channel: the frame with a real
// transcript, the export menu, the style panel and an edit in the cue list.
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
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

async function open(options: { count?: number; translations?: boolean; silent?: boolean } = {}) {
  context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1", assetUrlPrefix: "asset://localhost" }) });
  page = await context.newPage();
  consoleLines = [];
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(`${suite.pageUrl}`);
  await page.waitForFunction(() => !!(window as any).__editorPage);
  await page.evaluate(async (o) => {
    const p = (window as any).__editorPage;
    const id = await p.setup(o);
    p.mount(id);
  }, options);
  try {
    await page
      .getByRole("list", { name: "Cues" })
      .or(page.getByText("No subtitles yet. Generate a transcript first."))
      .or(page.getByRole("button", { name: "Add subtitle" }))
      .waitFor({ timeout: 10_000 });
  } catch (error) {
    await shot("editor-page-stuck");
    console.log(consoleLines, await page.locator("#root").innerText());
    throw error;
  }
}

async function shot(name: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

const contents = (track: string) =>
  page.evaluate((t) => (window as any).__editorPage.editor().subtitle.getCuesForTrack(t).map((c: any) => c.content), track);

describe("editor page", () => {
  it("shows the header, the captions panel, the preview and the cue list with translations", async () => {
    await open();
    await expect.poll(() => page.getByTestId("project-title").textContent()).toBe("Sourdough at home");
    await expect.poll(() => page.getByRole("listitem").count()).toBe(10);
    await page.getByText("Position Y").waitFor();
    await expect.poll(() => page.getByText("85%").count()).toBeGreaterThan(0);
    await page.getByRole("listitem").first().hover();
    await shot("editor-page");
    await page.getByRole("button", { name: "Export" }).click();
    await page.getByText("Export as .srt").hover();
    await page.getByRole("menuitem", { name: "Bilingual" }).waitFor();
    await shot("editor-export-menu");
    expect(consoleLines).toEqual([]);
  });

  it("makes a text edit in the cue list one undo step", async () => {
    await open();
    const row = page.getByRole("listitem").first();
    await row.getByRole("textbox", { name: "Cue text" }).click();
    const field = row.locator("textarea");
    await field.press("End");
    await field.pressSequentially(" friends");
    await expect.poll(() => contents("subs").then((c) => c[0])).toBe("Welcome back to the channel, friends");
    await field.press("Escape");
    await page.getByRole("button", { name: "Undo" }).click();
    await expect.poll(() => contents("subs").then((c) => c[0])).toBe("Welcome back to the channel,");
  });

  it("replaces literally with $&", async () => {
    await open();
    await page.getByLabel("Search").fill("bread");
    await expect.poll(() => page.getByRole("listitem").count()).toBe(1);
    await page.getByRole("button", { name: "Find and replace" }).click();
    await page.getByText("1 match").waitFor();
    await page.getByLabel("Replace with").fill("$&");
    await page.getByRole("button", { name: "Replace all" }).click();
    await expect.poll(() => contents("subs").then((c) => c[1])).toBe("today we are looking at sourdough $&.");
  });

  it("shows the upgrade notice while a migration runs", async () => {
    await open();
    // The coordinator publishes only the idle state today; one in progress is set by hand.
    await page.evaluate(() => {
      const projects = (window as any).__editorPage.editor().library;
      projects.migrationCoordinator.migrationState = { isMigrating: true, fromVersion: 5, toVersion: 6, projectName: "Sourdough at home" };
      projects.notify();
    });
    const notice = page.getByRole("dialog", { name: "Updating project" });
    await notice.getByText('Upgrading "Sourdough at home" from v5 to v6').waitFor();
    await page.keyboard.press("Escape");
    expect(await notice.isVisible()).toBe(true);
    await page.evaluate(() => {
      const projects = (window as any).__editorPage.editor().library;
      projects.migrationCoordinator.migrationState = { isMigrating: false, fromVersion: null, toVersion: null, projectName: null };
      projects.notify();
    });
    await notice.waitFor({ state: "hidden" });
  });

  it("shows the empty states without cues", async () => {
    await open({ count: 0, translations: false });
    await page.getByText("No generated subtitle cues yet.", { exact: false }).waitFor();
    expect(await page.getByRole("button", { name: "Export" }).isDisabled()).toBe(true);
    await shot("editor-page-empty");
  });

  it("says that a video without sound has no transcript, and takes a cue written by hand", async () => {
    await open({ silent: true });
    await page.getByText("This video has no audio track, so no transcript can be made. You can add subtitles by hand.").waitFor();
    expect(await page.getByText("Generate a transcript first").count()).toBe(0);
    expect(await page.getByText("source file is missing").count()).toBe(0);
    await shot("editor-page-no-audio");
    await page.getByRole("button", { name: "Add subtitle" }).click();
    // The new cue's field has the focus: what is typed goes into it.
    const field = page.getByRole("list", { name: "Cues" }).locator("textarea");
    await field.waitFor();
    await expect.poll(() => field.evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.type("Footsteps on gravel");
    await page.keyboard.press("Escape");
    const cues = () =>
      page.evaluate(() =>
        (window as any).__editorPage.editor().timeline.getTracks().filter((t: any) => t.type === "text").map((t: any) => [t.name, t.elements.map((e: any) => [e.content, e.startTime, e.duration])]),
      );
    await expect.poll(cues).toEqual([["Subtitles", [["Footsteps on gravel", 0, 5]]]]);
    await shot("editor-page-cue-by-hand");
    // Typing and adding are two undo steps.
    await page.getByRole("button", { name: "Undo" }).click();
    await expect.poll(cues).toEqual([["Subtitles", [["", 0, 5]]]]);
    await page.getByRole("button", { name: "Undo" }).click();
    await page.getByRole("button", { name: "Add subtitle" }).waitFor();
  });
});

// React's developer-tools hook, installed before the page's scripts: after each commit
// it notes which cue rows rendered. A row component that rendered has new hook state;
// one that was skipped keeps the state object of its last render.
const RENDER_COUNTER = `
  window.__rowRenders__ = [];
  const seen = new Map();
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject() { return 1; },
    checkDCE() {},
    onScheduleFiberRoot() {},
    onCommitFiberUnmount() {},
    onPostCommitFiberRoot() {},
    onCommitFiberRoot(_id, root) {
      const stack = [root.current];
      while (stack.length) {
        const f = stack.pop();
        const p = f.memoizedProps;
        if (f.tag === 5 && p && p.role === "listitem" && p["data-cue-id"] && f.return) {
          const id = p["data-cue-id"];
          if (seen.get(id) !== f.return.memoizedState) {
            seen.set(id, f.return.memoizedState);
            window.__rowRenders__.push(id);
          }
          continue;
        }
        if (f.sibling) stack.push(f.sibling);
        if (f.child) stack.push(f.child);
      }
    },
  };
`;

describe("cue list with 5,000 cues", () => {
  it("renders only the edited row for a keystroke, and asks no capabilities again for a text change", async () => {
    context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
    await context.addInitScript({ content: RENDER_COUNTER });
    page = await context.newPage();
    await page.goto(suite.pageUrl);
    await page.waitForFunction(() => !!(window as any).__editorPage);
    await page.evaluate(async () => {
      const p = (window as any).__editorPage;
      p.mount(await p.setup({ count: 5000 }));
    });
    const rows = page.getByRole("list", { name: "Cues" }).getByRole("listitem");
    await rows.first().waitFor();
    const visible = await rows.count();
    expect(visible).toBeGreaterThan(10);
    await rows.nth(2).getByRole("textbox", { name: "Cue text" }).click();
    const field = rows.nth(2).locator("textarea");
    await field.press("Control+End");
    const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    await settle();
    const capabilityCalls = () =>
      page.evaluate(() => (window as any).__TESSALINE_FAKE__.calls.filter((c: { cmd: string }) => c.cmd === "get_subtitle_cue_capabilities").length);
    const before = await capabilityCalls();
    await page.evaluate(() => ((window as any).__rowRenders__ = []));

    await field.press("s");
    await settle();
    // The edited row may render more than once (its text, then its caret).
    expect(await page.evaluate(() => [...new Set((window as any).__rowRenders__)])).toEqual(["s2"]);
    expect(await capabilityCalls()).toBe(before);
    expect(await contents("subs").then((c) => c[2])).toBe("It takes about three days from start to finish;s");

    // Leaving the field commits the edit: the row and its neighbours still show the
    // typed text, and a timing change asks the rows' capabilities again.
    await field.press("Escape");
    await expect.poll(() => rows.nth(2).getByRole("textbox", { name: "Cue text" }).textContent()).toBe("It takes about three days from start to finish;s");
    const afterEdit = await capabilityCalls();
    await page.evaluate(() => {
      const editor = (window as any).__editorPage.editor();
      editor.timeline.updateElements({ updates: [{ trackId: "subs", elementId: "s4", updates: { duration: 2 } }], pushHistory: true });
    });
    const shownRows = await rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-cue-id")));
    const askedAgain = () =>
      page.evaluate((n) => {
        const calls = (window as any).__TESSALINE_FAKE__.calls.filter((c: { cmd: string }) => c.cmd === "get_subtitle_cue_capabilities");
        return [...new Set(calls.slice(n).map((c: { args: { targetCueId: string } }) => c.args.targetCueId))].sort();
      }, afterEdit);
    await expect.poll(askedAgain).toEqual([...shownRows].sort());
  });
});
