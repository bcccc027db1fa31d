// The timeline panel in Chromium over the fake native channel: moving, trimming,
// dropping audio files, the selection box and the editor's keys.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("timeline");
let context: BrowserContext;
let page: Page;

beforeEach(async () => {
  context = await suite.browser.newContext({ viewport: { width: 1200, height: 420 } });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null }) });
  page = await context.newPage();
  if (process.env.TL_DEBUG) {
    page.on("console", (m) => console.log("[page]", m.text()));
    page.on("pageerror", (e) => console.log("[pageerror]", e.message));
  }
  await page.goto(`${suite.pageUrl}`);
  await page.waitForFunction(() => (window as any).__ready === true);
  await page.locator('[data-element-id="music1"]').waitFor();
  // Zoom 1: 50 px per second.
  const reset = page.getByRole("button", { name: "Reset zoom" });
  if (await reset.isEnabled()) await reset.click();
});

afterEach(async () => {
  await context?.close();
});

type El = { startTime: number; duration: number; trimStart: number; trimEnd: number };
const element = (id: string) =>
  page.evaluate((id) => {
    for (const t of (window as any).__editor.timeline.getTracks()) {
      const e = t.elements.find((x: any) => x.id === id);
      if (e) return { startTime: e.startTime, duration: e.duration, trimStart: e.trimStart, trimEnd: e.trimEnd, trackId: t.id };
    }
    return null;
  }, id) as Promise<(El & { trackId: string }) | null>;
const trackTypes = () => page.evaluate(() => (window as any).__editor.timeline.getTracks().map((t: any) => `${t.type}:${t.elements.length}`));
const clock = () => page.evaluate(() => (window as any).__editor.playback.getCurrentTime() as number);
const box = async (selector: string) => (await page.locator(selector).first().boundingBox())!;
const setSnapping = async (on: boolean) => {
  const pressed = (await page.getByRole("button", { name: "Snapping" }).getAttribute("aria-pressed")) === "true";
  if (pressed !== on) await page.getByRole("button", { name: "Snapping" }).click();
};

async function dragBy(selector: string, dx: number, dy = 0, at: "center" | "left" | "right" = "center") {
  const b = await box(selector);
  const x = at === "center" ? b.x + b.width / 2 : at === "left" ? b.x + 2 : b.x + b.width - 2;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2);
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
}

