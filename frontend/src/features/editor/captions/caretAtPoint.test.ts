import { describe, expect, it } from "vitest";
import { rawCaretFor } from "./caretAtPoint";

describe("rawCaretFor", () => {
  // The shown text is the raw one from `lead` on, its end cut.
  it.each([
    { name: "a character of the text", raw: "Welcome back,", lead: 0, shown: "Welcome back", at: 8, caret: 8 },
    { name: "the last shown character", raw: "Welcome back,", lead: 0, shown: "Welcome back", at: 11, caret: 11 },
    { name: "after the shown end: the raw end, past the hidden comma", raw: "Welcome back,", lead: 0, shown: "Welcome back", at: 12, caret: 13 },
    { name: "a click that missed the text", raw: "Welcome back,", lead: 0, shown: "Welcome back", at: null, caret: 13 },
    { name: "a translation shown without its leading blanks", raw: "  Bon retour", lead: 2, shown: "Bon retour", at: 4, caret: 6 },
    { name: "an empty text", raw: "", lead: 0, shown: "", at: 0, caret: 0 },
  ])("$name", ({ raw, lead, shown, at, caret }) => {
    expect(rawCaretFor({ raw, lead, shownLength: shown.length, shownOffset: at })).toBe(caret);
  });
});
