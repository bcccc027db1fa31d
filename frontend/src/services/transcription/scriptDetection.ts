// Which writing system the words of a transcript are in, by counting UTF-16
// code units per script.
import type { TimedTokenInput } from "@/native/types";

export type ScriptFamily = "distinct" | "latin" | "unknown";

export interface ScriptDetection {
  detectedLanguage: string | null;
  scriptFamily: ScriptFamily;
}

type Family = "th" | "lo" | "km" | "my" | "hi" | "ar" | "ru" | "ko" | "ja" | "zh" | "latin";

// A code unit counts for the first row whose range holds it.
const RANGES: readonly (readonly [Family, number, number])[] = [
  ["th", 0x0e00, 0x0e7f],
  ["lo", 0x0e80, 0x0eff],
  ["km", 0x1780, 0x17ff],
  ["km", 0x19e0, 0x19ff],
  ["my", 0x1000, 0x109f],
  ["my", 0xaa60, 0xaa7f],
  ["my", 0xa9e0, 0xa9ff],
  ["hi", 0x0900, 0x097f],
  ["ar", 0x0600, 0x06ff],
  ["ar", 0x0750, 0x077f],
  ["ar", 0x08a0, 0x08ff],
  ["ru", 0x0400, 0x04ff],
  ["ko", 0x1100, 0x11ff],
  ["ko", 0x3130, 0x318f],
  ["ja", 0x3040, 0x309f],
  ["ja", 0x30a0, 0x30ff],
  ["zh", 0x4e00, 0x9fff],
  ["zh", 0x3400, 0x4dbf],
  ["zh", 0xf900, 0xfaff],
  ["ko", 0xac00, 0xd7af],
  ["latin", 0x0041, 0x024f],
];

// Ties go to the family earliest in this order.
const PRECEDENCE: readonly Family[] = ["th", "lo", "km", "my", "ja", "zh", "ko", "ar", "hi", "ru", "latin"];

const MIN_COUNTED_UNITS = 20;

function familyOf(unit: number): Family | null {
  for (const [family, low, high] of RANGES) if (unit >= low && unit <= high) return family;
  return null;
}

export function detectScriptLanguage(tokens: readonly Pick<TimedTokenInput, "token" | "type">[]): ScriptDetection {
  const counts = new Map<Family, number>(PRECEDENCE.map((family) => [family, 0]));
  for (const { token, type } of tokens) {
    if (type !== "word" || typeof token !== "string") continue;
    for (let i = 0; i < token.length; i++) {
      const family = familyOf(token.charCodeAt(i));
      if (family) counts.set(family, (counts.get(family) ?? 0) + 1);
    }
  }
  // Japanese text mixes kana with kanji, which alone would read as Chinese.
  const ja = counts.get("ja") ?? 0;
  const zh = counts.get("zh") ?? 0;
  if (ja > 0 && zh > 0) {
    counts.set("ja", ja + zh);
    counts.set("zh", 0);
  }
  let total = 0;
  for (const n of counts.values()) total += n;
  if (total < MIN_COUNTED_UNITS) return { detectedLanguage: null, scriptFamily: "unknown" };

  let best: Family = PRECEDENCE[0]!;
  for (const family of PRECEDENCE) if ((counts.get(family) ?? 0) > (counts.get(best) ?? 0)) best = family;
  if (best === "latin") return { detectedLanguage: null, scriptFamily: "latin" };
  return { detectedLanguage: best, scriptFamily: "distinct" };
}
