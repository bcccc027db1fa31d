// Test helpers: an editor core over the fake native channel, with a project open.
import { installFakeNative, type FakeNative } from "@/test/fakeNative";
import { EditorCore } from "./EditorCore";
import { subtitleCueDefaults, type TextElement } from "./projectRecord";

export function cue(id: string, startTime: number, duration: number, extra: Partial<TextElement> = {}): TextElement {
  return { ...subtitleCueDefaults, id, startTime, duration, content: id, ...extra } as TextElement;
}

export async function openEditor(): Promise<{ editor: EditorCore; fake: FakeNative }> {
  const fake = installFakeNative();
  (fake as unknown as { assetUrl: (p: string) => string }).assetUrl = (p) => `asset://localhost${p}`;
  const editor = new EditorCore();
  await editor.project.createNewProject({ name: "Test" });
  return { editor, fake };
}
