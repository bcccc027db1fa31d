import { useEffect } from "react";
import { installEditorActionHandlers, type ShortcutEditor } from "./actions";
import { installShortcutKeyHandler } from "./keyHandler";

/** The key handler and the action handlers, while the editor shows a loaded project. */
export function useEditorShortcuts(editor: ShortcutEditor | null): void {
  useEffect(() => {
    if (!editor) return;
    const offKeys = installShortcutKeyHandler();
    const offActions = installEditorActionHandlers(editor);
    return () => {
      offKeys();
      offActions();
    };
  }, [editor]);
}
