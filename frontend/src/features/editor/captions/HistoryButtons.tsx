// The cue list's Undo and Redo buttons; their titles show the keys the user has bound.
import { Redo2, Undo2 } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { useShortcutText, withShortcut } from "@/services/shortcuts/keybindingsStore";

export function HistoryButtons({ editor, canUndo, canRedo }: { editor: EditorCore; canUndo: boolean; canRedo: boolean }) {
  const undoKey = useShortcutText("undo");
  const redoKey = useShortcutText("redo");
  return (
    <>
      <button type="button" aria-label="Undo" title={withShortcut("Undo", undoKey)} disabled={!canUndo} onClick={() => editor.command.undo()} className="rounded p-1 hover:bg-accent disabled:opacity-40"><Undo2 className="size-4" /></button>
      <button type="button" aria-label="Redo" title={withShortcut("Redo", redoKey)} disabled={!canRedo} onClick={() => editor.command.redo()} className="rounded p-1 hover:bg-accent disabled:opacity-40"><Redo2 className="size-4" /></button>
    </>
  );
}
