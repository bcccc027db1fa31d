// Poll pacing for a tracked job while its realtime feed is not connected.

const FALLBACK_BASE_MS = 800;
const FALLBACK_MAX_BASE_MS = 15000;
const FALLBACK_JITTER = 0.2;

/**
 * The delay before the next status poll after `backoffAttempt` polls without
 * realtime: a base that doubles from 800 ms up to 15 s, with ±20 % jitter,
 * never below 800 ms. `random` gives u in [0, 1).
 */
export function fallbackPollDelay(backoffAttempt: number, random: () => number = Math.random): number {
  const attempt = Math.max(0, Math.floor(backoffAttempt));
  const base = Math.min(FALLBACK_BASE_MS * 2 ** attempt, FALLBACK_MAX_BASE_MS);
  const u = random();
  return Math.max(FALLBACK_BASE_MS, Math.round(base + base * FALLBACK_JITTER * (2 * u - 1)));
}
