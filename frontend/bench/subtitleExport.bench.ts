// Export of a 5,000-cue bilingual project: pairing, cue texts and the file text.
//
//   npx vitest bench --run bench/subtitleExport.bench.ts
import { bench, describe } from "vitest";
import { subtitleCueDefaults, type TextElement, type TextTrack } from "@/core/projectRecord";
import { buildCueEntries } from "@/core/cueEntries";
import { buildSrtText, buildVttText } from "@/services/subtitleExport";

const CUES = 5000;
const cue = (id: string, i: number, content: string): TextElement =>
  ({ ...subtitleCueDefaults, id, content, startTime: i * 1.5, duration: 1.2, clauseGroupId: `g${Math.floor(i / 2)}` }) as TextElement;
const tracks: TextTrack[] = [
  { id: "src", name: "S", type: "text", hidden: false, elements: Array.from({ length: CUES }, (_, i) => cue(`s${i}`, i, `Cue number ${i}, with some words & <tags>`)) },
  { id: "tr", name: "T", type: "text", hidden: false, elements: Array.from({ length: CUES }, (_, i) => cue(`t${i}`, i, `Réplique numéro ${i}, avec des mots`)) },
];
const options = { stripTrailingClausePunctuation: true };

describe("export of 5,000 cues", () => {
  bench("pairing and bilingual SRT", () => {
    buildSrtText(buildCueEntries(tracks, new Map([["src", "tr"]])), "bilingual", options);
  });
  bench("pairing and bilingual WebVTT", () => {
    buildVttText(buildCueEntries(tracks, new Map([["src", "tr"]])), "bilingual", options);
  });
});
