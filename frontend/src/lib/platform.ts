import { getPlatformName } from "@/native/commands";
import type { PlatformName } from "@/native/types";

/** The platform named by a browser user agent, or null. */
export function platformFromUserAgent(ua: string): PlatformName | null {
  if (/\bWindows\b/.test(ua)) return "windows";
  if (ua.includes("Mac OS X") || ua.includes("Macintosh")) return "macos";
  if (ua.includes("Linux")) return "linux";
  return null;
}

/** Whether the user agent names Windows (the page then draws its own window buttons). */
export function isWindowsUserAgent(ua: string = navigator.userAgent): boolean {
  return /\bWindows\b/.test(ua);
}

let nativePlatform: PlatformName | null = null;
let asked = false;

/** Asks the native side once; until it answers (or if it fails) the user agent decides. */
export function askPlatformOnce(): void {
  if (asked) return;
  asked = true;
  getPlatformName().then(
    (name) => {
      if (typeof name === "string" && name) nativePlatform = name;
    },
    () => {},
  );
}

export function getPlatform(): PlatformName | null {
  return nativePlatform ?? platformFromUserAgent(typeof navigator === "undefined" ? "" : navigator.userAgent);
}

export const isMacPlatform = (p: PlatformName | null = getPlatform()) => p === "macos" || p === "ios";
export const isWindowsPlatform = (p: PlatformName | null = getPlatform()) => p === "windows";
export const modifierKeyLabel = (p: PlatformName | null = getPlatform()) => (isMacPlatform(p) ? "⌘" : "Ctrl");
export const optionKeyLabel = (p: PlatformName | null = getPlatform()) => (isMacPlatform(p) ? "⌥" : "Alt");
