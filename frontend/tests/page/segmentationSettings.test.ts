// The segmentation settings panel in Chromium: typing, leaving and Enter in its
// number fields, and what reaches the preferences.
import { beforeEach, afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const PREF = "tessaline:subtitle-segmentation";
const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("segmentation-panel");
let context: BrowserContext;
let page: Page;

async function openPanel(preferences: Record<string, string> = {}) {
  context = await suite.browser.newContext({ viewport: { width: 700, height: 1100 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, preferences }) });
  page = await context.newPage();
  await page.goto(`${suite.pageUrl}`);
  await page.getByLabel("Max lines per cue").waitFor();
}

beforeEach(async () => {
  await openPanel();
});

afterEach(async () => {
  await context?.close();
});

const stored = async () => {
  const prefs = await page.evaluate(() => ({ ...(window as any).__TESSALINE_FAKE__.preferences }));
  return prefs[PREF] === undefined ? null : JSON.parse(prefs[PREF]);
};
const settings = () => page.evaluate(() => {
  const s = (window as any).__segmentationSettings.getState();
  return { maxLines: s.maxLines, charsPerLineOverrides: s.charsPerLineOverrides };
});
const setPreferenceCalls = () =>
  page.evaluate(() => (window as any).__TESSALINE_FAKE__.callsOf("set_preference").length as number);

describe("segmentation settings panel", () => {
  it.each([
    { typed: "100", shown: "80" },
    { typed: "5", shown: "10" },
  ])("stores $shown for $typed typed into a characters field and left", async ({ typed, shown }) => {
    const english = page.getByLabel("English", { exact: true });
    await english.fill(typed);
    expect((await settings()).charsPerLineOverrides).toEqual({});
    await english.press("Tab");
    await expect.poll(() => english.inputValue()).toBe(shown);
    await expect.poll(stored).toEqual({ state: { maxLines: 1, charsPerLineOverrides: { en: Number(shown) } }, version: 0 });
  });

  it("restores the shown value for letters and stores nothing", async () => {
    const japanese = page.getByLabel("Japanese", { exact: true });
    await japanese.fill("");
    await japanese.pressSequentially("abc");
    await page.getByLabel("Max lines per cue").focus();
    await expect.poll(() => japanese.inputValue()).toBe("25");
    expect(await setPreferenceCalls()).toBe(0);
    expect(await stored()).toBeNull();
  });

  it("commits on Enter, which also leaves the field", async () => {
    const thai = page.getByLabel("Thai", { exact: true });
    await thai.fill("44");
    await thai.press("Enter");
    expect(await thai.evaluate((el) => el === document.activeElement)).toBe(false);
    await expect.poll(async () => (await settings()).charsPerLineOverrides).toEqual({ th: 44 });
  });

  it("does not overwrite what is being typed with an outside change", async () => {
    const korean = page.getByLabel("Korean", { exact: true });
    await korean.fill("3");
    await page.evaluate(() => (window as any).__segmentationSettings.getState().setCharsPerLineOverride("ko", 50));
    expect(await korean.inputValue()).toBe("3");
    await korean.pressSequentially("3");
    await korean.press("Tab");
    await expect.poll(async () => (await settings()).charsPerLineOverrides).toEqual({ ko: 33 });
    await page.evaluate(() => (window as any).__segmentationSettings.getState().setCharsPerLineOverride("ko", 60));
    await expect.poll(() => korean.inputValue()).toBe("60");
  });

  it.each([
    { typed: "3", stored: 2 },
    { typed: "0", stored: 1 },
  ])("clamps $typed in the lines field to $stored", async ({ typed, stored: expected }) => {
    const lines = page.getByLabel("Max lines per cue");
    await lines.fill(typed);
    await expect.poll(async () => (await settings()).maxLines).toBe(expected);
    await expect.poll(() => lines.inputValue()).toBe(String(expected));
    await expect.poll(async () => (await stored())?.state.maxLines).toBe(expected);
  });

  it("shows the stored settings and the defaults of each language", async () => {
    await context.close();
    await openPanel({ [PREF]: JSON.stringify({ state: { maxLines: 2, charsPerLineOverrides: { ja: 18 } }, version: 0 }) });
    await expect.poll(() => page.getByLabel("Max lines per cue").inputValue()).toBe("2");
    expect(await page.getByLabel("Japanese", { exact: true }).inputValue()).toBe("18");
    expect(await page.getByText(/^default: \d+$/).count()).toBe(21);
    await expect.poll(() => page.getByText("Configure max characters per line for each language. Applies to all new projects.").count()).toBe(1);
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.locator("#root").screenshot({ path: join(SCREENSHOT_DIR, "segmentation-settings-panel.png") });
  });
});
