// Test helpers: an editor core over the fake native channel, with a project open.
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import type { EditorCore } from "@/core/EditorCore";
import { composeEditor } from "@/app/composition";
import { subtitleCueDefaults, type TextElement } from "@/core/projectRecord";

export function cue(id: string, startTime: number, duration: number, extra: Partial<TextElement> = {}): TextElement {
  return { ...subtitleCueDefaults, id, startTime, duration, content: id, ...extra } as TextElement;
}

const opened: EditorCore[] = [];

/** Stops the autosave of every editor a test opened, so none saves into a later test. */
export function stopEditors(): void {
  for (const editor of opened.splice(0)) editor.save.stop();
}

export async function openEditor(): Promise<{ editor: EditorCore; fake: FakeNative }> {
  const fake = installFakeNative({ assetUrlPrefix: "asset://localhost" });
  const editor = composeEditor();
  opened.push(editor);
  fake.answer("load_all_project_records", []);
  await editor.library.loadAllProjects();
  await editor.project.createNewProject({ name: "Test" });
  // Nothing of the set-up counts as an unsaved change.
  await editor.save.flush();
  return { editor, fake };
}
