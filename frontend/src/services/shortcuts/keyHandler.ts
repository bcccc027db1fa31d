// The editor's one key handler: in the capture phase, before the focused element's
// own handlers, a bound key becomes its action on the editor action bus.
import { editorActionBus, type EditorActionBus } from "@/lib/editorActionBus";
import { keypressArgs } from "./actions";
import { isSlider, isTextEntry, isWidget } from "./focusedControl";
import { getKeybindingString } from "./keyString";
import { useKeybindingsStore } from "./keybindingsStore";

function focusedElement(event: KeyboardEvent): Element | null {
  const active = document.activeElement;
  if (active && active !== document.body) return active;
  return event.target instanceof Element ? event.target : null;
}

/** Whether the focused element keeps this key for its own default action. */
function keptByFocusedControl(el: Element | null, event: KeyboardEvent): boolean {
  if (!el) return false;
  const key = event.key;
  if ((key === "Enter" || key === " " || event.code === "Space") && isWidget(el)) return true;
  return key.startsWith("Arrow") && isSlider(el);
}

export function handleShortcutKey(
  event: KeyboardEvent,
  bus: EditorActionBus = editorActionBus,
  store = useKeybindingsStore,
): void {
  const state = store.getState();
  if (!state.keybindingsEnabled || state.isRecording) return;
  const focused = focusedElement(event);
  const inText = isTextEntry(focused);
  const plainOrShift = !event.ctrlKey && !event.metaKey && !event.altKey;
  if (inText && plainOrShift) return;
  const key = getKeybindingString(event);
  if (key === null) return;
  const action = state.keybindings[key];
  if (!action || inText) return;
  if (keptByFocusedControl(focused, event)) return;
  event.preventDefault();
  bus.dispatch(action, keypressArgs(action), "keypress");
}

/** Listens until the returned function is called. */
export function installShortcutKeyHandler(target: Window | Document = window, bus: EditorActionBus = editorActionBus): () => void {
  const listener = (event: Event) => handleShortcutKey(event as KeyboardEvent, bus);
  target.addEventListener("keydown", listener, { capture: true });
  return () => target.removeEventListener("keydown", listener, { capture: true });
}
