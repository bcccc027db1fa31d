// The languages the subtitle pipeline knows: the table, code normalisation, the
// lists offered on screens and the default line lengths per language.

export interface LanguageRow {
  code: string;
  name: string;
  iso6393: string;
}

export interface LanguageOption {
  code: string;
  name: string;
}

export const LANGUAGE_TABLE: readonly LanguageRow[] = [
  { code: "en", name: "English", iso6393: "eng" },
  { code: "es", name: "Spanish", iso6393: "spa" },
  { code: "it", name: "Italian", iso6393: "ita" },
  { code: "fr", name: "French", iso6393: "fra" },
  { code: "de", name: "German", iso6393: "deu" },
  { code: "pt", name: "Portuguese", iso6393: "por" },
  { code: "ru", name: "Russian", iso6393: "rus" },
  { code: "ja", name: "Japanese", iso6393: "jpn" },
  { code: "zh", name: "Chinese", iso6393: "zho" },
  { code: "th", name: "Thai", iso6393: "tha" },
  { code: "ko", name: "Korean", iso6393: "kor" },
  { code: "ar", name: "Arabic", iso6393: "ara" },
  { code: "hi", name: "Hindi", iso6393: "hin" },
  { code: "vi", name: "Vietnamese", iso6393: "vie" },
  { code: "tr", name: "Turkish", iso6393: "tur" },
  { code: "nl", name: "Dutch", iso6393: "nld" },
  { code: "pl", name: "Polish", iso6393: "pol" },
  { code: "sv", name: "Swedish", iso6393: "swe" },
  { code: "uk", name: "Ukrainian", iso6393: "ukr" },
  { code: "id", name: "Indonesian", iso6393: "ind" },
  { code: "lo", name: "Lao", iso6393: "lao" },
  { code: "fil", name: "Filipino", iso6393: "fil" },
  { code: "ms", name: "Malay", iso6393: "msa" },
  { code: "km", name: "Khmer", iso6393: "khm" },
  { code: "my", name: "Burmese", iso6393: "mya" },
];

/** Codes outside the table that name one of its languages. */
export const LANGUAGE_ALIASES: Readonly<Record<string, string>> = {
  cmn: "zh",
  tl: "fil",
  tgl: "fil",
  zsm: "ms",
  bur: "my",
};

const TABLE_CODES = new Set(LANGUAGE_TABLE.map((row) => row.code));
const ISO6393_TO_CODE = new Map(LANGUAGE_TABLE.map((row) => [row.iso6393, row.code]));

function lookupCode(text: string): string | null {
  if (TABLE_CODES.has(text)) return text;
  const fromIso = ISO6393_TO_CODE.get(text);
  if (fromIso) return fromIso;
  return Object.prototype.hasOwnProperty.call(LANGUAGE_ALIASES, text) ? LANGUAGE_ALIASES[text]! : null;
}

/**
 * The table code a language text names ("EN", "en-GB", "en_US", "eng" -> "en"),
 * or null. A region or script suffix after the first "-" (else the first "_") is
 * ignored.
 */
export function normalizeLanguageCode(text: string): string | null {
  if (typeof text !== "string") return null;
  const lower = text.toLowerCase();
  const direct = lookupCode(lower);
  if (direct) return direct;
  const separator = lower.includes("-") ? "-" : lower.includes("_") ? "_" : null;
  if (separator === null) return null;
  const base = lower.slice(0, lower.indexOf(separator));
  if (base === lower) return null;
  return lookupCode(base);
}

const SOURCE_LANGUAGE_CODES = new Set([
  "en", "es", "it", "fr", "de", "pt", "ru", "ja", "zh", "th", "ko",
  "ar", "hi", "vi", "tr", "id", "lo", "fil", "ms", "km", "my",
]);

/** Languages that can be transcribed but not chosen as a translation target. */
export const SOURCE_ONLY_LANGUAGE_CODES: ReadonlySet<string> = new Set(["lo", "km", "my"]);

export const AUTO_DETECT_LANGUAGE: LanguageOption = { code: "auto", name: "Auto Detect" };

const offeredRows: LanguageOption[] = LANGUAGE_TABLE.filter((row) => SOURCE_LANGUAGE_CODES.has(row.code)).map(
  ({ code, name }) => ({ code, name }),
);

/** "Auto Detect" first, then the offered languages in table order. */
export const SOURCE_LANGUAGES: readonly LanguageOption[] = [AUTO_DETECT_LANGUAGE, ...offeredRows];

/** The offered languages sorted by name, as the segmentation settings list them. */
export const SETTINGS_LANGUAGES: readonly LanguageOption[] = [...offeredRows].sort((a, b) =>
  a.name.localeCompare(b.name),
);

/** The source languages a translation may target. */
export const TRANSLATION_TARGET_LANGUAGES: readonly LanguageOption[] = offeredRows.filter(
  (row) => !SOURCE_ONLY_LANGUAGE_CODES.has(row.code),
);

export const DEFAULT_MAX_CHARS_PER_LINE = 42;

const CHARS_PER_LINE_BY_LANGUAGE: Readonly<Record<string, number>> = {
  en: 42, es: 42, it: 42, fr: 42, de: 42, pt: 42, tr: 42,
  ja: 25, zh: 25, ko: 25,
  th: 38, ru: 38, ar: 38, hi: 38, vi: 38,
};

/** The default line length of a table code (42 for any other code and "auto"). */
export function getDefaultMaxCharsPerLine(code: string): number {
  return Object.prototype.hasOwnProperty.call(CHARS_PER_LINE_BY_LANGUAGE, code)
    ? CHARS_PER_LINE_BY_LANGUAGE[code]!
    : DEFAULT_MAX_CHARS_PER_LINE;
}

export const MAX_LINES_MIN = 1;
export const MAX_LINES_MAX = 2;
export const MAX_CHARS_PER_LINE_MIN = 10;
export const MAX_CHARS_PER_LINE_MAX = 80;
