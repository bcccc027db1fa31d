import { describe, expect, it } from "vitest";
import type { TimedTokenType } from "@/native/types";
import { detectScriptLanguage } from "./scriptDetection";

const words = (...texts: string[]) => texts.map((token) => ({ token, type: "word" as TimedTokenType }));
const times = (text: string, n: number) => text.repeat(n);

describe("detectScriptLanguage", () => {
  it.each([
    ["Thai", words(times("ก", 20)), "th", "distinct"],
    ["Lao", words(times("ກ", 20)), "lo", "distinct"],
    ["Khmer, both blocks", words(times("ក", 10), times("᧠", 10)), "km", "distinct"],
    ["Myanmar, all blocks", words(times("က", 10), times("\uaa60", 5), times("\ua9e0", 5)), "my", "distinct"],
    ["Devanagari", words(times("क", 20)), "hi", "distinct"],
    ["Arabic, all blocks", words(times("ب", 10), times("\u0750", 5), times("\u08a0", 5)), "ar", "distinct"],
    ["Cyrillic", words("привет", "мир", "как", "дела", "хорошо"), "ru", "distinct"],
    ["Hangul syllables", words(times("한", 20)), "ko", "distinct"],
    ["Hangul jamo", words(times("\u1100", 10), times("\u3131", 10)), "ko", "distinct"],
    ["Han alone", words(times("中", 15), times("\u3400", 3), times("\uf900", 2)), "zh", "distinct"],
    ["kana with more Han", words(times("の", 2), times("日本語", 6)), "ja", "distinct"],
    ["Latin with accents", words("hello", "wörld", "this", "is", "latin", "ȁ"), null, "latin"],
    ["19 counted units", words(times("ก", 19)), null, "unknown"],
    ["digits, spaces and emoji only", words("1234567890", "          ", "😀😀😀😀😀😀😀😀😀😀"), null, "unknown"],
    ["19 units plus uncounted ones", words(times("ก", 19), "123", " ", "!"), null, "unknown"],
  ])("%s", (_label, tokens, language, family) => {
    expect(detectScriptLanguage(tokens)).toEqual({ detectedLanguage: language, scriptFamily: family });
  });

  it.each([
    ["th", "latin", times("ก", 10), times("a", 10), "th"],
    ["ja", "zh is absorbed", times("の", 10), times("中", 10), "ja"],
    ["zh", "ko", times("中", 10), times("한", 10), "zh"],
    ["ko", "ar", times("한", 10), times("ب", 10), "ko"],
    ["ar", "hi", times("ب", 10), times("क", 10), "ar"],
    ["ru", "latin", times("д", 10), times("a", 10), "ru"],
    ["my", "ja", times("က", 10), times("の", 10), "my"],
  ])("a tie of %s and %s goes to the earlier family", (_a, _b, first, second, expected) => {
    expect(detectScriptLanguage(words(second, first)).detectedLanguage).toBe(expected);
  });

  it("needs a later family to be strictly higher, and a higher one wins", () => {
    expect(detectScriptLanguage(words(times("a", 11), times("ก", 10)))).toEqual({
      detectedLanguage: null,
      scriptFamily: "latin",
    });
    expect(detectScriptLanguage(words(times("д", 11), times("ก", 10))).detectedLanguage).toBe("ru");
  });

  it("counts only word tokens", () => {
    const tokens = [
      { token: times("ก", 30), type: "punctuation" as TimedTokenType },
      { token: times("ก", 30), type: "spacing" as TimedTokenType },
      ...words(times("a", 20)),
    ];
    expect(detectScriptLanguage(tokens)).toEqual({ detectedLanguage: null, scriptFamily: "latin" });
    expect(detectScriptLanguage([])).toEqual({ detectedLanguage: null, scriptFamily: "unknown" });
  });
});