describe("timeline panel", () => {
  it("shows video, waveform and cues", async () => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOT_DIR, "timeline.png") });
    await expect(page.locator("[data-waveform]").count()).resolves.toBeGreaterThan(0);
    expect(await page.getByTestId("timeline-ruler").textContent()).toContain("00:03");
  });

  it.each([
    [5, 10],
    [6, 10 + 6 / 50],
  ])("a drag of %s px leaves the start at %s s (zoom 1, no snapping)", async (dx, expected) => {
    await setSnapping(false);
    await page.evaluate(() => (window as any).__editor.selection.setSelectedElements({ elements: [] }));
    await dragBy('[data-element-id="music1"]', dx);
    const e = await element("music1");
    expect(e!.startTime).toBeCloseTo(Math.round(expected * 30) / 30, 6);
  });

  it("a left trim stops at an audio clip's source start; a text cue grows to 0 under the pointer", async () => {
    await setSnapping(false);
    await page.evaluate(() =>
      (window as any).__editor.selection.setSelectedElements({ elements: [{ trackId: "audio1", elementId: "music1" }] }),
    );
    await dragBy('[data-element-id="music1"] [data-handle="left"]', -300);
    expect(await element("music1")).toMatchObject({ trimStart: 0, startTime: 8, duration: 10 });

    await page.evaluate(() =>
      (window as any).__editor.selection.setSelectedElements({ elements: [{ trackId: "text1", elementId: "cue0" }] }),
    );
    await dragBy('[data-element-id="cue0"] [data-handle="left"]', -30);
    const grown = await element("cue0");
    expect(grown!.startTime).toBeCloseTo(Math.round((1 - 30 / 50) * 30) / 30, 6);
    await dragBy('[data-element-id="cue0"] [data-handle="left"]', -300);
    expect(await element("cue0")).toMatchObject({ startTime: 0, trimStart: 0 });
  });

  it("one Ctrl+Z undoes a whole trim", async () => {
    await setSnapping(false);
    await page.evaluate(() =>
      (window as any).__editor.selection.setSelectedElements({ elements: [{ trackId: "audio1", elementId: "music1" }] }),
    );
    const before = await element("music1");
    await dragBy('[data-element-id="music1"] [data-handle="left"]', -50);
    expect(await element("music1")).not.toEqual(before);
    await page.locator("body").click({ position: { x: 1100, y: 10 } });
    await page.keyboard.press("Control+z");
    expect(await element("music1")).toEqual(before);
  });

  it("a trim of a cue stops at the next cue's start and at the previous cue's end", async () => {
    await setSnapping(false);
    // cue0 runs 1..3.4 s, cue1 4..6.4 s, cue2 7..9.4 s; 50 px a second.
    await page.evaluate(() =>
      (window as any).__editor.selection.setSelectedElements({ elements: [{ trackId: "text1", elementId: "cue1" }] }),
    );
    await dragBy('[data-element-id="cue1"] [data-handle="right"]', 120);
    const right = (await element("cue1"))!;
    expect(right.startTime).toBe(4);
    expect(right.startTime + right.duration).toBeCloseTo(7, 9);
    await dragBy('[data-element-id="cue1"] [data-handle="left"]', -120);
    const left = (await element("cue1"))!;
    expect(left.startTime).toBeCloseTo(3.4, 9);
    expect(left.startTime + left.duration).toBeCloseTo(7, 9);
  });

  it("a cue's box shows its new text as soon as the text is edited in the list", async () => {
    await expect(page.locator('[data-element-id="cue2"]').textContent()).resolves.toContain("Cue number 3");
    await page.evaluate(() =>
      (window as any).__editor.timeline.updateElements({
        updates: [{ trackId: "text1", elementId: "cue2", updates: { content: "Harbour tour" } }],
        pushHistory: false,
      }),
    );
    await page.waitForFunction(() => document.querySelector('[data-element-id="cue2"]')?.textContent?.includes("Harbour tour"), null, { timeout: 2000 });
  });

  const drop = (paths: string[], x: number, y: number) =>
    page.evaluate(
      ([paths, x, y]) => {
        const fake = (window as any).__TESSALINE_FAKE__;
        fake.emit("window://file-drop", { type: "enter", paths });
        fake.emit("window://file-drop", { type: "over", position: { x, y } });
        fake.emit("window://file-drop", { type: "drop", paths, position: { x, y } });
      },
      [paths, x, y] as const,
    );

  it("an audio drop on the main track makes an audio track below it", async () => {
    const main = await box('[data-element-id="video1"]');
    await drop(["/in/voice.wav"], main.x + 400, main.y + 10);
    await expect.poll(trackTypes).toEqual(["text:8", "video:1", "audio:1", "audio:1"]);
  });

  it("two audio files over a free audio track: the first there at the clock time, the second on a new track beside it", async () => {
    await page.evaluate(() => (window as any).__editor.playback.seek({ time: 1 }));
    const music = await box('[data-element-id="music1"]');
    // The audio track is free at 1..7 s; drop in its lower half.
    await drop(["/in/a.mp3", "/in/b.flac"], music.x - 100, music.y + music.height - 5);
    await expect.poll(trackTypes).toEqual(["text:8", "video:1", "audio:2", "audio:1"]);
    const tracks = await page.evaluate(() => (window as any).__editor.timeline.getTracks().map((t: any) => t.elements.map((e: any) => [e.name, e.startTime])));
    expect(tracks[2]).toContainEqual(["a.mp3", 1]);
    expect(tracks[3]).toEqual([["b.flac", 1]]);
  });

  it("a .txt drop does nothing; unreadable audio is reported", async () => {
    const main = await box('[data-element-id="video1"]');
    await drop(["/in/notes.txt"], main.x + 10, main.y + 10);
    await page.waitForTimeout(100);
    expect(await trackTypes()).toEqual(["text:8", "video:1", "audio:1"]);
    expect(await page.getByText("Dropped files could not be read").count()).toBe(0);
    await drop(["/in/unreadable.mp3"], main.x + 10, main.y + 10);
    await page.getByText("Dropped files could not be read").waitFor();
    // A file with an audio name that the import finds to be a video.
    await drop(["/in/clip.video.mp3"], main.x + 10, main.y + 10);
    await page.getByText("Only audio files can be dropped on the timeline").waitFor();
    expect(await trackTypes()).toEqual(["text:8", "video:1", "audio:1"]);
  });

  it("a selection box that grazes an element selects it, and the click after it keeps the selection", async () => {
    const cue1 = await box('[data-element-id="cue1"]');
    // From empty space below the cue's right half up to its bottom edge.
    const startX = cue1.x + cue1.width + 8;
    const startY = cue1.y + cue1.height + 3;
    await page.mouse.move(startX, startY);
    await page.mouse.down();
    await page.mouse.move(startX - 4, startY - 1);
    await page.mouse.move(cue1.x + cue1.width - 1, cue1.y + cue1.height - 1);
    await page.mouse.up();
    const selected = await page.evaluate(() => (window as any).__editor.selection.getSelectedElements().map((r: any) => r.elementId));
    expect(selected).toEqual(["cue1"]);
  });

  it('"k" in a cue field types k; elsewhere it toggles playback', async () => {
    await page.getByLabel("Cue text").click();
    await page.keyboard.press("k");
    expect(await page.getByLabel("Cue text").inputValue()).toBe("k");
    expect(await page.evaluate(() => (window as any).__editor.playback.getIsPlaying())).toBe(false);
    await page.locator("body").click({ position: { x: 1100, y: 10 } });
    await page.keyboard.press("k");
    expect(await page.evaluate(() => (window as any).__editor.playback.getIsPlaying())).toBe(true);
  });

  it("Enter on a focused button presses it without seeking", async () => {
    await page.evaluate(() => (window as any).__editor.playback.seek({ time: 5 }));
    await page.getByRole("button", { name: "Press me" }).focus();
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => (window as any).__buttonPresses)).toBe(1);
    expect(await clock()).toBe(5);
    await page.locator("body").click({ position: { x: 1100, y: 10 } });
    await page.keyboard.press("Enter");
    expect(await clock()).toBe(0);
  });
});

