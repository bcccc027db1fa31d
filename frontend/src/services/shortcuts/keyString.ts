// Key strings: "ctrl+shift+z", "space", "left". "ctrl" is the platform's command
// modifier (Command on macOS, Control elsewhere); letters come from the physical key.
import { getPlatform, isMacPlatform, modifierKeyLabel, optionKeyLabel } from "@/lib/platform";
import type { PlatformName } from "@/native/types";

type KeyEventLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

const NAMED_KEYS: Readonly<Record<string, string>> = {
  " ": "space",
  Spacebar: "space",
  ArrowLeft: "left",
  ArrowRight: "right",
  ArrowUp: "up",
  ArrowDown: "down",
  Tab: "tab",
  Home: "home",
  End: "end",
  Delete: "delete",
  Backspace: "backspace",
  "/": "/",
  ".": ".",
  Enter: "enter",
};

/** The key's own name, or null for a key that can never trigger an action. */
export function keyName(event: Pick<KeyboardEvent, "key" | "code">): string | null {
  const code = event.code ?? "";
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^[0-9]$/.test(event.key)) return event.key;
  if (code === "Space") return "space";
  return Object.prototype.hasOwnProperty.call(NAMED_KEYS, event.key) ? NAMED_KEYS[event.key]! : null;
}

export interface KeyModifiers {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
}

export function keyModifiers(event: KeyEventLike, platform: PlatformName | null = getPlatform()): KeyModifiers {
  // On macOS the Control key itself adds nothing.
  const ctrl = isMacPlatform(platform) ? event.metaKey : event.ctrlKey;
  return { ctrl, alt: event.altKey, shift: event.shiftKey };
}

export function getKeybindingString(event: KeyEventLike, platform: PlatformName | null = getPlatform()): string | null {
  const name = keyName(event);
  if (name === null) return null;
  const { ctrl, alt, shift } = keyModifiers(event, platform);
  const parts: string[] = [];
  if (ctrl) parts.push("ctrl");
  if (alt) parts.push("alt");
  if (shift) parts.push("shift");
  parts.push(name);
  return parts.join("+");
}

const CAPS: Readonly<Record<string, string>> = {
  shift: "Shift",
  left: "←",
  right: "→",
  up: "↑",
  down: "↓",
  space: "Space",
  home: "Home",
  enter: "Enter",
  end: "End",
  delete: "Delete",
  backspace: "Backspace",
};

/** The key caps a key string is shown as. */
export function keyCaps(key: string, platform: PlatformName | null = getPlatform()): string[] {
  return key.split("+").map((part) => {
    if (part === "ctrl") return modifierKeyLabel(platform);
    if (part === "alt") return optionKeyLabel(platform);
    return Object.prototype.hasOwnProperty.call(CAPS, part) ? CAPS[part]! : part;
  });
}

/** A key string as a title shows it: its key caps joined by "+", letters as capitals ("Ctrl+Shift+Z", "Shift+←"). */
export function shortcutText(key: string, platform: PlatformName | null = getPlatform()): string {
  return keyCaps(key, platform)
    .map((cap) => (/^[a-z]$/.test(cap) ? cap.toUpperCase() : cap))
    .join("+");
}
