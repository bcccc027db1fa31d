import { afterEach, describe, expect, it, vi } from "vitest";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import { installCloseGuard } from "./closeGuard";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

afterEach(() => stopEditors());

async function setUp({ answers = [] as boolean[] } = {}) {
  const { editor, fake } = await openEditor();
  let handler: ((e: { preventDefault(): void }) => void | Promise<void>) | null = null;
  const unlisten = vi.fn();
  const confirm = vi.fn(async (_options: object) => answers.shift() ?? false);
  const close = vi.fn(async () => null);
  installCloseGuard(editor, {
    listen: async (h) => {
      handler = h;
      return unlisten;
    },
    confirm,
    close,
  });
  await Promise.resolve();
  const request = () => {
    const event = { preventDefault: vi.fn() };
    const done = handler!(event);
    return { event, done };
  };
  const edit = async () => {
    editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "s", name: "S", type: "text", elements: [cue("a", 0, 1)], hidden: false }]);
    await Promise.resolve();
  };
  return { editor, fake, confirm, close, unlisten, request, edit };
}

describe("window close guard", () => {
  it("closes a clean project after saving it, without asking", async () => {
    const t = await setUp();
    const { event, done } = t.request();
    await done;
    expect(event.preventDefault).toHaveBeenCalled();
    expect(t.confirm).not.toHaveBeenCalled();
    expect(t.close).toHaveBeenCalledTimes(1);
    expect(t.unlisten).toHaveBeenCalled();
  });

  it("Stay keeps the window; Exit saves and then closes", async () => {
    const t = await setUp({ answers: [false, true] });
    await t.edit();
    expect(t.editor.save.getIsDirty()).toBe(true);
    await t.request().done;
    expect(t.confirm.mock.calls[0]![0]).toMatchObject({
      message: "You have unsaved changes. Save them and exit?",
      title: "Unsaved changes",
      okButtonLabel: "Exit",
      cancelButtonLabel: "Stay",
    });
    expect(t.close).not.toHaveBeenCalled();
    const saves = t.fake.callsOf("save_project_record").length;
    await t.request().done;
    expect(t.fake.callsOf("save_project_record").length).toBe(saves + 1);
    expect(t.close).toHaveBeenCalledTimes(1);
  });

  it("asks again after a failed save and stays unless told to exit without saving", async () => {
    const t = await setUp({ answers: [true, false] });
    await t.edit();
    t.fake.fail("save_project_record", "Disk full");
    await t.request().done;
    expect(t.confirm.mock.calls[1]![0]).toMatchObject({
      message: "The project could not be saved: Disk full. Exit and lose those changes?",
      title: "Save failed",
      okButtonLabel: "Exit without saving",
      cancelButtonLabel: "Stay",
    });
    expect(t.close).not.toHaveBeenCalled();
    expect(t.editor.save.getIsDirty()).toBe(true);
  });

  it("holds a second request during a slow save and closes once, after the save", async () => {
    const t = await setUp({ answers: [true] });
    await t.edit();
    let finishSave!: () => void;
    t.fake.answer("save_project_record", () => new Promise<null>((r) => (finishSave = () => r(null))));
    const first = t.request();
    await vi.waitFor(() => expect(finishSave).toBeTypeOf("function"));
    const second = t.request();
    await second.done;
    expect(second.event.preventDefault).toHaveBeenCalled();
    expect(t.close).not.toHaveBeenCalled();
    finishSave();
    await first.done;
    expect(t.close).toHaveBeenCalledTimes(1);
  });
});
