import { describe, expect, it } from "vitest";
import { subtitleCueDefaults, type TextElement, type TrackRecord } from "./projectRecord";
import { buildCueEntries, pairTranslations, updateCueEntries } from "./cueEntries";

const cue = (id: string, startTime: number, extra: Partial<TextElement> = {}): TextElement =>
  ({ ...subtitleCueDefaults, id, name: id, content: id, startTime, duration: 1, ...extra }) as TextElement;
const text = (id: string, elements: TextElement[]): TrackRecord => ({ id, name: id, type: "text", hidden: false, elements }) as TrackRecord;

// Two source cues per clause group, one translation cue each (made before translations
// carried their source link, so paired by order within the group), and an ungrouped
// cue paired by its start.
const SOURCE = [cue("a", 0, { clauseGroupId: "g1" }), cue("b", 1, { clauseGroupId: "g1" }), cue("c", 2, { clauseGroupId: "g2" }), cue("d", 3, { clauseGroupId: "g2" }), cue("e", 4)];
const TRANSLATION = [cue("ta", 0, { clauseGroupId: "g1" }), cue("tc", 2, { clauseGroupId: "g2" }), cue("te", 4)];
const MAP = new Map([["subs", "trans"]]);
const tracks = (src = SOURCE, tr = TRANSLATION) => [text("subs", src), text("trans", tr)];
const edit = (list: TextElement[], id: string, change: Partial<TextElement>) => list.map((c) => (c.id === id ? { ...c, ...change } : c));

describe("updateCueEntries", () => {
  const cases: { name: string; next: TrackRecord[]; reused: string[] }[] = [
    { name: "a source text", next: tracks(edit(SOURCE, "b", { content: "B" })), reused: ["a", "c", "d", "e"] },
    { name: "a translation text", next: tracks(SOURCE, edit(TRANSLATION, "tc", { content: "TC" })), reused: ["a", "b", "d", "e"] },
    { name: "a start time", next: tracks(edit(SOURCE, "e", { startTime: 0.5 })), reused: ["a"] },
    { name: "a clause group", next: tracks(edit(SOURCE, "b", { clauseGroupId: "g2" })), reused: ["a", "d", "e"] },
    { name: "a removed cue", next: tracks(SOURCE.filter((c) => c.id !== "d")), reused: ["a", "b", "c"] },
    { name: "a removed translation cue", next: tracks(SOURCE, TRANSLATION.slice(1)), reused: ["b", "c", "d", "e"] },
    { name: "nothing", next: tracks(), reused: ["a", "b", "c", "d", "e"] },
  ];
  it.each(cases)("after $name: the same entries as a fresh build, unchanged ones kept", ({ next, reused }) => {
    const first = updateCueEntries(null, tracks(), MAP);
    const second = updateCueEntries(first, next, MAP);
    expect(second.entries).toEqual(buildCueEntries(next, MAP));
    const kept = second.entries.filter((e) => first.entries.includes(e)).map((e) => e.element.id);
    expect(kept).toEqual(reused);
    // A further edit on top of the updated list is still right.
    const third = tracks(edit(SOURCE, "a", { content: "A" }));
    expect(updateCueEntries(second, third, MAP).entries).toEqual(buildCueEntries(third, MAP));
  });

  it("replaces the entries of many changed cues at once (a replace-all) as a fresh build would", () => {
    const src = Array.from({ length: 60 }, (_, i) => cue(`s${i}`, i, { clauseGroupId: `g${i}` }));
    const tr = src.map((s) => cue(`t${s.id}`, s.startTime, { clauseGroupId: s.clauseGroupId, sourceCueId: s.id }));
    const first = updateCueEntries(null, tracks(src, tr), MAP);
    // Every other source text and every third translation: more than a scan takes.
    const next = tracks(
      src.map((c, i) => (i % 2 ? { ...c, content: c.content.toUpperCase() } : c)),
      tr.map((c, i) => (i % 3 ? c : { ...c, content: "T" + i })),
    );
    const second = updateCueEntries(first, next, MAP);
    expect(second.layout).toBe(first.layout);
    expect(second.entries).toEqual(buildCueEntries(next, MAP));
    const kept = second.entries.filter((e) => first.entries.includes(e)).length;
    expect(kept).toBe(src.filter((_, i) => i % 2 === 0 && i % 3 !== 0).length);
  });

  it("builds again when a translation's source link changes", () => {
    const linked = TRANSLATION.map((t) => (t.id === "tc" ? { ...t, sourceCueId: "c" } : t));
    const first = updateCueEntries(null, tracks(SOURCE, linked), MAP);
    const relinked = tracks(SOURCE, linked.map((t) => (t.id === "tc" ? { ...t, sourceCueId: "d" } : t)));
    const second = updateCueEntries(first, relinked, MAP);
    expect(second.entries).toEqual(buildCueEntries(relinked, MAP));
    expect(second.entries.find((e) => e.element.id === "d")?.translationElement?.id).toBe("tc");
  });

  it("builds again for another translation pairing", () => {
    const first = updateCueEntries(null, tracks(), MAP);
    const none = new Map<string, string>();
    expect(updateCueEntries(first, tracks(), none).entries).toEqual(buildCueEntries(tracks(), none));
  });
});

