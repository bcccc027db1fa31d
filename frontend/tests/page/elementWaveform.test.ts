// Waveform strips in Chromium on real canvases at a pixel ratio of 2: the bars,
// the placeholder while nothing is written, "failed", the visible slice of a
// long box, and the redraw on a theme switch.
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";
import type { StripConfig } from "./element-waveform/main";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("element-waveform");
let context: BrowserContext;
let page: Page;
let consoleLines: string[] = [];

afterEach(async () => {
  await context?.close();
});

async function open(strips: StripConfig[]) {
  context = await suite.browser.newContext({ viewport: { width: 800, height: 400 }, deviceScaleFactor: 2 });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
  page = await context.newPage();
  consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(`${suite.pageUrl}`);
  await page.waitForFunction(() => !!(window as any).__wave);
  await page.evaluate((s) => (window as any).__wave.mount(s), strips as any);
}

const stateOf = (id: string) =>
  page.getByTestId(`box-${id}`).locator("[data-waveform-state]").getAttribute("data-waveform-state");

/** The strip's canvas: its sizes, and per device column the painted height and colour at the bottom. */
function canvasOf(id: string) {
  return page.evaluate((boxId) => {
    const canvas = document.querySelector(`[data-testid="box-${boxId}"] canvas`) as HTMLCanvasElement | null;
    if (!canvas) return null;
    const ctx = canvas.getContext("2d")!;
    const { width, height } = canvas;
    const data = ctx.getImageData(0, 0, width, height).data;
    const heights: number[] = [];
    for (let x = 0; x < width; x++) {
      let h = 0;
      for (let y = height - 1; y >= 0 && data[(y * width + x) * 4 + 3]! > 0; y--) h++;
      heights.push(h);
    }
    const bottom = (x: number) => Array.from(data.slice(((height - 1) * width + x) * 4, ((height - 1) * width + x) * 4 + 4));
    return { width, height, cssLeft: canvas.style.left, cssWidth: canvas.style.width, heights, bottom };
  }, id);
}

async function bottomPixel(id: string, x: number): Promise<number[]> {
  return page.evaluate(
    ([boxId, col]) => {
      const canvas = document.querySelector(`[data-testid="box-${boxId}"] canvas`) as HTMLCanvasElement;
      return Array.from(canvas.getContext("2d")!.getImageData(col as number, canvas.height - 1, 1, 1).data);
    },
    [id, x] as const,
  );
}

