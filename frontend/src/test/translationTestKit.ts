// Test helpers for translation: a deterministic segmentation engine on the fake
// native channel, cues in clause groups, and a scripted translator that records
// its requests with their times and how many were in flight.
import type { FakeNative } from "@/test/fakeNative";
import { cue } from "@/test/testEditor";
import type { TextElement } from "@/core/projectRecord";
import type { TranslateRequest, TranslateResponse } from "@/services/translation/translationEngine";

/**
 * join: the texts joined by one blank; segment: the text cut at "|"; align: the
 * words dealt into `targetCount` pieces (fewer when there are fewer words).
 */
export function installFakeEngine(fake: FakeNative): void {
  fake.answer("join_cue_texts", (a) => (a.texts as string[]).map((t) => t.trim()).filter(Boolean).join(" "));
  fake.answer("segment_translation_text", (a) =>
    String(a.translatedText)
      .split("|")
      .map((s) => s.trim())
      .filter(Boolean),
  );
  fake.answer("align_text_to_count", (a) => alignWords(String(a.text).replace(/\|/g, " "), Number(a.targetCount)));
}

export function alignWords(text: string, count: number): string[] {
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length <= count) return words;
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    out.push(words.slice(Math.floor((i * words.length) / count), Math.floor(((i + 1) * words.length) / count)).join(" "));
  }
  return out;
}

/** Cues of one clause group `g`, one per text, each 1 s from `start`. */
export function groupCues(g: string, start: number, texts: string[], extra: Partial<TextElement> = {}): TextElement[] {
  return texts.map((content, i) =>
    cue(`${g}-${i}`, start + i, 1, { content, clauseGroupId: g, clauseGroupIndex: 0, sentenceIndex: 0, ...extra }),
  );
}

export interface RecordedRequest {
  request: TranslateRequest;
  at: number;
  inFlight: number;
}

/**
 * A translator answering "[target] text" after `delayMs`; `fails(groupIndex, request)`
 * lists a group as failed (with the code "BUSY"); `reject(request)` fails the request whole.
 */
export function fakeTranslator(
  options: {
    delayMs?: number;
    fails?: (groupIndex: number, request: TranslateRequest) => boolean;
    reject?: (request: TranslateRequest) => boolean;
    text?: (text: string, request: TranslateRequest) => string;
  } = {},
) {
  const requests: RecordedRequest[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const translate = async (request: TranslateRequest): Promise<TranslateResponse> => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    requests.push({ request: structuredClone(request), at: Date.now(), inFlight });
    try {
      if (options.delayMs) await new Promise((r) => setTimeout(r, options.delayMs));
      if (options.reject?.(request)) throw new Error("Backend request failed");
      const failed = request.groups.filter((g) => options.fails?.(g.groupIndex, request));
      return {
        translations: request.groups
          .filter((g) => !failed.includes(g))
          .map((g) => ({
            groupIndex: g.groupIndex,
            text: options.text ? options.text(g.text, request) : `[${request.targetLanguage}] ${g.text}`,
          })),
        ...(failed.length ? { failedGroups: failed.map((g) => ({ groupIndex: g.groupIndex, code: "BUSY" })) } : {}),
      };
    } finally {
      inFlight--;
    }
  };
  return {
    translate,
    requests,
    get maxInFlight() {
      return maxInFlight;
    },
  };
}
