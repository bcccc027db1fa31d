// Where a click in a cue's shown text puts the caret of the field that replaces it.

/**
 * The position (in UTF-16 units) in `container`'s text of the caret spot under the
 * point (x, y) in client coordinates, or null when the point is not over its text.
 * Marks and other elements inside the container count with their text.
 */
export function textOffsetAtPoint(container: HTMLElement, x: number, y: number): number | null {
  const doc = container.ownerDocument;
  let node: Node | null = null;
  let offset = 0;
  const d = doc as Document & {
    caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?: (x: number, y: number) => Range | null;
  };
  if (typeof d.caretPositionFromPoint === "function") {
    const p = d.caretPositionFromPoint(x, y);
    if (p) ({ offsetNode: node, offset } = p);
  } else if (typeof d.caretRangeFromPoint === "function") {
    const r = d.caretRangeFromPoint(x, y);
    if (r) {
      node = r.startContainer;
      offset = r.startOffset;
    }
  }
  if (!node || !container.contains(node)) return null;
  const before = doc.createRange();
  before.setStart(container, 0);
  before.setEnd(node, offset);
  return before.toString().length;
}

/**
 * The caret in the raw text for a click at `shownOffset` of its shown form, which is
 * the raw text from `lead` on with its end cut (trailing blanks or clause punctuation
 * not shown): the same character, or the raw text's end for a click at or past the
 * shown end, or when the click missed the text (null).
 */
export function rawCaretFor({ raw, lead = 0, shownLength, shownOffset }: { raw: string; lead?: number; shownLength: number; shownOffset: number | null }): number {
  if (shownOffset === null || shownOffset >= shownLength) return raw.length;
  return Math.min(raw.length, lead + Math.max(0, shownOffset));
}
