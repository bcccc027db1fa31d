/**
 * Initials for the profile button: no name gives "TL"; two or more words give the
 * first letters of the first two, one word its first two characters; upper-cased.
 * Characters are whole code points, so a name starting with an emoji or a letter
 * outside the Basic Multilingual Plane is not cut in half.
 */
export function getInitials(name: string | null | undefined): string {
  const trimmed = (name ?? "").trim();
  if (!trimmed) return "TL";
  const words = trimmed.split(/\s+/u);
  if (words.length >= 2) {
    const first = [...words[0]!][0] ?? "";
    const second = [...words[1]!][0] ?? "";
    return (first + second).toUpperCase();
  }
  return [...trimmed].slice(0, 2).join("").toUpperCase();
}
