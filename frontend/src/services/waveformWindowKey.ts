// Cache key of one window of a media item's waveform.

/**
 * The shortest text that reads back as exactly `value`, as the language's own
 * number-to-text writes it ("1.5", "1e-7", "1e+21"); -0 is written "0".
 */
function shortestExact(value: number): string {
  if (!Number.isFinite(value)) throw new RangeError(`Waveform window time must be a finite number, got ${value}`);
  return String(value);
}

/** "{mediaId}:{startSec}:{endSec}"; the end time is the text after the last ":". */
export function waveformWindowKey(mediaId: string, startSec: number, endSec: number): string {
  return `${mediaId}:${shortestExact(startSec)}:${shortestExact(endSec)}`;
}
