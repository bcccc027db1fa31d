// What the translate menu offers and remembers.
import { SOURCE_LANGUAGES, SOURCE_ONLY_LANGUAGE_CODES, type LanguageOption } from "@/core/languages";

export const MAX_RECENT_LANGUAGES = 5;

export interface OfferedLanguage extends LanguageOption {
  mark: "Recent" | "Cached" | null;
}

/**
 * The target languages: the source list without auto, the project's source languages
 * and the source-only ones; recent ones first in recent order, then the rest in list order.
 */
export function offeredLanguages(
  sourceLanguages: ReadonlySet<string>,
  recent: readonly string[],
  inUse: ReadonlySet<string>,
): OfferedLanguage[] {
  const offered = SOURCE_LANGUAGES.filter(
    (l) => l.code !== "auto" && !sourceLanguages.has(l.code) && !SOURCE_ONLY_LANGUAGE_CODES.has(l.code),
  );
  const byCode = new Map(offered.map((l) => [l.code, l]));
  const recents = recent.filter((c, i) => byCode.has(c) && recent.indexOf(c) === i);
  const mark = (code: string, isRecent: boolean): OfferedLanguage["mark"] =>
    inUse.has(code) ? "Cached" : isRecent ? "Recent" : null;
  return [
    ...recents.map((c) => ({ ...byCode.get(c)!, mark: mark(c, true) })),
    ...offered.filter((l) => !recents.includes(l.code)).map((l) => ({ ...l, mark: mark(l.code, false) })),
  ];
}

/** `language` moved to the front, the others after it in their order, at most five. */
export function pushRecentLanguage(recent: readonly string[], language: string): string[] {
  return [language, ...recent.filter((c) => c !== language)].slice(0, MAX_RECENT_LANGUAGES);
}

/** A stored preference value, or the default when it is absent or not JSON of the expected kind. */
export function parseStoredChoice<T>(text: string | null, fallback: T, valid: (v: unknown) => v is T): T {
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}