describe("ElementWaveform on a canvas", () => {
  it("draws bars, the placeholder, and nothing when failed", async () => {
    await open([
      { id: "ready", left: 20, width: 300, trimStart: 0, duration: 6, waveformStatus: "ready", bytes: { ramp: 60 } },
      { id: "writing", left: 20, width: 300, trimStart: 0, duration: 6, waveformStatus: "generating", bytes: "empty" },
      { id: "failed", left: 20, width: 300, trimStart: 0, duration: 6, waveformStatus: "failed", bytes: { ramp: 60 } },
      { id: "missing", left: 20, width: 300, trimStart: 0, duration: 6, waveformStatus: "ready", bytes: "fail" },
    ]);
    await expect.poll(() => stateOf("ready")).toBe("ready");
    await expect.poll(() => stateOf("failed")).toBe("failed");
    await expect.poll(() => stateOf("missing")).toBe("failed");
    expect(await stateOf("writing")).toBe("loading");

    const ready = (await canvasOf("ready"))!;
    expect([ready.width, ready.height, ready.cssWidth]).toEqual([600, 70, "300px"]);
    // 60 bars over 300 px, rising: the last bar is full height (at 2× device pixels).
    expect(ready.heights[5]).toBeGreaterThan(0);
    expect(ready.heights[598]).toBeGreaterThanOrEqual(68);
    expect(ready.heights[598]!).toBeGreaterThan(ready.heights[300]!);
    expect(ready.heights[300]!).toBeGreaterThan(ready.heights[10]!);

    const placeholder = (await canvasOf("writing"))!;
    expect(Math.max(...placeholder.heights)).toBeLessThanOrEqual(8);
    expect(placeholder.heights.filter((h) => h > 0).length).toBeGreaterThan(300);
    const faint = await bottomPixel("writing", 1);
    expect(faint[3]).toBeGreaterThan(100);
    expect(faint[3]).toBeLessThan(160);

    expect(await canvasOf("failed")).toBeNull();
    expect(await canvasOf("missing")).toBeNull();
    expect(consoleLines.some((l) => l.includes("Waveform read failed: waveform file missing"))).toBe(true);

    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const file = join(SCREENSHOT_DIR, "element-waveform.png");
    writeFileSync(file, await page.screenshot({ clip: { x: 0, y: 0, width: 400, height: 170 } }));
  });

  it("reads only the visible part of a long box and 240 px around it", async () => {
    // 4000 px for 400 s: 0.1 s per pixel; the viewport shows 600 px from the box's 1000th.
    await open([{ id: "long", left: 0, width: 4000, trimStart: 10, duration: 400, waveformStatus: "ready", bytes: { ramp: 100 } }]);
    await page.getByTestId("viewport").evaluate((v) => (v.scrollLeft = 1000));
    await expect.poll(async () => (await canvasOf("long"))?.cssLeft).toBe("760px");
    const reads = (await page.evaluate(() => (window as any).__TESSALINE_FAKE__.callsOf("read_waveform_window"))) as {
      args: { startTime: number; endTime: number };
    }[];
    expect(reads.at(-1)!.args).toMatchObject({ startTime: 86, endTime: 194 });
    expect((await canvasOf("long"))!.cssWidth).toBe("1080px");
  });

  it("a scroll leaves the drawn strip in place until the new window is read, then draws it there", async () => {
    await open([{ id: "long", left: 0, width: 4000, trimStart: 10, duration: 400, waveformStatus: "ready", bytes: { ramp: 100 } }]);
    await expect.poll(async () => (await canvasOf("long"))?.cssWidth).toBe("840px");
    const before = (await canvasOf("long"))!;
    await page.evaluate(() => (window as any).__wave.holdReads());
    await page.getByTestId("viewport").evaluate((v) => (v.scrollLeft = 1000));
    // The new slice's window is asked for (and held).
    await expect
      .poll(async () => ((await page.evaluate(() => (window as any).__TESSALINE_FAKE__.callsOf("read_waveform_window"))) as { args: unknown }[]).at(-1)!.args)
      .toMatchObject({ startTime: 86, endTime: 194 });
    // Two frames later: the old bars where they were, not stretched into the new slice.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const waiting = (await canvasOf("long"))!;
    expect([waiting.cssLeft, waiting.cssWidth]).toEqual(["0px", "840px"]);
    expect(waiting.heights).toEqual(before.heights);
    await page.evaluate(() => (window as any).__wave.releaseReads());
    await expect.poll(async () => (await canvasOf("long"))?.cssLeft).toBe("760px");
    expect((await canvasOf("long"))!.cssWidth).toBe("1080px");
  });

  it("follows the item's generation: partial while written, ready at the end, nothing after a failure", async () => {
    await open([
      { id: "live", left: 0, width: 200, trimStart: 0, duration: 4, waveformStatus: "generating", bytes: "empty" },
      { id: "doomed", left: 0, width: 200, trimStart: 0, duration: 4, waveformStatus: "generating", bytes: "empty" },
    ]);
    await expect.poll(() => canvasOf("live").then((c) => c?.width)).toBe(400);
    expect(await stateOf("live")).toBe("loading");
    await page.evaluate(() => (window as any).__wave.progress("live", { ramp: 10 }, { readyUntilSec: 2, status: "generating" }));
    await expect.poll(() => stateOf("live")).toBe("partial");
    await page.evaluate(() => (window as any).__wave.progress("live", { ramp: 40 }, { readyUntilSec: 4, status: "ready" }));
    await expect.poll(() => stateOf("live")).toBe("ready");
    expect(Math.max(...(await canvasOf("live"))!.heights)).toBeGreaterThan(60);
    await page.evaluate(() => (window as any).__wave.progress("doomed", "empty", { readyUntilSec: 0, status: "failed" }));
    await expect.poll(() => stateOf("doomed")).toBe("failed");
    expect(await canvasOf("doomed")).toBeNull();
  });

  it("takes the theme's colour again after a switch", async () => {
    await open([{ id: "ready", left: 0, width: 200, trimStart: 0, duration: 4, waveformStatus: "ready", bytes: { ramp: 20 } }]);
    await expect.poll(() => stateOf("ready")).toBe("ready");
    // Light theme: #94a3b8.
    await expect.poll(() => bottomPixel("ready", 395)).toEqual([0x94, 0xa3, 0xb8, 255]);
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    await expect.poll(() => bottomPixel("ready", 395)).toEqual([0x4b, 0x55, 0x63, 255]);
  });
});
