// A project made, edited and autosaved in the application comes back after a
// restart, through the real native storage, with an unreadable record beside it.
import { readdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, startE2eEnvironment, type E2eEnvironment } from "./support";
import { installEditorCore } from "./editorCore.mjs";

let env: E2eEnvironment;
// Where the test stands, in the log: a step that never ends is named by the last line.
const step = (what: string) => console.log(`[persistence e2e] ${new Date().toISOString()} ${what}`);
beforeAll(async () => {
  env = await startE2eEnvironment();
});
afterAll(async () => {
  await env?.close();
});

async function findFile(dir: string, name: string): Promise<string | null> {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = await findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

test("a project edited and autosaved comes back after a restart, beside a corrupt record", async () => {
  const home = await freshHome();
  try {
    step("first launch");
    let app = await launch(env, home);
    let projectId: string;
    try {
      await installEditorCore(app, "e2e-user");
      step("create, edit and autosave");
      projectId = (await app.evaluate(`
        const editor = window.__TESSALINE_EDITOR__;
        await editor.library.loadAllProjects();
        const id = await editor.project.createNewProject({ name: "Interview" });
        editor.timeline.insertElement({
          element: { ...window.__TESSALINE_CUE_DEFAULTS__, name: "Subtitle", content: "Hello again", startTime: 1, duration: 2 },
          placement: { mode: "auto" },
        });
        // Autosave: the change is written once the edits pause.
        const started = Date.now();
        while (editor.save.getIsDirty()) {
          if (Date.now() - started > 10000) throw new Error("the autosave did not finish");
          await new Promise((r) => setTimeout(r, 50));
        }
        return id;
      `)) as string;
    } finally {
      step("close");
      await app.close();
    }

    const stored = await findFile(home.root, `${projectId}.json`);
    expect(stored, "the project's record on disk").not.toBeNull();
    await writeFile(join(stored!, "..", "broken.json"), "{\"metadata\": ");

    step("second launch");
    app = await launch(env, home);
    try {
      await installEditorCore(app, "e2e-user");
      step("list and load");
      const after = (await app.evaluate(
        `
        const editor = window.__TESSALINE_EDITOR__;
        await editor.library.loadAllProjects();
        const listed = editor.library.getSavedProjects().map((p) => p.name);
        const unreadable = editor.library.getUnreadableProjects().map((u) => u.id);
        await editor.project.loadProject({ id: a[0] });
        const cues = editor.timeline.getTracks().filter((t) => t.type === "text").flatMap((t) => t.elements.map((e) => [e.content, e.startTime, e.duration]));
        return { listed, unreadable, cues, name: editor.project.getActive().metadata.name };
      `,
        [projectId],
      )) as { listed: string[]; unreadable: string[]; cues: unknown[]; name: string };
      expect(after).toEqual({ listed: ["Interview"], unreadable: ["broken"], cues: [["Hello again", 1, 2]], name: "Interview" });
    } finally {
      step("close");
      await app.close();
    }
  } finally {
    await removeHome(home);
  }
});

// WebKit's helper processes may still write caches for a moment after the exit.
async function removeHome(home: { remove(): Promise<void> }) {
  for (let attempt = 0; attempt < 10; attempt++) {
    try {
      return await home.remove();
    } catch {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}
