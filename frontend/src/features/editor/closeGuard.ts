// Guards the window against closing while the open project has unsaved changes:
// the close is held back, the user asked, the project saved, and only then closed.
import type { EditorCore } from "@/core/EditorCore";
import type { CloseRequestedEvent, UnlistenFn } from "@/native/channel";
import { closeWindow, confirmDialog, onCloseRequested } from "@/native/shell";

export interface CloseGuardDeps {
  listen?: (handler: (event: CloseRequestedEvent) => void | Promise<void>) => Promise<UnlistenFn>;
  confirm?: typeof confirmDialog;
  close?: () => Promise<unknown>;
  /** True while the header's Exit is running; the guard then leaves the request alone. */
  isExiting?: () => boolean;
}

/** Installs the guard; the returned function removes it. */
export function installCloseGuard(editor: EditorCore, deps: CloseGuardDeps = {}): () => void {
  const listen = deps.listen ?? onCloseRequested;
  const confirm = deps.confirm ?? confirmDialog;
  const close = deps.close ?? closeWindow;
  let handling = false;
  let done = false;
  let removed = false;
  let unlisten: UnlistenFn | null = null;

  const stop = () => {
    removed = true;
    unlisten?.();
    unlisten = null;
  };

  const handle = async (event: CloseRequestedEvent) => {
    if (done || removed) return;
    // A second request while the first is handled waits for the first to finish;
    // the window never closes in the middle of a save.
    event.preventDefault();
    if (handling || deps.isExiting?.()) return;
    handling = true;
    try {
      if (editor.save.getIsDirty()) {
        const exit = await confirm({
          message: "You have unsaved changes. Save them and exit?",
          title: "Unsaved changes",
          kind: "warning",
          okButtonLabel: "Exit",
          cancelButtonLabel: "Stay",
        });
        if (!exit) return;
      }
      const saved = await editor.project.prepareExit();
      if (!saved) {
        const message = editor.project.getLastSaveError() ?? "Unknown error";
        const lose = await confirm({
          message: `The project could not be saved: ${message}. Exit and lose those changes?`,
          title: "Save failed",
          kind: "warning",
          okButtonLabel: "Exit without saving",
          cancelButtonLabel: "Stay",
        });
        if (!lose) return;
      }
      done = true;
      await close();
      stop();
    } catch (error) {
      done = false;
      console.error("Failed to handle window close request:", error);
    } finally {
      handling = false;
    }
  };

  listen(handle).then(
    (fn) => {
      if (removed) fn();
      else unlisten = fn;
    },
    (error) => console.error("Failed to handle window close request:", error),
  );
  return stop;
}
