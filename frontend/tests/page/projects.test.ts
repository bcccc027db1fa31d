// The projects page in Chromium over the fake native channel (tests/page/projects-page):
// the welcome state, grid and list with badges, the create dialog's picker and drop
// rules, creation two at a time, range selection, folder deletion and an unreadable
// record. Screenshots go to TESSALINE_TEST_OUTPUT.
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { fakeNativeInitScript } from "../../src/test/fakeNative";
import { harnessSuite } from "../support/harnessSuite";

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");

const suite = harnessSuite("projects-page");
let context: BrowserContext | null = null;
let consoleLines: string[] = [];

afterEach(async () => {
  const errors = consoleLines.filter((l) => l.startsWith("pageerror"));
  await context?.close();
  context = null;
  expect(errors).toEqual([]);
});

function svgThumb(a: string, b: string): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs><rect width="320" height="180" fill="url(#g)"/><circle cx="160" cy="90" r="28" fill="rgba(255,255,255,0.8)"/></svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}`;
}

let seq = 0;
function record(name: string, extra: { duration?: number; thumbnail?: string; folderId?: string | null; createdAt?: string } = {}) {
  seq += 1;
  const id = `${String(seq).padStart(8, "0")}-aaaa-4bbb-8ccc-dddddddddddd`;
  const createdAt = extra.createdAt ?? new Date(Date.UTC(2026, 0, seq, 12)).toISOString();
  return {
    metadata: {
      id,
      name,
      ...(extra.thumbnail ? { thumbnail: extra.thumbnail } : {}),
      duration: extra.duration ?? 0,
      createdAt,
      updatedAt: createdAt,
      folderId: extra.folderId ?? null,
    },
    tracks: [{ id: `main-${id}`, name: "Main Track", type: "video", elements: [], muted: false, isMain: true }],
    bookmarks: [],
    settings: { fps: 30, canvasSize: { width: 1920, height: 1080 }, originalCanvasSize: null, background: { type: "color", color: "#000000" }, sourceLanguage: "en", translationLanguage: "es" },
    version: 6,
    clauseGroups: {},
  };
}

async function open({
  records = [],
  folders = [],
  query = "",
  viewport = { width: 1280, height: 800 },
}: { records?: unknown[]; folders?: unknown[]; query?: string; viewport?: { width: number; height: number } } = {}) {
  context = await suite.browser.newContext({ viewport });
  await context.addInitScript({ content: fakeNativeInitScript({ persistKey: null, currentUser: "u1" }) });
  await context.addInitScript((seed: unknown) => {
    (window as unknown as { __PROJECTS_SEED__: unknown }).__PROJECTS_SEED__ = seed;
  }, { records, folders });
  const page = await context.newPage();
  consoleLines = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));
  await page.goto(`${suite.pageUrl}${query}`);
  return page;
}

async function shot(page: Page, name: string) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

const hook = <T,>(page: Page, body: string, ...args: unknown[]) =>
  page.evaluate(
    ([b, a]) => new Function("p", "args", b as string)((window as unknown as { __projects__: unknown }).__projects__, a),
    [body, args] as const,
  ) as Promise<T>;

const itemNames = (page: Page) =>
  page.getByTestId("project-item").evaluateAll((els) => els.map((e) => e.querySelector("[title]")?.getAttribute("title") ?? ""));

const toast = (page: Page, text: string) => page.getByText(text, { exact: true }).first().waitFor({ timeout: 5000 });

describe("the projects page", () => {
  it("welcome state with the first name from the e-mail address", async () => {
    const page = await open({ query: "?email=grace.hopper@example.com" });
    await page.getByRole("heading", { name: "Hi Grace, let's create your first project" }).waitFor();
    await page.getByText("Auto transcribe", { exact: true }).waitFor();
    await page.waitForFunction(() => document.fonts.status === "loaded");
    await shot(page, "projects-welcome");
    await page.getByRole("button", { name: "Create your first project" }).click();
    await page.getByRole("heading", { name: "Create new project" }).waitFor();
    await page.getByText("Video/audio only. 0/10 selected.").waitFor();
    await expect(page.getByRole("button", { name: "Create project" }).isVisible()).resolves.toBe(true);
  });

  it("grid with thumbnails and badges, busy items not links, list view, the retry menu", async () => {
    const colors = [["#2563eb", "#0f172a"], ["#db2777", "#1e1b4b"], ["#059669", "#022c22"], ["#f59e0b", "#451a03"], ["#7c3aed", "#1e1b4b"], ["#0891b2", "#083344"], ["#dc2626", "#450a0a"]];
    const names = ["Interview.mov", "Keynote", "Podcast ep 12", "Street food tour", "Lecture 3", "Trailer final", "Vlog day 4"];
    const recs = names.map((n, i) => record(n, { duration: [95.7, 3725, 12, 0, 1800, 61, 240][i]!, thumbnail: i === 3 ? undefined : svgThumb(colors[i]![0]!, colors[i]![1]!) }));
    const id = (i: number) => recs[i]!.metadata.id;
    const page = await open({ records: recs, folders: [{ id: "f1", name: "Client work", createdAt: "2026-01-03T10:00:00.000Z", updatedAt: "2026-01-03T10:00:00.000Z" }] });
    await page.getByTestId("project-grid").waitFor();
    await hook(page, "p.statuses(args[0])", { [id(0)]: "queued", [id(1)]: "uploading" });
    await hook(page, "p.jobs(args[0])", {
      pendingProjectIds: [id(2)],
      translatingProjectIds: [id(3)],
      activeJobs: [{ jobId: "j1", projectId: id(4), mediaId: "m", jobIdentityHash: "", mediaFingerprint: "", subtitleOptionsHash: "", startedAt: "" }],
      trackedJobs: { j1: { jobId: "j1", projectId: id(4), mediaId: "m", state: "failed_terminal", retryCount: 0, maxRetryCount: 3, realtimeConnected: false } },
      failedTranslations: { [id(5)]: { targetLanguage: "fr", totalGroups: 10, failedGroupIndices: [1, 2, 3], kind: "partial", lastAttemptAt: "" } },
    });
    const badgeOf = (i: number) => page.locator(`[data-project-id="${id(i)}"] [data-testid=project-badge]`).textContent();
    expect(await Promise.all([0, 1, 2, 3, 4, 5].map(badgeOf))).toEqual(["Queued", "Uploading", "Transcribing", "Translating", "Transcription failed", "Partial — 7/10"]);
    expect(await page.locator(`[data-project-id="${id(6)}"] [data-testid=project-badge]`).count()).toBe(0);
    // Busy items are not links; the others open the editor.
    for (const i of [0, 1, 2, 3]) expect(await page.locator(`[data-project-id="${id(i)}"] a`).count()).toBe(0);
    expect(await page.locator(`[data-project-id="${id(5)}"] a`).getAttribute("href")).toBe(`/editor/${id(5)}`);
    await expect(page.locator(`[data-project-id="${id(0)}"]`).getByText("Created Jan 1, 2026").count()).resolves.toBe(1);
    expect(await page.locator(`[data-project-id="${id(1)}"]`).getByText("01:02:05").count()).toBe(1);
    await page.getByText("Client work").waitFor();
    await page.getByText(/^0 projects/).waitFor();
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await shot(page, "projects-grid");

    await page.locator(`[data-project-id="${id(5)}"]`).getByRole("button", { name: "Project menu" }).click();
    await page.getByRole("menuitem", { name: "Retry translation" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator(`[data-project-id="${id(6)}"]`).getByRole("button", { name: "Project menu" }).click();
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Rename", "Move to folder", "Info", "Delete"]);
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "List view" }).click();
    await page.getByTestId("project-list").waitFor();
    expect(await page.locator(`[data-project-id="${id(4)}"] [data-testid=project-badge]`).textContent()).toBe("Failed");
    expect(await page.locator(`[data-project-id="${id(3)}"]`).getByText("—").count()).toBe(1);
    expect(await page.getByRole("button", { name: "List view" }).getAttribute("aria-pressed")).toBe("true");
    await shot(page, "projects-list");
  });

  it("two picked files become two listed projects at once: Queued, Uploading, then Transcribing", async () => {
    const page = await open({ query: "?probeMs=700&transcriptionMs=1500" });
    await page.getByRole("button", { name: "Create your first project" }).click();
    await hook(page, "p.pick(args[0])", ["/media/Beach day.mp4", "/media/Talk.final.mov", "/media/notes.txt"]);
    await page.getByTestId("drop-zone").click();
    await toast(page, "Only video and audio files are supported");
    await page.getByRole("button", { name: "Remove Talk.final.mov" }).waitFor();
    await page.getByText("Video/audio only. 2/10 selected.").waitFor();
    // Every set of badges the page shows, in order.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __badges__: string[] }).__badges__ = seen;
      const note = () => {
        const now = [...document.querySelectorAll("[data-testid=project-badge]")].map((b) => b.textContent).join(",");
        if (now && seen[seen.length - 1] !== now) seen.push(now);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("button", { name: "Create projects" }).click();
    await page.getByRole("heading", { name: "Create new project" }).waitFor({ state: "detached" });
    expect((await itemNames(page)).sort()).toEqual(["Beach day", "Talk.final"]);
    await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=project-badge]")].every((b) => b.textContent === "Transcribing"), null, { timeout: 10_000 });
    const seen = await page.evaluate(() => (window as unknown as { __badges__: string[] }).__badges__);
    expect(seen[0]).toBe("Queued,Queued");
    expect(seen).toContain("Uploading,Uploading");
    expect(seen.at(-1)).toBe("Transcribing,Transcribing");
    expect(seen.indexOf("Uploading,Uploading")).toBeGreaterThan(0);
    const recs = await hook<{ metadata: { name: string; duration: number } }[]>(page, "return p.records()");
    expect(recs.map((r) => r.metadata.duration)).toEqual([42, 42]);
  });

  it("8 files, then 5 more: 'Only 10 files are allowed' and 10 listed; a dropped text file is refused, the MP4 kept", async () => {
    const page = await open();
    await page.getByRole("button", { name: "Create your first project" }).click();
    const paths = (from: number, n: number) => Array.from({ length: n }, (_, i) => `/media/clip${from + i}.mp4`);
    await hook(page, "p.pick(args[0])", paths(1, 8));
    await page.getByTestId("drop-zone").click();
    await page.getByText("Video/audio only. 8/10 selected.").waitFor();
    await hook(page, "p.pick(args[0])", paths(9, 5));
    await page.getByTestId("drop-zone").press("Enter");
    await toast(page, "Only 10 files are allowed");
    await page.getByText("Video/audio only. 10/10 selected.").waitFor();
    expect(await page.getByRole("list", { name: "Selected files" }).getByRole("listitem").count()).toBe(10);
    await page.getByRole("button", { name: "Remove clip1.mp4" }).click();
    await page.getByRole("button", { name: "Remove clip2.mp4" }).click();

    const emit = (payload: unknown) => page.evaluate((p) => (window as unknown as { __TESSALINE_FAKE__: { emit(e: string, p: unknown): number } }).__TESSALINE_FAKE__.emit("window://file-drop", p), payload);
    expect(await emit({ type: "enter", paths: ["/media/readme.txt", "/media/new.mp4"] })).toBe(1);
    await page.locator("[data-testid=drop-zone][data-highlighted]").waitFor();
    await emit({ type: "drop", paths: ["/media/readme.txt", "/media/new.mp4"], position: { x: 10, y: 10 } });
    await page.getByRole("button", { name: "Remove new.mp4" }).waitFor();
    await toast(page, "Only video and audio files are supported");
    expect(await page.locator("[data-testid=drop-zone][data-highlighted]").count()).toBe(0);
    await page.getByText("Video/audio only. 9/10 selected.").waitFor();

    // Closing the dialog stops listening to drops.
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await emit({ type: "leave" })).toBe(0);
  });

  it("Shift-click selects the 2nd to the 5th; 'Select all' is mixed, then deletes them all", async () => {
    const recs = ["a", "b", "c", "d", "e", "f"].map((n) => record(n));
    const page = await open({ records: recs });
    await page.getByRole("button", { name: "Sort by" }).click();
    await page.getByRole("menuitem", { name: "Name" }).click();
    await page.getByRole("button", { name: "Sort descending" }).click();
    await page.getByRole("button", { name: "Sort ascending" }).waitFor();
    expect(await itemNames(page)).toEqual(["a", "b", "c", "d", "e", "f"]);
    await page.getByRole("checkbox", { name: "Select b" }).click({ force: true });
    await page.getByRole("checkbox", { name: "Select e" }).click({ modifiers: ["Shift"], force: true });
    const checked = await page.getByRole("checkbox", { checked: true }).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
    expect(checked).toEqual(["Select b", "Select c", "Select d", "Select e"]);
    expect(await page.getByRole("checkbox", { name: "Select all" }).getAttribute("data-state")).toBe("indeterminate");
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByRole("heading", { name: "Delete 4 projects?" }).waitFor();
    await page.getByText("This will permanently delete 4 projects and all associated files.").waitFor();
    await page.getByRole("button", { name: "Delete project" }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=project-item]").length === 2);
    expect(await itemNames(page)).toEqual(["a", "f"]);
    expect(await page.getByRole("button", { name: "Delete", exact: true }).count()).toBe(0);
  });

  it("deleting a folder moves its projects to the root first", async () => {
    const folder = { id: "f1", name: "Drafts", createdAt: "2026-01-03T10:00:00.000Z", updatedAt: "2026-01-03T10:00:00.000Z" };
    const page = await open({ records: [record("inside one", { folderId: "f1" }), record("inside two", { folderId: "f1" }), record("outside")], folders: [folder] });
    await page.getByText("2 projects", { exact: false }).waitFor();
    expect(await itemNames(page)).toEqual(["outside"]);
    await page.getByRole("button", { name: "Folder menu" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByRole("heading", { name: `Delete 'folder "Drafts"'?` }).waitFor();
    await page.getByRole("button", { name: "Delete project" }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=project-item]").length === 3);
    expect(await page.getByTestId("folder-item").count()).toBe(0);
    const calls = await page.evaluate(() =>
      (window as unknown as { __TESSALINE_FAKE__: { calls: { cmd: string; args: { project?: { metadata: { folderId: string | null } } } }[] } }).__TESSALINE_FAKE__.calls
        .filter((c) => c.cmd === "save_project_record" || c.cmd === "save_folders")
        .map((c) => (c.cmd === "save_folders" ? "folders" : `project:${c.args.project!.metadata.folderId}`)),
    );
    expect(calls).toEqual(["project:null", "project:null", "folders"]);
  });

  it("an unreadable record: the others are listed and a notice names it", async () => {
    const page = await open({ records: [record("kept one"), record("kept two")], query: "?corrupt=broken-record" });
    await page.getByRole("status").filter({ hasText: "Some projects could not be read: broken-record" }).waitFor();
    expect((await itemNames(page)).sort()).toEqual(["kept one", "kept two"]);
  });

  it("a project's record is read from the press of the button on, once for the press and its click", async () => {
    const chosen = record("chosen");
    const page = await open({ records: [chosen, record("other")] });
    await page.getByTestId("project-grid").waitFor();
    const reads = () =>
      page.evaluate(() => (window as unknown as { __TESSALINE_FAKE__: { callsOf(c: string): { args: { projectId: string } }[] } }).__TESSALINE_FAKE__
        .callsOf("load_project_record").map((c) => c.args.projectId));
    expect(await reads()).toEqual([]);
    const box = (await page.locator(`[data-project-id="${chosen.metadata.id}"] a`).boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
    await page.mouse.down();
    await expect.poll(reads).toEqual([chosen.metadata.id]);
    await page.mouse.up();
    await page.getByText("editor", { exact: true }).waitFor();
    expect(await reads()).toEqual([chosen.metadata.id]);
  });
});
