// What the front-end shares with the native segmentation engine: its wire types,
// its command wrappers, and the conversions between the editor's cues and the
// engine's view of them.
import type { TextElement } from "./projectRecord";
import type { TextElementInput } from "@/native/types";

export type {
  CueEditReason,
  SegmentationConfigInput,
  SubtitleBlockOutput,
  SubtitleCueCapabilities,
  SubtitleCueEditResultOutput,
  TextElementInput,
  TimedTokenInput,
  TimedTokenType,
} from "@/native/types";

// A refused edit resolves with `ok` false and a `reason`; only a failed call rejects.
export {
  addSubtitleCueBelow,
  alignTextToCount,
  buildSubtitleBlocksFromTimedTokens,
  deleteSubtitleCue,
  getSubtitleCueCapabilities,
  joinCueTexts,
  mergeSubtitleCueDown,
  movePartialCueToNeighbor,
  segmentTranslationText,
  splitSubtitleCueAtCaret,
} from "@/native/commands";

/** The engine's view of a cue: the wire keys only, absent indices as null. */
export function toTextElementInput(element: TextElement): TextElementInput {
  return {
    id: element.id,
    name: element.name,
    type: "text",
    duration: element.duration,
    startTime: element.startTime,
    trimStart: element.trimStart,
    trimEnd: element.trimEnd,
    content: element.content,
    fontSize: element.fontSize,
    fontFamily: element.fontFamily,
    color: element.color,
    backgroundColor: element.backgroundColor,
    textAlign: element.textAlign,
    fontWeight: element.fontWeight,
    fontStyle: element.fontStyle,
    textDecoration: element.textDecoration,
    transform: element.transform,
    opacity: element.opacity,
    sentenceIndex: element.sentenceIndex ?? null,
    clauseGroupIndex: element.clauseGroupIndex ?? null,
    clauseGroupId: element.clauseGroupId ?? null,
  };
}

/**
 * A text field's UTF-16 position as the number of Unicode scalar values before it,
 * which is how the engine counts `caretIndex`, `selectionStart` and `selectionEnd`.
 * A position inside a surrogate pair counts as the pair's start; positions outside
 * the text are clamped to it. A lone surrogate counts as one character.
 */
export function utf16ToScalarOffset(text: string, offset: number): number {
  const end = Math.min(Math.max(Number.isFinite(offset) ? Math.floor(offset) : 0, 0), text.length);
  let count = 0;
  let i = 0;
  while (i < end) {
    const unit = text.charCodeAt(i);
    const isPair =
      unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && isLowSurrogate(text.charCodeAt(i + 1));
    if (isPair) {
      if (i + 1 >= end) break;
      i += 2;
    } else {
      i += 1;
    }
    count += 1;
  }
  return count;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}
