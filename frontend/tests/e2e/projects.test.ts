// The projects page in the application's test build: media made with ffmpeg at test
// time, dropped on the window through the shell's drop handling or chosen in the
// file dialog, against the stand-in services (the job service slowed so that a
// job stays "Transcribing").
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { readdir, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import { screenshotWithUpdates } from "./preview.mjs";
import { freshHome, launch, outputFile, saveScreenshot, signIn, startE2eEnvironment, type ChooserShown, type E2eEnvironment, type Home } from "./support";

let env: E2eEnvironment;
let media: string;

function ffmpeg(args: string[]) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

beforeAll(async () => {
  env = await startE2eEnvironment();
  media = mkdtempSync(join(tmpdir(), "tessaline-projects-media-"));
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Beach day.mp4")]);
  ffmpeg(["-f", "lavfi", "-i", "smptebars=size=320x180:rate=25:duration=4", "-f", "lavfi", "-i", "sine=frequency=660:duration=4",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Talk.final.mp4")]);
  ffmpeg(["-f", "lavfi", "-i", "sine=frequency=330:duration=3", "-c:a", "aac", join(media, "voice-only.mp4")]);
  for (let i = 1; i <= 13; i++) copyFileSync(join(media, "Beach day.mp4"), join(media, `clip${i}.mp4`));
  writeFileSync(join(media, "notes.txt"), "not media\n");
}, 120_000);

afterAll(async () => {
  await env?.close();
  if (media) rmSync(media, { recursive: true, force: true });
});

const path = (name: string) => join(media, name);
// Where the test stands, for the output of a failed run.
const step = (what: string) => console.log(`[projects e2e] ${new Date().toISOString()} ${what}`);

/** Files dropped on the window: the shell's enter and drop phases. */
async function drop(app: AppSession, paths: string[]) {
  await app.invoke("plugin:test|drop", { phase: "enter", paths, x: 400, y: 300 });
  await app.invoke("plugin:test|drop", { phase: "drop", paths, x: 400, y: 300 });
}

const text = (app: AppSession, t: string, timeoutMs = 10_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

const names = (app: AppSession) =>
  app.evaluate(`return [...document.querySelectorAll("[data-testid=project-item] [title]")].map((e) => e.getAttribute("title")).sort();`) as Promise<string[]>;

const noDialog = (app: AppSession) =>
  app.waitFor(() => app.evaluate(`return !document.querySelector("[role=dialog]") && getComputedStyle(document.body).pointerEvents !== "none";`), { what: "no open dialog" });

async function findFile(dir: string, name: string): Promise<string | null> {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return p;
    if (entry.isDirectory()) {
      const found = await findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

test("creating projects from dropped and picked media, the 10-file limit, selection, folders and an unreadable record", async () => {
  await env.jobService.post("script", { states: ["queued", ...Array(200).fill("processing"), "completed"] });
  const home: Home = await freshHome();
  const app = await launch(env, home);
  try {
    step("sign in");
    await signIn(app, env);
    await text(app, "Hi Ada, let's create your first project");
    saveScreenshot("projects-welcome.png", await screenshotWithUpdates(app));

    step("two dropped files");
    // Two dropped files: two projects listed at once, then Queued, Uploading, Transcribing.
    await app.click(await app.findByText("Create your first project"));
    await text(app, "Create new project");
    await drop(app, [path("Beach day.mp4"), path("Talk.final.mp4")]);
    await text(app, "Video/audio only. 2/10 selected.");
    await app.evaluate(`
      const seen = (window.__badges__ = []);
      const note = () => {
        const now = [...document.querySelectorAll("[data-testid=project-badge]")].map((b) => b.textContent).join(",");
        if (now && seen[seen.length - 1] !== now) seen.push(now);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    `);
    await app.click(await app.findByText("Create projects"));
    await app.waitFor(async () => (await names(app)).length === 2, { what: "two listed projects" });
    expect(await names(app)).toEqual(["Beach day", "Talk.final"]);
    await app.waitFor(
      () => app.evaluate(`return [...document.querySelectorAll("[data-testid=project-badge]")].map((b) => b.textContent).join(",") === "Transcribing,Transcribing";`),
      { timeoutMs: 60_000, what: "both transcribing" },
    );
    const seen = (await app.evaluate("return window.__badges__;")) as string[];
    expect(seen[0]).toBe("Queued,Queued");
    expect(seen).toContain("Uploading,Uploading");
    await app.waitFor(() => app.evaluate(`return [...document.images].filter((i) => i.alt === "Project thumbnail" && i.complete && i.naturalWidth > 0).length === 2;`), { timeoutMs: 20_000, what: "two thumbnails" });
    saveScreenshot("projects-grid.png", await screenshotWithUpdates(app));

    step("audio-only file");
    // An audio-only .mp4 chosen in the file dialog: a project with an "Audio track" and a job.
    const jobsBefore = ((await env.jobService.get("jobs")) as { jobs: unknown[] }).jobs.length;
    await noDialog(app);
    await app.click(await app.findByText("New project"));
    await text(app, "Create new project");
    const answered = app.invoke("plugin:test|answer_dialog", { accept: true, path: path("voice-only.mp4"), screenshot: outputFile("media-picker.png") });
    await app.click(await app.find("[data-testid=drop-zone]"));
    // The picker takes several files (the page allows 10) of the media kinds.
    expect(((await answered) as { shown: ChooserShown }).shown).toMatchObject({
      action: "open", multiple: true, filters: ["Media"], filter: "Media",
    });
    await text(app, "Video/audio only. 1/10 selected.");
    await app.click(await app.findByText("Create project"));
    await app.waitFor(async () => (await names(app)).includes("voice-only"), { what: "the audio project" });
    await app.waitFor(async () => ((await env.jobService.get("jobs")) as { jobs: unknown[] }).jobs.length > jobsBefore, { timeoutMs: 60_000, what: "a job for the audio file" });
    const audioTracks = (await app.evaluate(`
      const all = await window.__TESSALINE__.invoke("load_all_project_records");
      const p = all.find((r) => r.metadata.name === "voice-only");
      return p.tracks.filter((t) => t.type === "audio").map((t) => t.name);
    `)) as string[];
    expect(audioTracks).toEqual(["Audio track"]);

    step("the 10-file limit");
    // 8 files, then 5 more; a text file dropped with an MP4.
    await noDialog(app);
    await app.click(await app.findByText("New project"));
    await text(app, "Create new project");
    await drop(app, Array.from({ length: 8 }, (_, i) => path(`clip${i + 1}.mp4`)));
    await text(app, "Video/audio only. 8/10 selected.");
    await drop(app, Array.from({ length: 5 }, (_, i) => path(`clip${i + 9}.mp4`)));
    await text(app, "Only 10 files are allowed");
    await text(app, "Video/audio only. 10/10 selected.");
    expect(await app.evaluate(`return document.querySelectorAll("[aria-label='Selected files'] li").length;`)).toBe(10);
    await app.click(await app.find("[aria-label='Remove clip1.mp4']"));
    await drop(app, [path("notes.txt"), path("clip13.mp4")]);
    await text(app, "Only video and audio files are supported");
    await app.waitFor(() => app.evaluate(`return !!document.querySelector("[aria-label='Remove clip13.mp4']");`), { what: "the MP4 kept" });
    expect(await app.evaluate(`return !!document.querySelector("[aria-label='Remove notes.txt']");`)).toBe(false);
    // The dialog scrolls with ten files listed: its own Cancel button, pressed in the page.
    await app.evaluate(`[...document.querySelectorAll("[role=dialog] button")].find((b) => b.innerText.trim() === "Cancel").click();`);
    await noDialog(app);

    step("more projects");
    // More projects, three of them in a folder, written straight to storage.
    const made = (await app.evaluate(`
      const base = (await window.__TESSALINE__.invoke("load_all_project_records"))[0];
      await window.__TESSALINE__.invoke("save_folders", { folders: [{ id: "f1", name: "Drafts", createdAt: "2026-01-02T00:00:00.000Z", updatedAt: "2026-01-02T00:00:00.000Z" }] });
      const ids = [];
      for (const [i, name] of ["A1", "A2", "A3", "A4", "A5", "F1", "F2", "F3"].entries()) {
        const id = crypto.randomUUID();
        const at = new Date(Date.UTC(2025, 0, 1 + i)).toISOString();
        await window.__TESSALINE__.invoke("save_project_record", { projectId: id, project: { ...base, tracks: [base.tracks[0]], metadata: { id, name, duration: 0, createdAt: at, updatedAt: at, folderId: name.startsWith("F") ? "f1" : null } } });
        ids.push(id);
      }
      return ids;
    `)) as string[];
    expect(made).toHaveLength(8);
    await app.reload();
    await text(app, "Drafts", 20_000);
    await app.click(await app.findByText("List view", { tags: "button[aria-label]" }).catch(() => app.find("button[aria-label='List view']")));
    await app.waitFor(() => app.evaluate(`return !!document.querySelector("[data-testid=project-list]");`), { what: "the list" });
    saveScreenshot("projects-list.png", await screenshotWithUpdates(app));

    step("range selection");
    // Sorted by name ascending: A1..A5 first. Shift-click the 5th after the 2nd.
    await app.click(await app.find("button[aria-label='Sort by']"));
    await app.click(await app.findByText("Name"));
    await app.click(await app.find("button[aria-label='Sort descending']"));
    await app.waitFor(() => app.evaluate(`return document.querySelector("[data-testid=project-item] [title]")?.getAttribute("title") === "A1";`), { what: "A1 first" });
    await app.clickWhenReady("[aria-label='Select A2']");
    await app.evaluate(`document.querySelector("[aria-label='Select A5']").dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, shiftKey: true }));`);
    const checked = await app.evaluate(`return [...document.querySelectorAll("[role=checkbox][data-state=checked]")].map((e) => e.getAttribute("aria-label"));`);
    expect(checked).toEqual(["Select A2", "Select A3", "Select A4", "Select A5"]);

    step("folder deletion");
    // Deleting the folder moves its three projects to the root first.
    await app.click(await app.find("button[aria-label='Folder menu']"));
    await app.click(await app.findByText("Delete", { tags: "[role=menuitem]" }));
    await text(app, `Delete 'folder "Drafts"'?`);
    await app.click(await app.findByText("Delete project"));
    await app.waitFor(async () => ["F1", "F2", "F3"].every((n) => names(app).then((l) => l.includes(n))), { what: "the folder's projects at the root" });
    await app.waitFor(async () => (await names(app)).includes("F3"), { what: "F3 at the root" });
    const stored = (await app.evaluate(`
      const all = await window.__TESSALINE__.invoke("load_all_project_records");
      return all.filter((r) => r.metadata.name.startsWith("F")).map((r) => r.metadata.folderId);
    `)) as (string | null)[];
    expect(stored).toEqual([null, null, null]);
    expect(await app.invoke("load_folders")).toEqual([]);

    step("unreadable record");
    // An unparsable record file: the others are listed and the notice names it.
    const recordFile = await findFile(home.root, `${made[0]}.json`);
    expect(recordFile).not.toBeNull();
    await writeFile(join(recordFile!, "..", "broken.json"), '{"metadata": ');
    await app.reload();
    await text(app, "Some projects could not be read: broken", 20_000);
    expect((await names(app)).length).toBe(11);
  } catch (error) {
    step(`failed: ${error instanceof Error ? error.message : String(error)}`);
    throw error;
  } finally {
    await app.close();
    await home.remove();
  }
}, 240_000);
