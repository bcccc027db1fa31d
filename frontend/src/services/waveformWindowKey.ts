// Cache key of one window of a media item's waveform.

/** The shortest decimal text that reads back as exactly `value` (no exponent form). */
function shortestDecimal(value: number): string {
  if (!Number.isFinite(value)) throw new RangeError(`Waveform window time must be a finite number, got ${value}`);
  const text = String(value);
  const match = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!match) return text;
  const [, sign, lead, fraction = "", exponentText] = match;
  const digits = lead + fraction;
  const point = 1 + Number(exponentText);
  if (point <= 0) return `${sign}0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

/** "{mediaId}:{startSec}:{endSec}"; the end time is the text after the last ":". */
export function waveformWindowKey(mediaId: string, startSec: number, endSec: number): string {
  return `${mediaId}:${shortestDecimal(startSec)}:${shortestDecimal(endSec)}`;
}
