// What kind of control has the focus: a text entry keeps its keys, a widget its
// Enter and Space, a slider its arrows (and nothing else: it does nothing with Enter
// or Space, so those stay the editor's while a slider has focus).
const NON_TEXT_INPUTS = new Set(["button", "checkbox", "radio", "range", "submit", "reset", "file", "color", "image"]);
const WIDGET_ROLES = new Set([
  "button",
  "link",
  "checkbox",
  "switch",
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
  if (!el || isSlider(el)) return false;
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