describe("buildCueEntries", () => {
  it("numbers cues of unordered tracks by start, equal starts in track order, and pairs an unordered translation track", () => {
    const second = [cue("y", 1), cue("x", 0)];
    const list = [text("subs", [SOURCE[4]!, SOURCE[1]!, SOURCE[0]!, SOURCE[3]!, SOURCE[2]!]), text("other", second), text("trans", [...TRANSLATION].reverse())];
    const entries = buildCueEntries(list, MAP);
    expect(entries.map((e) => [e.index, e.element.id, e.translationElement?.id])).toEqual([
      [1, "a", "ta"], [2, "x", undefined], [3, "b", undefined], [4, "y", undefined], [5, "c", "tc"], [6, "d", undefined], [7, "e", "te"],
    ]);
    expect(entries.map((e) => e.trackId)).toEqual(["subs", "other", "subs", "other", "subs", "subs", "subs"]);
    expect(entries[1]).not.toHaveProperty("translationTrackId");
    expect(entries[0]!.translationTrackId).toBe("trans");
    // In order already: the same entries.
    expect(buildCueEntries([text("subs", SOURCE), text("other", [...second].reverse()), text("trans", TRANSLATION)], MAP)).toEqual(entries);
  });
});

describe("translation pairing of the entries", () => {
  // Ten source cues in five clause groups and their translations, as a translation
  // stores them (linked to their source) and as older records hold them (unlinked).
  const sources = Array.from({ length: 10 }, (_, i) => cue(`s${i}`, i, { clauseGroupId: `g${i >> 1}` }));
  const linked = sources.map((s) => cue(`t${s.id}`, s.startTime, { clauseGroupId: s.clauseGroupId, sourceCueId: s.id }));
  const unlinked = linked.map(({ sourceCueId: _, ...t }) => t as TextElement);
  const swap = (list: TextElement[], i: number, j: number) => list.map((c, k) => (k === i ? list[j]! : k === j ? list[i]! : c));
  const cases: { name: string; src?: TextElement[]; tr: TextElement[] }[] = [
    { name: "linked, in place", tr: linked },
    { name: "unlinked, in place by group", tr: unlinked },
    { name: "linked, two links crossed", tr: linked.map((t, i) => (i === 3 ? { ...t, sourceCueId: "s4" } : i === 4 ? { ...t, sourceCueId: "s3" } : t)) },
    { name: "linked, one missing", tr: linked.filter((_, i) => i !== 6) },
    { name: "linked and unlinked mixed", tr: [...linked.slice(0, 5), ...unlinked.slice(5)] },
    { name: "unlinked, a group changed", tr: unlinked.map((t, i) => (i === 2 ? { ...t, clauseGroupId: "g0" } : t)) },
    { name: "unlinked, without groups", src: sources.map(({ clauseGroupId: _, ...s }) => s as TextElement), tr: unlinked.map(({ clauseGroupId: _, ...t }) => t as TextElement) },
    { name: "linked, out of start order", tr: swap(linked, 1, 8) },
    { name: "unlinked, a translation moved later", tr: unlinked.map((t, i) => (i === 1 ? { ...t, startTime: 1.5 } : t)) },
  ];
  it.each(cases)("pairs each cue as the pairing rules do: $name", ({ src = sources, tr }) => {
    const expected = pairTranslations(src, tr);
    const entries = buildCueEntries([text("subs", src), text("trans", tr)], MAP);
    expect(entries.map((e) => [e.element.id, e.translationElement?.id])).toEqual(src.map((s) => [s.id, expected.get(s.id)?.id]));
  });
});