describe("label column", () => {
  it("a wheel over the track labels scrolls the tracks vertically, and the labels follow", async () => {
    // Enough tracks to overflow the panel's height.
    await page.evaluate(() => {
      const timeline = (window as any).__editor.timeline;
      for (let i = 0; i < 14; i++) timeline.addTrack({ type: "text", index: 0 });
    });
    const tracks = page.getByTestId("timeline-scroll");
    const metrics = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!;
        const labels = document.querySelector<HTMLElement>("[data-track-label]")!.parentElement!;
        return { top: el.scrollTop, left: el.scrollLeft, max: el.scrollHeight - el.clientHeight, labelsTop: labels.scrollTop };
      });
    expect((await metrics()).max).toBeGreaterThan(100);
    const label = await box("[data-track-label]");
    await page.mouse.move(label.x + label.width / 2, label.y + 5);
    await page.mouse.wheel(0, 90);
    await expect.poll(async () => (await metrics()).top).toBe(90);
    let m = await metrics();
    expect(m.left).toBe(0);
    await expect.poll(async () => (await metrics()).labelsTop).toBe(90);
    // Upwards, and past the top stops at 0.
    await page.mouse.wheel(0, -500);
    await expect.poll(async () => (await metrics()).top).toBe(0);
    await expect.poll(async () => (await metrics()).labelsTop).toBe(0);
    // The same wheel over the tracks keeps scrolling sideways.
    const t = await tracks.boundingBox();
    await page.mouse.move(t!.x + 300, t!.y + 100);
    await page.mouse.wheel(0, 90);
    await expect.poll(async () => (await metrics()).left).toBe(90);
    m = await metrics();
    expect(m.top).toBe(0);
  });
});

