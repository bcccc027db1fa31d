// "Keyboard shortcuts": the bound actions with their keys; a key cap is clicked to
// record a new key for its action.
import { Fragment, useEffect, useState } from "react";
import { Dialog } from "radix-ui";
import { X } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/button";
import type { EditorAction } from "@/services/shortcuts/actions";
import { getKeybindingString, keyCaps } from "@/services/shortcuts/keyString";
import { useKeybindingsStore } from "@/services/shortcuts/keybindingsStore";
import { conflictMessage, shortcutEntries } from "./shortcutEntries";

const CATEGORY_TITLES: Record<string, string> = {
  editing: "Editing",
  history: "History",
  navigation: "Navigation",
  playback: "Playback",
  selection: "Selection",
  timeline: "Timeline",
};

export function ShortcutsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const keybindings = useKeybindingsStore((s) => s.keybindings);
  const [recording, setRecording] = useState<EditorAction | null>(null);
  const entries = shortcutEntries(keybindings);

  const stopRecording = () => {
    setRecording(null);
    useKeybindingsStore.getState().setIsRecording(false);
  };

  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      const key = getKeybindingString(event);
      if (key === null) return;
      event.preventDefault();
      event.stopPropagation();
      const store = useKeybindingsStore.getState();
      const conflict = store.validateKeybinding(key, recording);
      if (conflict) {
        toast.error(conflictMessage(key, conflict.existingAction));
      } else {
        for (const old of store.getKeybindingsForAction(recording)) store.removeKeybinding(old);
        store.updateKeybinding(key, recording);
      }
      stopRecording();
    };
    const onPointer = () => stopRecording();
    window.addEventListener("keydown", onKey, { capture: true });
    // The click that started recording is over; the next one cancels it.
    const timer = setTimeout(() => window.addEventListener("pointerdown", onPointer, { capture: true }), 0);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("keydown", onKey, { capture: true });
      window.removeEventListener("pointerdown", onPointer, { capture: true });
    };
  }, [recording]);

  useEffect(() => {
    if (!open && recording) stopRecording();
  }, [open, recording]);

  let lastCategory = "";
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 max-h-[85vh] w-[520px] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg border border-border bg-card p-5 text-sm shadow-lg">
          <div className="mb-3 flex items-start justify-between">
            <div>
              <Dialog.Title className="text-base font-semibold">Keyboard shortcuts</Dialog.Title>
              <Dialog.Description className="text-muted-foreground">View and customize keyboard shortcuts.</Dialog.Description>
            </div>
            <Dialog.Close aria-label="Close" className="rounded p-1 hover:bg-accent">
              <X className="size-4" />
            </Dialog.Close>
          </div>
          <ul className="flex flex-col" data-testid="shortcut-list">
            {entries.map((entry) => {
              const heading = entry.category !== lastCategory ? CATEGORY_TITLES[entry.category] ?? entry.category : null;
              lastCategory = entry.category;
              const isRecording = recording === entry.action;
              return (
                <Fragment key={entry.action}>
                  {heading && <li className="mt-3 mb-1 text-xs font-medium text-muted-foreground uppercase">{heading}</li>}
                  <li className="flex items-center justify-between gap-3 py-1" data-action={entry.action}>
                    <span>{entry.description}</span>
                    <span className="flex items-center gap-1.5">
                      {entry.keys.map((key, i) => (
                        <Fragment key={key}>
                          {i > 0 && <span className="text-xs text-muted-foreground">or</span>}
                          <button
                            type="button"
                            title={isRecording ? "Press any key combination..." : "Click to edit shortcut"}
                            className={`flex gap-0.5 rounded border px-1 py-0.5 ${isRecording ? "border-primary" : "border-border"}`}
                            onClick={() => {
                              setRecording(entry.action);
                              useKeybindingsStore.getState().setIsRecording(true);
                            }}
                          >
                            {keyCaps(key).map((cap, j) => (
                              <kbd key={j} className="min-w-5 rounded bg-muted px-1 text-center font-mono text-xs">
                                {cap}
                              </kbd>
                            ))}
                          </button>
                        </Fragment>
                      ))}
                    </span>
                  </li>
                </Fragment>
              );
            })}
          </ul>
          <div className="mt-4 flex justify-end">
            <Button variant="outline" size="sm" onClick={() => useKeybindingsStore.getState().resetToDefaults()}>
              Reset to default
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
