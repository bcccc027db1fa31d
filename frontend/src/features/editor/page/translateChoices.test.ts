import { describe, expect, it } from "vitest";
import { offeredLanguages, parseStoredChoice, pushRecentLanguage } from "./translateChoices";

describe("translate menu choices", () => {
  it("keeps five recents, the newest first: French chosen after five others comes first and the oldest goes", () => {
    let recent: string[] = [];
    for (const code of ["de", "es", "it", "ja", "ko"]) recent = pushRecentLanguage(recent, code);
    expect(recent).toEqual(["ko", "ja", "it", "es", "de"]);
    recent = pushRecentLanguage(recent, "fr");
    expect(recent).toEqual(["fr", "ko", "ja", "it", "es"]);
    expect(pushRecentLanguage(recent, "it")).toEqual(["it", "fr", "ko", "ja", "es"]);
  });

  it("offers recents first and marks cached languages, without auto, the source and source-only languages", () => {
    const list = offeredLanguages(new Set(["en"]), ["fr", "xx", "de"], new Set(["de"]));
    const codes = list.map((l) => l.code);
    expect(codes.slice(0, 2)).toEqual(["fr", "de"]);
    expect(list.slice(0, 2).map((l) => l.mark)).toEqual(["Recent", "Cached"]);
    for (const gone of ["auto", "en", "lo", "km", "my", "xx"]) expect(codes).not.toContain(gone);
  });

  it.each([
    [null, "none"],
    ["not json", "none"],
    ['"fr"', "fr"],
    ["42", "none"],
  ])("reads the stored target %s as %s", (text, value) => {
    expect(parseStoredChoice(text, "none", (v): v is string => typeof v === "string")).toBe(value);
  });
});
