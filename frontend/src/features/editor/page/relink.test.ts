import { afterEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { openEditor, stopEditors } from "@/test/testEditor";
import type { MediaAsset } from "@/core/mediaRecord";
import { relinkAsset } from "./RelinkBar";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));
afterEach(() => {
  stopEditors();
  vi.mocked(toast.success).mockClear();
  vi.mocked(toast.error).mockClear();
});

async function missingVideo() {
  const { editor, fake } = await openEditor();
  const projectId = editor.project.getActive().metadata.id;
  const asset = {
    id: "m1",
    name: "talk.mp4",
    type: "video",
    sourcePath: "/old/talk.mp4",
    sourceStatus: "unresolved",
    file: new File([new Uint8Array(1000)], "talk.mp4", { type: "video/mp4", lastModified: 5 }),
  } as unknown as MediaAsset;
  (editor.media as unknown as { assets: MediaAsset[] }).assets = [asset];
  fake.answer("plugin:dialog|open", "/new/talk.mp4");
  fake.answer("validate_relink_candidate", { sourcePath: "/new/talk.mp4", size: 2000, lastModified: 9, mediaKind: "video" });
  return { editor, fake, projectId, asset };
}

describe("relink", () => {
  it("asks about a size mismatch with both sizes; Relink anyway relinks", async () => {
    const t = await missingVideo();
    t.fake.answer("plugin:dialog|confirm", true);
    await relinkAsset(t.editor, t.projectId, t.asset);
    expect(t.fake.callsOf("plugin:dialog|open")[0]!.args).toMatchObject({
      options: { multiple: false, directory: false, defaultPath: "/old/talk.mp4", filters: [{ name: "Video / Audio" }] },
    });
    expect(t.fake.callsOf("plugin:dialog|confirm")[0]!.args).toMatchObject({
      message: "Selected file size differs from the original (1000 B -> 2.0 KB). Relink anyway?",
      title: "Size mismatch",
      okButtonLabel: "Relink anyway",
      cancelButtonLabel: "Cancel",
    });
    expect(t.editor.media.getUnresolvedAssets()).toEqual([]);
    expect(toast.success).toHaveBeenCalledWith("Relinked talk.mp4");
  });

  it("Cancel leaves the asset missing", async () => {
    const t = await missingVideo();
    t.fake.answer("plugin:dialog|confirm", false);
    await relinkAsset(t.editor, t.projectId, t.asset);
    expect(t.editor.media.getUnresolvedAssets().map((a) => a.id)).toEqual(["m1"]);
    expect([toast.success, toast.error].map((f) => vi.mocked(f).mock.calls.length)).toEqual([0, 0]);
  });

  it("reports another failure with its message", async () => {
    const t = await missingVideo();
    t.fake.fail("validate_relink_candidate", "unreadable_source: permission denied");
    await relinkAsset(t.editor, t.projectId, t.asset);
    expect(vi.mocked(toast.error).mock.calls[0]![0]).toBe("Failed to relink media");
    expect(t.editor.media.getUnresolvedAssets().map((a) => a.id)).toEqual(["m1"]);
  });
});
