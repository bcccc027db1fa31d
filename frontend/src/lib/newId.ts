/**
 * A UUID version 4 text (8-4-4-4-12, lower-case hex): the page's random UUID
 * function when there is one, else 16 random bytes with the version and variant
 * bits set.
 */
export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return uuidFromBytes(randomBytes(16));
}

function randomBytes(n: number): Uint8Array {
  const bytes = new Uint8Array(n);
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === "function") {
    c.getRandomValues(bytes);
  } else {
    for (let i = 0; i < n; i++) bytes[i] = Math.floor(Math.random() * 256);
  }
  return bytes;
}

/** Formats 16 bytes as a version 4 UUID, setting byte 6's version and byte 8's variant bits. */
export function uuidFromBytes(source: Uint8Array): string {
  if (source.length < 16) throw new RangeError("A UUID needs 16 bytes");
  const b = Uint8Array.from(source.subarray(0, 16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
