import { describe, expect, it } from "vitest";
import { toTextElementInput, utf16ToScalarOffset } from "./subtitleEngine";
import { createTextElement, subtitleCueDefaults, type TextElement } from "./projectRecord";

describe("utf16ToScalarOffset", () => {
  // "a😀b": a (1 unit), 😀 (2 units), b (1 unit)
  it.each([
    ["a😀b", 0, 0],
    ["a😀b", 1, 1],
    ["a😀b", 2, 1], // inside the pair: the pair's start
    ["a😀b", 3, 2],
    ["a😀b", 4, 3],
    ["a😀b", 9, 3], // clamped to the text
    ["a😀b", -2, 0],
    ["a😀b", 2.7, 1],
    ["e\u0301x", 1, 1], // a combining mark is a scalar value of its own
    ["e\u0301x", 2, 2],
    ["e\u0301x", 3, 3],
    ["😀😀", 3, 1],
    ["\ud83dx", 1, 1], // a lone surrogate counts as one
    ["\ud83dx", 2, 2],
    ["", 5, 0],
  ])("%j at %d -> %d", (text, offset, expected) => {
    expect(utf16ToScalarOffset(text, offset)).toBe(expected);
  });
});

describe("toTextElementInput", () => {
  it("sends only the engine's keys, absent indices as null", () => {
    const cue: TextElement = { ...subtitleCueDefaults, id: "c1", content: "Hi", sentenceIndex: 2 };
    const input = toTextElementInput(cue);
    expect(Object.keys(input)).not.toEqual(expect.arrayContaining(["strokeColor"]));
    expect(["strokeColor", "strokeWidth", "maxWidth"].some((k) => k in input)).toBe(false);
    expect(input).toMatchObject({ id: "c1", sentenceIndex: 2, clauseGroupIndex: null, clauseGroupId: null });
    expect("strokeColor" in toTextElementInput(createTextElement({ startTime: 0 }))).toBe(false);
  });
});
