// The preview panel in Chromium over the fake native channel and a scripted player:
// bitmap sizes, the subtitle overlay's plates and font sizes, the time-code field,
// the transform drag and the toolbar's keys.
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("preview-panel");
let context: BrowserContext;
let page: Page;
let consoleLines: string[] = [];

afterEach(async () => {
  await context?.close();
});

type SetupOptions = {
  canvas?: { width: number; height: number };
  videoSize?: { width: number; height: number };
  cues?: Record<string, unknown>[];
  fps?: number;
};

async function open(options: SetupOptions = {}, deviceScaleFactor = 1) {
  context = await suite.browser.newContext({ viewport: { width: 1100, height: 800 }, deviceScaleFactor });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
  page = await context.newPage();
  consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(`${suite.pageUrl}`);
  await page.waitForFunction(() => !!(window as any).__preview);
  await page.evaluate(async (o) => {
    const p = (window as any).__preview;
    const cues = (o.cues ?? []).map((c: any) => p.cueOf(c.id, c.startTime, c.duration, c));
    await p.setup({ ...o, cues });
    p.mount();
  }, options as any);
  await page.getByTestId("preview-canvas").waitFor();
}

/** Sizes the page's root so the display box is exactly `width` × `height`. */
async function sizeDisplayBox(width: number, height: number) {
  await page.evaluate(
    ([w, h]) => {
      const toolbar = document.querySelector('[data-testid="playback-toolbar"]') as HTMLElement;
      const root = document.getElementById("root")!;
      root.style.width = `${w + 4}px`;
      root.style.height = `${h + 4 + toolbar.offsetHeight}px`;
    },
    [width, height],
  );
  await expect
    .poll(() => page.getByTestId("preview-display-box").evaluate((el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height]))
    .toEqual([width, height]);
}

const bitmap = () => page.getByTestId("preview-canvas").evaluate((c: HTMLCanvasElement) => [c.width, c.height]);
const clock = <T>(body: string) => page.evaluate(new Function(`const editor = window.__preview.editor; return (${body});`) as () => T);
const waitReady = () => expect.poll(() => clock<string | null>("editor.playback.getPrimaryPlaybackBlockReason()")).toBeNull();

