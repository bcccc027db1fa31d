// The editor's one key handler: in the capture phase, before the focused element's
// own handlers, a bound key becomes its action on the editor action bus.
import { editorActionBus, type EditorActionBus } from "@/lib/editorActionBus";
import { keypressArgs } from "./actions";
import { getKeybindingString } from "./keyString";
import { useKeybindingsStore } from "./keybindingsStore";

const NON_TEXT_INPUTS = new Set(["button", "checkbox", "radio", "range", "submit", "reset", "file", "color", "image"]);
const WIDGET_ROLES = new Set([
  "button",
  "link",
  "checkbox",
  "switch",
  "slider",
  "menuitem",
  "menuitemcheckbox",
  "menuitemradio",
  "tab",
  "option",
  "radio",
  "combobox",
]);

/** A text field, a text area or editable content. */
export function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(el.type);
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable) return true;
  const owner = el.closest("[contenteditable]");
  return !!owner && owner.getAttribute("contenteditable") !== "false";
}

/** A focused control whose Enter and Space are its own (a button, a link, a switch…). */
export function isWidget(el: Element | null): boolean {
  if (!el) return false;
  const role = el.getAttribute("role");
  if (role && WIDGET_ROLES.has(role)) return true;
  if (el instanceof HTMLButtonElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLAnchorElement && el.hasAttribute("href")) return true;
  if (el instanceof HTMLInputElement) return NON_TEXT_INPUTS.has(el.type);
  return el.tagName === "SUMMARY";
}

export function isSlider(el: Element | null): boolean {
  if (!el) return false;
  return el.getAttribute("role") === "slider" || (el instanceof HTMLInputElement && el.type === "range");
}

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