describe("ruler", () => {
  it("marks reach further beyond the view on the first layout after a zoom change, and 200 px again after a scroll", async () => {
    // A 10-minute project: room to scroll far to the right.
    await page.goto(`${suite.pageUrl}?duration=600&cues=50`);
    await page.waitForFunction(() => (window as any).__ready === true);
    await page.locator('[data-element-id="video1"]').waitFor();
    const reset = page.getByRole("button", { name: "Reset zoom" });
    if (await reset.isEnabled()) await reset.click();
    const view = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!;
        const lefts = [...document.querySelectorAll<HTMLElement>('[data-testid="timeline-ruler"] > div')].map((m) => parseFloat(m.style.left));
        return { scroll: el.scrollLeft, width: el.clientWidth, last: Math.max(...lefts) };
      });
    const scrollTo = async (x: number) => {
      await page.evaluate((x) => (document.querySelector('[data-testid="timeline-scroll"]')!.scrollLeft = x), x);
      await expect.poll(async () => (await view()).last).toBeLessThan(x + 2000);
    };
    await scrollTo(4000);
    let v = await view();
    // Zoom 1 at 30 fps: a tick every 25 px, so the last mark lies within 200 px + one tick.
    expect(v.last - (v.scroll + v.width)).toBeLessThanOrEqual(225);

    // The playhead at 0 keeps no place on screen: the scroll stays, the zoom grows by 1.25.
    await page.getByRole("button", { name: "Zoom in" }).click();
    await expect.poll(async () => (await view()).last).toBeGreaterThan(v.scroll + v.width + 225);
    v = await view();
    const margin = Math.max(200, (v.scroll + v.width) * 0.15);
    expect(v.last - (v.scroll + v.width)).toBeGreaterThanOrEqual(margin - 32);
    expect(v.last - (v.scroll + v.width)).toBeLessThanOrEqual(margin + 32);

    await scrollTo(v.scroll + 10);
    await expect.poll(async () => { const w = await view(); return w.last - (w.scroll + w.width); }).toBeLessThanOrEqual(232);
  });
});

describe("scrolling", () => {
  it("each box shows its own element after scrolls, and a box that stays in view keeps its node", async () => {
    // A 10-minute project: 50 cues 12 s apart, far more than one view holds.
    await page.goto(`${suite.pageUrl}?duration=600&cues=50`);
    await page.waitForFunction(() => (window as any).__ready === true);
    await page.locator('[data-element-id="video1"]').waitFor();
    const reset = page.getByRole("button", { name: "Reset zoom" });
    if (await reset.isEnabled()) await reset.click();
    await page.evaluate(() =>
      (window as any).__editor.selection.setSelectedElements({ elements: [{ trackId: "text1", elementId: "cue20" }] }),
    );
    const scrollTo = (x: number) =>
      page.evaluate((x) => {
        document.querySelector('[data-testid="timeline-scroll"]')!.scrollLeft = x;
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      }, x);
    // Every cue box against its cue: text, label, selection and place.
    const mismatches = () =>
      page.evaluate(() => {
        const editor = (window as any).__editor;
        const cues = new Map<string, any>(editor.timeline.getTracks().find((t: any) => t.id === "text1").elements.map((c: any) => [c.id, c]));
        const selected = new Set(editor.selection.getSelectedElements().map((r: any) => r.elementId));
        const tracks = document.querySelector<HTMLElement>('[data-testid="timeline-tracks"]')!.getBoundingClientRect();
        const boxes = [...document.querySelectorAll<HTMLElement>('[data-track-id="text1"] [data-element-id]')];
        const wrong = boxes.flatMap((el) => {
          const c = cues.get(el.dataset.elementId!);
          const left = el.getBoundingClientRect().left - tracks.left;
          const ok =
            c &&
            el.textContent === c.content &&
            el.getAttribute("aria-label") === c.content &&
            el.getAttribute("aria-selected") === String(selected.has(c.id)) &&
            (el.querySelector("[data-handle]") !== null) === selected.has(c.id) &&
            Math.abs(left - c.startTime * 50) < 1;
          return ok ? [] : [el.dataset.elementId];
        });
        return { count: boxes.length, ids: boxes.map((b) => b.dataset.elementId), wrong };
      });
    // Jumps that replace the whole view, there and back.
    for (const x of [12_000, 0, 5_600, 24_000, 12_000]) {
      await scrollTo(x);
      const m = await mismatches();
      expect(m.count).toBeGreaterThan(0);
      expect(m.wrong).toEqual([]);
      expect(new Set(m.ids).size).toBe(m.ids.length);
    }
    expect((await mismatches()).ids).toContain("cue20");
    // A small scroll: the boxes still in view are the same nodes.
    await page.evaluate(() => ((window as any).__kept = document.querySelector('[data-element-id="cue20"]')));
    await scrollTo(12_300);
    expect(await page.evaluate(() => document.querySelector('[data-element-id="cue20"]') === (window as any).__kept)).toBe(true);
    expect((await mismatches()).wrong).toEqual([]);
  });

  it("nothing scrolls vertically while the tracks fit; once they overflow, the ruler stays at the top", async () => {
    const rulerOffset = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!;
        const ruler = document.querySelector<HTMLElement>('[data-testid="timeline-ruler"]')!;
        return { offset: ruler.getBoundingClientRect().top - el.getBoundingClientRect().top, top: el.scrollTop, max: el.scrollHeight - el.clientHeight };
      });
    // Three tracks fit: nothing scrolls vertically (the playhead spans the view, no more).
    expect(await rulerOffset()).toEqual({ offset: 0, top: 0, max: 0 });
    const playhead = await box("[data-playhead]");
    const view = (await page.getByTestId("timeline-scroll").boundingBox())!;
    expect(playhead.y + playhead.height).toBeLessThanOrEqual(view.y + view.height);
    expect(playhead.height).toBeGreaterThan(view.height - 30);
    await page.evaluate(() => {
      const timeline = (window as any).__editor.timeline;
      for (let i = 0; i < 30; i++) timeline.addTrack({ type: "text", index: 0 });
    });
    await expect.poll(async () => (await rulerOffset()).max).toBeGreaterThan(100);
    await page.evaluate(() => (document.querySelector('[data-testid="timeline-scroll"]')!.scrollTop = 90));
    await expect.poll(rulerOffset).toMatchObject({ offset: 0, top: 90 });
  });
});