describe("preview panel", () => {
  it("gives a 1920×1080 canvas in a 960×540 box at pixel ratio 2 a 1920×1080 bitmap still and 1280×720 playing", async () => {
    await open({}, 2);
    await sizeDisplayBox(960, 540);
    await waitReady();
    await expect.poll(bitmap).toEqual([1920, 1080]);
    await page.getByTitle("Play", { exact: true }).click();
    await expect.poll(bitmap).toEqual([1280, 720]);
    // The pump paints the player's frames while playing.
    await expect.poll(() => clock<number>("window.__preview.player.frames"), { timeout: 5000 }).toBeGreaterThan(5);
    await page.getByTitle("Pause", { exact: true }).click();
    await expect.poll(bitmap).toEqual([1920, 1080]);
  });

  it("paints the player's frame at the clock's time when still", async () => {
    await open();
    await waitReady();
    await clock("editor.playback.seek({ time: 3 })");
    const pixel = () =>
      page.getByTestId("preview-canvas").evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(10, 10, 1, 1).data;
        return [d[0], d[1], d[2]];
      });
    // Green at 3 s * 40 = 120 in the scripted pattern.
    await expect.poll(pixel).toEqual([0, 120, 0]);
    await clock("editor.playback.seek({ time: 5 })");
    await expect.poll(pixel).toEqual([0, 200, 0]);
  });

  // The frame the canvas shows (the red of its right half) and the frame of the time
  // code the toolbar shows, both modulo 256.
  const pictureAndFrame = () =>
    page.evaluate(() => {
      const c = document.querySelector('[data-testid="preview-canvas"]') as HTMLCanvasElement;
      const d = c.getContext("2d")!.getImageData(Math.floor(c.width * 0.75), 10, 1, 1).data;
      const code = (document.querySelector('[data-testid="current-time"]') ?? document.querySelector('[title="Click to edit time"]'))!.textContent!;
      const [h, m, s, f] = code.split(":").map(Number) as [number, number, number, number];
      return { picture: d[0], frame: (((h * 60 + m) * 60 + s) * 25 + f) % 256 };
    });

  it("shows the frame of the time code after a pause, not the frame the player had on screen", async () => {
    await open();
    await waitReady();
    await clock("editor.playback.seek({ time: 2 })");
    for (const ms of [600, 900]) {
      await page.getByTitle("Play", { exact: true }).click();
      await page.waitForTimeout(ms);
      await page.getByTitle("Pause", { exact: true }).click();
      await expect.poll(async () => {
        const r = await pictureAndFrame();
        return r.picture - r.frame;
      }).toBe(0);
    }
  });

  it("ends a burst of three quick steps on the third frame with its picture, while the player lands each seek late", async () => {
    await open();
    await waitReady();
    await clock("(window.__preview.player.landMs = 80)");
    await clock("editor.playback.seek({ time: 4 })");
    await expect.poll(pictureAndFrame).toEqual({ picture: 100, frame: 100 });
    for (const [key, frame] of [["ArrowRight", 103], ["ArrowLeft", 100]] as const) {
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press(key);
        await page.waitForTimeout(30);
      }
      await expect.poll(pictureAndFrame, { timeout: 3000 }).toEqual({ picture: frame, frame });
      await page.waitForTimeout(300);
      expect(await pictureAndFrame()).toEqual({ picture: frame, frame });
    }
  });

  it("draws one red plate around the two cues of a group and no background of their own", async () => {
    await open({
      cues: [
        { id: "first line", startTime: 0, duration: 4, clauseGroupId: "g1", backgroundColor: "rgb(255, 0, 0)", transform: { scale: 1, position: { x: 0, y: 200 }, rotate: 0 } },
        { id: "second line", startTime: 0, duration: 4, clauseGroupId: "g1", backgroundColor: "transparent", transform: { scale: 1, position: { x: 0, y: 300 }, rotate: 0 } },
        { id: "alone", startTime: 0, duration: 4, backgroundColor: "rgb(0, 0, 255)", transform: { scale: 1, position: { x: 0, y: -300 }, rotate: 0 } },
      ],
    });
    await sizeDisplayBox(960, 540);
    await waitReady();
    const overlay = page.getByTestId("subtitle-overlay");
    await expect.poll(() => overlay.locator("[data-plate]").count()).toBe(1);
    const styles = await overlay.evaluate((el) =>
      [...el.children].map((c) => ({
        plate: (c as HTMLElement).dataset.plate ?? null,
        cue: (c as HTMLElement).dataset.cueId ?? null,
        bg: getComputedStyle(c).backgroundColor,
      })),
    );
    expect(styles[0]).toEqual({ plate: "g:g1", cue: null, bg: "rgb(255, 0, 0)" });
    expect(styles.filter((s) => s.cue).map((s) => [s.cue, s.bg])).toEqual([
      ["alone", "rgb(0, 0, 255)"],
      ["first line", "rgba(0, 0, 0, 0)"],
      ["second line", "rgba(0, 0, 0, 0)"],
    ]);
    // Pixels: the plate covers both cues and the gap between them.
    const shot = await overlay.screenshot({ path: join(SCREENSHOT_DIR, "preview-plate.png") });
    expect(shot.byteLength).toBeGreaterThan(0);
    const box = await overlay.evaluate((el) => {
      const o = el.getBoundingClientRect();
      const r = (el.querySelector("[data-plate]") as HTMLElement).getBoundingClientRect();
      const a = (el.querySelector('[data-cue-id="first line"]') as HTMLElement).getBoundingClientRect();
      const b = (el.querySelector('[data-cue-id="second line"]') as HTMLElement).getBoundingClientRect();
      return { plate: [r.top - o.top, r.bottom - o.top], first: [a.top - o.top, a.bottom - o.top], second: [b.top - o.top, b.bottom - o.top], left: r.left - o.left };
    });
    expect(box.plate[0]).toBeCloseTo(box.first[0], 0);
    expect(box.plate[1]).toBeCloseTo(box.second[1], 0);
    const sample = async (yInOverlay: number) => {
      const buffer = await overlay.screenshot();
      return page.evaluate(
        async ([b64, y, x]) => {
          const img = new Image();
          img.src = `data:image/png;base64,${b64}`;
          await img.decode();
          const c = document.createElement("canvas");
          c.width = img.width;
          c.height = img.height;
          const ctx = c.getContext("2d")!;
          ctx.drawImage(img, 0, 0);
          const d = ctx.getImageData(x, y, 1, 1).data;
          return [d[0], d[1], d[2]];
        },
        [buffer.toString("base64"), Math.round(yInOverlay), Math.round(box.left + 3)] as const,
      );
    };
    const gap = (box.first[1] + box.second[0]) / 2;
    expect(await sample(gap)).toEqual([255, 0, 0]);
    expect(await sample(box.first[0] + 2)).toEqual([255, 0, 0]);
  });

  it("scales fonts and positions with the video area of a 4:3 video in a 16:9 project", async () => {
    await open({
      videoSize: { width: 1440, height: 1080 },
      cues: [{ id: "hello", startTime: 0, duration: 4, fontSize: 54, transform: { scale: 1, position: { x: 480, y: 270 }, rotate: 0 } }],
    });
    await sizeDisplayBox(960, 540);
    const node = page.locator('[data-cue-id="hello"]');
    await node.waitFor();
    const style = await node.evaluate((el) => ({ font: getComputedStyle(el).fontSize, transform: (el as HTMLElement).style.transform }));
    // Video area 720 × 540: 54 × 540 / 1080 = 27 px; x by 720 / 1920, y by 540 / 1080.
    expect(style.font).toBe("27px");
    expect(style.transform).toContain("translate(180px, 135px)");
  });

  it("seeks to 60 s for 99:00:00:00 in a 60 s project; an invalid text keeps the field open and red", async () => {
    await open();
    await waitReady();
    await page.getByTitle("Click to edit time").click();
    const field = page.getByLabel("Time code");
    await field.fill("99:00:00:00");
    await field.press("Enter");
    await expect.poll(() => clock<number>("editor.playback.getCurrentTime()")).toBe(60);
    await page.getByTitle("Click to edit time").click();
    await field.fill("00:00:xx:00");
    await field.press("Enter");
    await expect(field.isVisible()).resolves.toBe(true);
    expect(await field.getAttribute("aria-invalid")).toBe("true");
    expect(await field.getAttribute("class")).toContain("border-red-500");
    await field.press("Escape");
    expect(await clock<number>("editor.playback.getCurrentTime()")).toBe(60);
  });

  it("opens the focused time code on Enter and on Space without moving the clock", async () => {
    await open();
    await waitReady();
    for (const key of ["Enter", " "]) {
      const button = page.getByTitle("Click to edit time");
      await button.focus();
      await page.keyboard.press(key === " " ? "Space" : key);
      const field = page.getByLabel("Time code");
      await expect(field.isVisible()).resolves.toBe(true);
      expect(await field.inputValue()).toBe("00:00:00:00");
      expect(await clock<boolean>("editor.playback.getIsPlaying()")).toBe(false);
      await field.press("Escape");
    }
    // Elsewhere Space is the editor's play key.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("Space");
    await expect.poll(() => clock<boolean>("editor.playback.getIsPlaying()")).toBe(true);
  });

  it("leaves no undo step after a drag of 0.4 canvas pixels, one after a real drag", async () => {
    await open({ cues: [{ id: "drag me", startTime: 0, duration: 4 }] });
    await sizeDisplayBox(960, 540);
    await waitReady();
    await clock(`editor.selection.setSelectedElements({ elements: [{ trackId: "subs", elementId: "drag me" }] })`);
    const layer = page.getByTestId("preview-transform-drag");
    const r = (await layer.boundingBox())!;
    // 0.2 CSS px is 0.4 canvas px at 1920 / 960.
    await page.mouse.move(r.x + 400, r.y + 300);
    await page.mouse.down();
    await page.mouse.move(r.x + 400.2, r.y + 300.2);
    await page.mouse.up();
    expect(await clock<boolean>("editor.command.canUndo()")).toBe(false);
    await page.mouse.move(r.x + 400, r.y + 300);
    await page.mouse.down();
    await page.mouse.move(r.x + 420, r.y + 310, { steps: 4 });
    await page.mouse.up();
    expect(await clock<boolean>("editor.command.canUndo()")).toBe(true);
    const position = () =>
      clock<{ x: number; y: number }>(`editor.timeline.getTracks().find((t) => t.id === "subs").elements[0].transform.position`);
    const moved = await position();
    expect(moved.x).toBeCloseTo(40.4, 0);
    expect(moved.y).toBeCloseTo(20.4, 0);
    await clock("editor.command.undo()");
    const back = await position();
    expect(back.x).toBeCloseTo(0.4, 0);
  });

  it("presses a focused toolbar button with Enter and Space, once", async () => {
    await open();
    await waitReady();
    await page.getByTitle("Jump forward 5 seconds (Shift+→)").focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => clock<number>("editor.playback.getCurrentTime()")).toBe(5);
    await page.keyboard.press("Space");
    await expect.poll(() => clock<number>("editor.playback.getCurrentTime()")).toBe(10);
    expect(await clock<boolean>("editor.playback.getIsPlaying()")).toBe(false);
    await page.getByTitle("Mute (M)").click();
    expect(await clock<[number, boolean]>("[editor.playback.getVolume(), editor.playback.isMuted()]")).toEqual([0, true]);
    await expect(page.getByTitle("Unmute (M)").getAttribute("aria-pressed")).resolves.toBe("true");
    await expect(page.getByTitle("Subtitles: Both (C to toggle)").getAttribute("aria-pressed")).resolves.toBe("false");
    await page.getByTitle("Subtitles: Both (C to toggle)").click();
    await expect(page.getByTitle("Subtitles: Original (C to toggle)").getAttribute("aria-pressed")).resolves.toBe("true");
  });

  it("enters fullscreen in the app and the window, and Escape or the window leaving it ends it", async () => {
    await open();
    await waitReady();
    const panel = page.getByTestId("preview-panel");
    await page.getByTitle("Enter fullscreen").click();
    await expect.poll(() => panel.evaluate((el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height])).toEqual([1100, 800]);
    expect(await clock<boolean>("window.__preview.windowState.fullscreen")).toBe(true);
    expect(await page.evaluate(() => document.body.style.overflow)).toBe("hidden");
    await page.getByTitle("Exit fullscreen").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTitle("Enter fullscreen").waitFor();
    expect(await clock<boolean>("window.__preview.windowState.fullscreen")).toBe(false);
    // The window leaves full screen by itself: the in-app one ends too.
    await page.getByTitle("Enter fullscreen").click();
    await page.getByTitle("Exit fullscreen").waitFor();
    await clock(`(window.__preview.windowState.fullscreen = false, window.__TESSALINE_FAKE__.emit("window://resized", { width: 1, height: 1 }))`);
    await page.getByTitle("Enter fullscreen").waitFor();
    expect(await page.evaluate(() => document.body.style.overflow)).toBe("");
  });

  it("shows why playback is blocked, and a screenshot paused with subtitles", async () => {
    await open({ cues: [{ id: "A subtitle over the video", startTime: 0, duration: 10 }] });
    await sizeDisplayBox(960, 540);
    await waitReady();
    await clock("editor.playback.seek({ time: 2 })");
    await page.locator('[data-cue-id="A subtitle over the video"]').waitFor();
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.locator("#root").screenshot({ path: join(SCREENSHOT_DIR, "preview-paused.png") });
    await clock(`editor.playback.setPrimaryPlaybackBlockReason("Video playback is unavailable: media file does not exist")`);
    await expect(page.getByTestId("preview-block-message").textContent()).resolves.toBe(
      "Video playback is unavailable: media file does not exist",
    );
    expect(consoleLines.filter((l) => l.startsWith("pageerror"))).toEqual([]);
  });
});
