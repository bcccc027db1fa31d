import { afterEach, describe, expect, it } from "vitest";
import { appServices } from "@/app/composition";
import { openEditor, stopEditors } from "@/test/testEditor";
import { handleSignedOut } from "./accountFlow";

afterEach(stopEditors);

describe("sign-out", () => {
  it("saves the open project before the native user is cleared", async () => {
    const fake = (await openEditor()).fake;
    const editor = appServices().editor;
    fake.answer("load_all_project_records", []);
    await editor.library.loadAllProjects();
    await editor.project.createNewProject({ name: "Mine" });
    editor.timeline.addTrack({ type: "text" });
    fake.calls.length = 0;
    await handleSignedOut();
    const order = fake.commands().filter((c) => c === "save_project_record" || c === "clear_current_user");
    expect(order).toEqual(["save_project_record", "clear_current_user"]);
    expect(editor.project.getActiveOrNull()).toBeNull();
  });
});