describe("zoom", () => {
  it("places and sizes every box from the zoom at each slider position", async () => {
    // A 10-minute project: room for the zoom to range widely.
    await page.goto(`${suite.pageUrl}?duration=600&cues=50`);
    await page.waitForFunction(() => (window as any).__ready === true);
    await page.locator('[data-element-id="video1"]').waitFor();
    const slider = page.getByRole("slider", { name: "Zoom" });
    const look = () =>
      page.evaluate(() => {
        const zoom = (window as any).__editor.project.getTimelineViewState().zoomLevel as number;
        const tracks = document.querySelector<HTMLElement>('[data-testid="timeline-tracks"]')!.getBoundingClientRect();
        const cues = (window as any).__editor.timeline.getTracks().find((t: any) => t.id === "text1").elements.slice(0, 3);
        return {
          zoom,
          // No zoom gesture in progress: the slider's step is laid out.
          laidOut: document.querySelector<HTMLElement>('[data-testid="timeline-tracks"]')!.style.transform === "",
          // The boxes in view (the far ones are left out at the larger zooms).
          boxes: cues.flatMap((c: any) => {
            const el = document.querySelector<HTMLElement>(`[data-element-id="${c.id}"]`);
            if (!el) return [];
            const r = el.getBoundingClientRect();
            return [{ left: r.left - tracks.left, width: r.width, start: c.startTime, duration: c.duration, label: el.textContent ?? "" }];
          }),
        };
      });
    let previous = Number.NaN;
    for (const position of ["0.3", "0", "0.6", "1"]) {
      await slider.fill(position);
      await expect.poll(async () => { const l = await look(); return l.laidOut && l.zoom !== previous; }).toBe(true);
      const { zoom, boxes } = await look();
      previous = zoom;
      expect(boxes.length).toBeGreaterThan(0);
      const pps = 50 * zoom;
      for (const b of boxes) {
        expect(b.left).toBeCloseTo(b.start * pps, 0);
        expect(b.width).toBeCloseTo(Math.max(1, b.duration * pps), 0);
        expect(b.label).toContain("Cue number");
      }
    }
  });
  it("a slider drag follows each step at once, lays the zoom out when it rests, and a press during it lands at the zoom shown", async () => {
    const during = await page.evaluate(() => {
      const slider = document.querySelector<HTMLInputElement>('input[aria-label="Zoom"]')!;
      const setSlider = (v: number) => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(slider, String(v));
        slider.dispatchEvent(new Event("input", { bubbles: true }));
      };
      const at = Number(slider.value);
      setSlider(at + 0.02);
      setSlider(at + 0.04);
      const music = document.querySelector<HTMLElement>('[data-element-id="music1"]')!.getBoundingClientRect();
      const ruler = document.querySelector<HTMLElement>('[data-testid="timeline-ruler"]')!;
      const scroller = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!.getBoundingClientRect();
      const x = scroller.left + 300;
      const y = ruler.getBoundingClientRect().top + 5;
      ruler.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
      window.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
      return { left: music.left, width: music.width };
    });
    const settled = await page.evaluate(() => {
      const tracks = document.querySelector<HTMLElement>('[data-testid="timeline-tracks"]')!;
      const music = document.querySelector<HTMLElement>('[data-element-id="music1"]')!.getBoundingClientRect();
      return {
        zoom: (window as any).__editor.project.getTimelineViewState().zoomLevel as number,
        scroll: document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!.scrollLeft,
        left: music.left,
        width: music.width,
        transform: tracks.style.transform,
      };
    });
    // The press laid the zoom out (no waiting for the drag to rest): the boxes are placed
    // from it and stand where the drag showed them.
    expect(settled.transform).toBe("");
    expect(settled.zoom).toBeGreaterThan(1);
    expect(Math.abs(settled.width - during.width)).toBeLessThanOrEqual(1);
    expect(Math.abs(settled.left - during.left)).toBeLessThanOrEqual(1);
    expect(await clock()).toBeCloseTo((300 + settled.scroll) / (50 * settled.zoom), 1);
  });
  it("a Ctrl+wheel burst is laid out once it rests, the playhead kept in place", async () => {
    await page.evaluate(() => (window as any).__editor.playback.seek({ time: 4 }));
    const playhead = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!;
        return document.querySelector<HTMLElement>("[data-playhead]")!.getBoundingClientRect().left - el.getBoundingClientRect().left;
      });
    const zoom = () => page.evaluate(() => (window as any).__editor.project.getTimelineViewState().zoomLevel as number);
    await expect.poll(async () => Math.round(await playhead())).toBe(199);
    const before = { zoom: await zoom(), playhead: await playhead() };
    const scroller = (await page.getByTestId("timeline-scroll").boundingBox())!;
    await page.mouse.move(scroller.x + 400, scroller.y + 80);
    await page.keyboard.down("Control");
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await expect.poll(zoom).toBeGreaterThan(before.zoom);
    await expect
      .poll(() => page.evaluate(() => document.querySelector<HTMLElement>('[data-testid="timeline-tracks"]')!.style.transform))
      .toBe("");
    expect(Math.abs((await playhead()) - before.playhead)).toBeLessThanOrEqual(1);
  });
  it("a zoom keeps the playhead where it was on screen, and the ruler is drawn for the scroll the zoom left", async () => {
    await page.goto(`${suite.pageUrl}?duration=600&cues=50`);
    await page.waitForFunction(() => (window as any).__ready === true);
    await page.locator('[data-element-id="video1"]').waitFor();
    const reset = page.getByRole("button", { name: "Reset zoom" });
    if (await reset.isEnabled()) await reset.click();
    await page.evaluate(() => {
      document.querySelector('[data-testid="timeline-scroll"]')!.scrollLeft = 4000;
      (window as any).__editor.playback.seek({ time: 92 });
    });
    const look = () =>
      page.evaluate(() => {
        const el = document.querySelector<HTMLElement>('[data-testid="timeline-scroll"]')!;
        const lefts = [...document.querySelectorAll<HTMLElement>('[data-testid="timeline-ruler"] > div')].map((m) => parseFloat(m.style.left));
        return {
          scroll: el.scrollLeft,
          width: el.clientWidth,
          playhead: document.querySelector<HTMLElement>("[data-playhead]")!.getBoundingClientRect().left - el.getBoundingClientRect().left,
          first: Math.min(...lefts),
          last: Math.max(...lefts),
        };
      });
    // 92 s at 50 px a second: 600 px into the view.
    await expect.poll(async () => Math.round((await look()).playhead)).toBe(599);
    for (const button of ["Zoom in", "Zoom in", "Zoom out"]) {
      const before = await look();
      await page.getByRole("button", { name: button }).click();
      await expect.poll(async () => (await look()).scroll).not.toBe(before.scroll);
      const after = await look();
      expect(Math.abs(after.playhead - before.playhead)).toBeLessThanOrEqual(1);
      expect(after.first).toBeLessThanOrEqual(after.scroll);
      expect(after.last).toBeGreaterThanOrEqual(after.scroll + after.width);
    }
  });
});
