/**
 * The sign-in code of a callback link ("tessaline://auth/callback?code=…", or any
 * link whose path is "/auth/callback"), or null: unparsable links, other hosts and
 * paths, and a missing or empty code give none.
 */
export function authCallbackCode(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.pathname !== "/auth/callback" && parsed.host !== "auth") return null;
  const code = parsed.searchParams.get("code");
  return code ? code : null;
}

/** The URL strings of a "deep-link://new-url" payload (an array, or one string). */
export function deepLinkUrls(payload: unknown): string[] {
  if (typeof payload === "string") return [payload];
  if (Array.isArray(payload)) return payload.filter((u): u is string => typeof u === "string");
  return [];
}
