import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import TextareaAutosize from "react-textarea-autosize";
import { ArrowDownToLine, Loader2, Plus, Trash2 } from "lucide-react";
import type { TextElement } from "@/core/projectRecord";
import { displayCueText } from "@/core/subtitleStyle";
import { addTranslationCue } from "@/core/subtitleEdits";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { getSubtitleCueCapabilities, toTextElementInput } from "@/core/subtitleEngine";
import { cn } from "@/lib/cn";
import { appServices } from "@/app/composition";
import type { CueEntry } from "@/core/cueEntries";
import { rawCaretFor, textOffsetAtPoint } from "./caretAtPoint";
import { addCueBelow, deleteCue, mergeCueDown, movePart, splitCue, type CueContext } from "./cueOperations";

/** How long a row that has just appeared waits before it asks the engine what its buttons may do. */
const CAPABILITY_DELAY_MS = 150;
/** The most cues the engine's cue commands take in one call. */
const CUE_COMMAND_LIMIT = 5000;

const segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
export function graphemeCount(text: string): number {
  if (!segmenter) return Array.from(text).length;
  let n = 0;
  for (const _ of segmenter.segment(text)) n++;
  return n;
}

/**
 * Whether a shown text needs its white space kept as typed (line breaks, tabs, runs
 * of spaces, spaces at either end). Text with single spaces between words looks and
 * breaks the same without, and the engine lays such rows out in about half the time,
 * which a fast scroll through the list feels.
 */
function keepsWhiteSpace(text: string): boolean {
  return /[\n\r\t\f\v]|\s\s|^\s|\s$/.test(text);
}

/**
 * A cue's text, shown or edited, reads in the direction of its first strong character
 * (with `dir="auto"`), each of its lines in its own, as a WebVTT player lays it out. A
 * field with `dir="auto"` gets the same from the browser's own style.
 */
const CUE_TEXT_BIDI = "[unicode-bidi:plaintext]";

function Highlighted({ text, mark }: { text: string; mark: string }) {
  if (!mark) return <>{text}</>;
  const lower = text.toLowerCase();
  const needle = mark.toLowerCase();
  const parts: React.ReactNode[] = [];
  let at = 0;
  for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, i + needle.length)) {
    if (i > at) parts.push(text.slice(at, i));
    parts.push(<mark key={i} className="rounded-sm bg-yellow-300/70 text-inherit">{text.slice(i, i + needle.length)}</mark>);
    at = i + needle.length;
  }
  parts.push(text.slice(at));
  return <>{parts}</>;
}

/**
 * What a row's buttons may do for cue `cueId` among `trackCues`. Capabilities follow
 * the track's cues; a late answer for older inputs is dropped. A row asks a moment
 * after it appears, or at once when its buttons show (`barShown`), so that the rows a
 * scroll only passes over ask nothing.
 */
function useCueCapabilities(trackCues: readonly TextElement[], cueId: string, ctx: CueContext, barShown: boolean) {
  const [caps, setCaps] = useState({ canMergeDown: false, canAddLine: false });
  const answeredFor = useRef<readonly unknown[] | null>(null);
  useEffect(() => {
    const inputs = [trackCues, cueId, ctx.frameDuration, ctx.timelineEnd];
    const known = answeredFor.current;
    if (known && known.every((x, i) => x === inputs[i])) return;
    let current = true;
    const timer = setTimeout(() => {
      getSubtitleCueCapabilities({
        elements: capabilityElements(trackCues, cueId),
        targetCueId: cueId,
        frameDuration: ctx.frameDuration,
        timelineEnd: ctx.timelineEnd,
      }).then(
        (c) => {
          if (!current) return;
          answeredFor.current = inputs;
          setCaps({ canMergeDown: !!c?.canMergeDown, canAddLine: !!c?.canAddLine });
        },
        () => {
          if (!current) return;
          answeredFor.current = inputs;
          setCaps({ canMergeDown: false, canAddLine: false });
        },
      );
    }, barShown ? 0 : CAPABILITY_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [trackCues, cueId, ctx.frameDuration, ctx.timelineEnd, barShown]);
  return caps;
}

export interface RowProps {
  /** The row's position in the list, and the list's measuring of it. */
  listIndex: number;
  measure: (el: HTMLElement | null) => void;
  entry: CueEntry;
  ctx: CueContext;
  active: boolean;
  selected: boolean;
  mark: string;
  strip: boolean;
  limit: number | null;
  inflight: boolean;
  translationLanguage?: string;
  trackCues: readonly TextElement[];
  /** The cues of the translation track, in time order (empty without one). */
  translationCues: readonly TextElement[];
  isFirst: boolean;
  isLast: boolean;
}

export const CueRow = memo(function CueRow({
  listIndex,
  measure,
  entry,
  ctx,
  active,
  selected,
  mark,
  strip,
  limit,
  inflight,
  translationLanguage,
  trackCues,
  translationCues,
  isFirst,
  isLast,
}: RowProps) {
  const { editor } = ctx;
  const cue = entry.element;
  const translation = entry.translationElement;
  const [editing, setEditing] = useState<null | "text" | "translation">(null);
  const remembered = useRef("");
  const field = useRef<HTMLTextAreaElement>(null);
  const translationField = useRef<HTMLTextAreaElement>(null);
  // Where the caret goes when the next edit starts: the clicked character, else the end.
  const caret = useRef<number | null>(null);
  const [sel, setSel] = useState({ start: 0, end: 0 });
  const [translationSel, setTranslationSel] = useState({ start: 0, end: 0 });
  // The caret after a move into a neighbour, put again once the field shows the new text.
  const caretAfterMove = useRef<number | null>(null);
  // What is typed for a cue without a translation, until the field is left and makes one.
  const [newTranslation, setNewTranslation] = useState("");
  const options = { stripTrailingClausePunctuation: strip };
  const shown = displayCueText(cue.content, options);
  const shownTranslation = displayCueText((translation?.content ?? "").trim(), options);
  // A text of no more UTF-16 units than the limit has no more characters either.
  const over = limit !== null && translation !== undefined && shownTranslation.length > limit && graphemeCount(shownTranslation) > limit;

  // The counts and buttons are made only while they can be seen: the pointer over the
  // row or the focus in it (a fast scroll passes over many rows that never show them).
  const [barShown, setBarShown] = useState(false);
  const hovered = useRef(false);

  const caps = useCueCapabilities(trackCues, cue.id, ctx, barShown);

  const write = (trackId: string, elementId: string, content: string, pushHistory: boolean) =>
    editor.timeline.updateElements({ updates: [{ trackId, elementId, updates: { content } }], pushHistory });

  // An edit of a field is one step of the history: each keystroke is recorded as it
  // is typed, and they fold into one step when the field is left.
  const markOf = (which: "text" | "translation") => `cue-edit:${cue.id}:${which}`;
  const endMark = (which: "text" | "translation", changed: boolean) =>
    changed ? editor.command.squashToMark(markOf(which)) : editor.command.bailToMark(markOf(which));

  const startEdit = (which: "text" | "translation") => {
    if (editing === which) return;
    setEditing(which);
    setNewTranslation("");
    editor.command.mark(markOf(which));
    remembered.current = which === "text" ? cue.content : (translation?.content ?? "");
  };

  const endTextEdit = (value: string) => {
    const before = remembered.current;
    setEditing(null);
    const next = value.trim();
    if (next !== before && next !== value) write(entry.trackId, cue.id, next, true);
    endMark("text", next !== before);
    if (next !== before.trim() && next !== "" && cue.clauseGroupId && useSubtitleJobStore.getState().getAutoUpdateTranslation(ctx.projectId)) {
      if (translationLanguage && entry.translationTrackId) {
        appServices().translation.scheduleGroupRetranslation({ projectId: ctx.projectId, trackId: entry.trackId, clauseGroupId: cue.clauseGroupId });
      }
    }
  };

  const endTranslationEdit = (value: string) => {
    setEditing(null);
    const trackId = entry.translationTrackId!;
    const next = value.trim();
    if (translation) {
      if (next !== remembered.current && next !== value) write(trackId, translation.id, next, true);
      endMark("translation", next !== remembered.current);
      return;
    }
    endMark("translation", false);
    if (next === "") return;
    addTranslationCue(editor, { projectId: ctx.projectId, trackId, source: cue, content: next });
  };

  useLayoutEffect(() => {
    const el = editing === "text" ? field.current : editing === "translation" ? translationField.current : null;
    const at = caret.current;
    caret.current = null;
    if (!el) return;
    const c = at ?? el.value.length;
    el.focus();
    el.setSelectionRange(c, c);
    if (editing === "text") setSel({ start: c, end: c });
    else setTranslationSel({ start: c, end: c });
  }, [editing]);

  // Pressing on the shown text remembers the character under the pointer, before the
  // focus that follows replaces the text by its field.
  const caretFromPress = (e: React.MouseEvent<HTMLElement>, raw: string, shownText: string, lead = 0) => {
    caret.current = rawCaretFor({ raw, lead, shownLength: shownText.length, shownOffset: textOffsetAtPoint(e.currentTarget, e.clientX, e.clientY) });
  };

  const trackSelection = () => {
    const el = field.current;
    if (el) setSel({ start: el.selectionStart ?? 0, end: el.selectionEnd ?? 0 });
  };
  const trackTranslationSelection = () => {
    const el = translationField.current;
    if (el) setTranslationSel({ start: el.selectionStart ?? 0, end: el.selectionEnd ?? 0 });
  };

  // Moves the selected beginning or ending of the text being edited into the
  // neighbouring cue of its track; the field keeps focus, its caret where the moved
  // part was. The move is a step of its own in the history: what was typed before it
  // is folded into one step first, and the field's edit starts again after it.
  const moveSelection = async (direction: "previous" | "next", onTranslation: boolean) => {
    const which = onTranslation ? "translation" : "text";
    const target = onTranslation ? translation : cue;
    if (!target) return;
    endMark(which, target.content !== remembered.current);
    remembered.current = target.content;
    const text = await movePart(ctx, target, onTranslation ? translationSel : sel, direction, onTranslation);
    const el = onTranslation ? translationField.current : field.current;
    if (el && el === document.activeElement) editor.command.mark(markOf(which));
    if (text === null) return;
    remembered.current = text;
    const at = direction === "previous" ? 0 : text.length;
    caretAfterMove.current = at;
    placeCaretAfterMove();
    (onTranslation ? setTranslationSel : setSel)({ start: at, end: at });
  };
  const placeCaretAfterMove = () => {
    const el = editing === "text" ? field.current : editing === "translation" ? translationField.current : null;
    const at = caretAfterMove.current;
    if (!el || at === null) return;
    el.focus();
    el.setSelectionRange(at, at);
  };

  const seekAndSelect = () => {
    editor.playback.seekToCue(cue);
    editor.selection.setSelectedElements({ elements: [{ trackId: entry.trackId, elementId: cue.id }] });
  };

  const value = editing === "text" ? cue.content : editing === "translation" ? (translation ? translation.content : newTranslation) : "";
  // The field's new text comes with the next render; the caret is put again on it.
  useLayoutEffect(() => {
    placeCaretAfterMove();
    caretAfterMove.current = null;
  }, [value]);

  const canPrev = editing === "text" && !isFirst && sel.start === 0 && sel.end > 0 && sel.end < cue.content.length;
  const canNext = editing === "text" && !isLast && sel.end === cue.content.length && sel.start > 0 && sel.start < sel.end;
  const translationText = translation?.content ?? "";
  const translationIsFirst = !!translation && translationCues[0]?.id === translation.id;
  const translationIsLast = !!translation && translationCues[translationCues.length - 1]?.id === translation.id;
  const canPrevTranslation =
    editing === "translation" && !!translation && !translationIsFirst && translationSel.start === 0 && translationSel.end > 0 && translationSel.end < translationText.length;
  const canNextTranslation =
    editing === "translation" && !!translation && !translationIsLast && translationSel.end === translationText.length && translationSel.start > 0 && translationSel.start < translationSel.end;

  return (
    <div
      ref={measure}
      data-index={listIndex}
      role="listitem"
      tabIndex={0}
      data-cue-id={cue.id}
      data-active={active || undefined}
      data-selected={selected || undefined}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest("textarea,button,[data-edit]")) return;
        seekAndSelect();
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) seekAndSelect();
      }}
      onMouseEnter={() => {
        hovered.current = true;
        setBarShown(true);
      }}
      onMouseLeave={(e) => {
        hovered.current = false;
        if (!e.currentTarget.contains(document.activeElement)) setBarShown(false);
      }}
      onFocus={() => setBarShown(true)}
      onBlur={(e) => {
        if (!hovered.current && !e.currentTarget.contains(e.relatedTarget as Node | null)) setBarShown(false);
      }}
      className={cn(
        "group relative flex gap-2 border-b border-border px-3 py-2 text-sm outline-none focus-within:z-10 hover:z-10 focus-visible:bg-accent/60",
        active && "bg-primary/10",
        selected && "ring-1 ring-inset ring-primary",
        mark && cue.content.toLowerCase().includes(mark.toLowerCase()) && "bg-yellow-200/20",
      )}
    >
      <div className="w-8 shrink-0 pt-0.5 text-right text-xs tabular-nums text-muted-foreground">
        {entry.index}
        {over && <span title="Translation is over the length limit" className="ml-0.5 inline-block size-1.5 rounded-full bg-red-500 align-middle" />}
      </div>
      {/* Out of sight the texts are not laid out (a drag of the scroll bar passes over
          thousands of rows, each shown for a frame or not at all): they stand as tall as
          when last seen, or as the row's estimate less its padding. The bar below is
          outside them, as their box clips what they hold. */}
      <div className="min-w-0 flex-1 space-y-1 [content-visibility:auto] [contain-intrinsic-height:auto_55px]">
        {editing === "text" && (canPrev || canNext) && (
          <MoveBar
            previous={canPrev ? { title: "Move selection into previous cue", onMove: () => void moveSelection("previous", false) } : null}
            next={canNext ? { title: "Move selection into next cue", onMove: () => void moveSelection("next", false) } : null}
          />
        )}
        {editing === "text" ? (
          <TextareaAutosize
            ref={field}
            autoFocus
            aria-label="Cue text"
            dir="auto"
            value={value}
            minRows={1}
            onChange={(e) => { write(entry.trackId, cue.id, e.target.value, true); trackSelection(); }}
            onSelect={trackSelection}
            onBlur={(e) => endTextEdit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") { e.preventDefault(); e.currentTarget.blur(); }
              else if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                const caret = e.currentTarget.selectionStart ?? -1;
                const typed = e.currentTarget.value;
                // The typed text is part of the cue already: one step, then the split.
                endMark("text", typed !== remembered.current);
                setEditing(null);
                void splitCue(ctx, { ...cue, content: typed }, caret);
              }
            }}
            className="block w-full resize-none overflow-hidden rounded border border-primary/60 bg-background px-1.5 py-0.5 text-sm leading-snug outline-none"
          />
        ) : (
          <div
            data-edit
            role="textbox"
            tabIndex={0}
            aria-label="Cue text"
            dir="auto"
            onMouseDown={(e) => caretFromPress(e, cue.content, shown)}
            onFocus={() => startEdit("text")}
            onClick={() => startEdit("text")}
            className={cn("min-h-[1lh] cursor-text break-words leading-snug", CUE_TEXT_BIDI, keepsWhiteSpace(shown) && "whitespace-pre-wrap")}
          >
            <Highlighted text={shown} mark={mark} />
          </div>
        )}
        {entry.translationTrackId && editing === "translation" && (canPrevTranslation || canNextTranslation) && (
          <MoveBar
            previous={canPrevTranslation ? { title: "Move translation selection into previous cue", onMove: () => void moveSelection("previous", true) } : null}
            next={canNextTranslation ? { title: "Move translation selection into next cue", onMove: () => void moveSelection("next", true) } : null}
          />
        )}
        {entry.translationTrackId && (
          <div className="flex items-start gap-1 text-[13px] text-muted-foreground">
            {editing === "translation" ? (
              <TextareaAutosize
                ref={translationField}
                autoFocus
                aria-label="Translation text"
                dir="auto"
                value={value}
                minRows={1}
                onChange={(e) => {
                  if (translation) write(entry.translationTrackId!, translation.id, e.target.value, true);
                  else setNewTranslation(e.target.value);
                  trackTranslationSelection();
                }}
                onSelect={trackTranslationSelection}
                onBlur={(e) => endTranslationEdit(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Escape" || (e.key === "Enter" && !e.shiftKey)) { e.preventDefault(); e.currentTarget.blur(); }
                }}
                className="block w-full resize-none overflow-hidden rounded border border-primary/60 bg-background px-1.5 py-0.5 outline-none"
              />
            ) : (
              <div data-edit role="textbox" tabIndex={0} aria-label="Translation text" dir="auto" onMouseDown={(e) => {
                const raw = translation?.content ?? "";
                caretFromPress(e, raw, shownTranslation, raw.length - raw.trimStart().length);
              }} onFocus={() => startEdit("translation")} onClick={() => startEdit("translation")} className={cn("min-h-5 flex-1 cursor-text break-words italic", CUE_TEXT_BIDI, keepsWhiteSpace(shownTranslation) && "whitespace-pre-wrap")}>
                {shownTranslation}
              </div>
            )}
            {inflight && <Loader2 aria-label="Auto-translating" className="size-3.5 shrink-0 animate-spin" />}
          </div>
        )}
      </div>
      {barShown && <RowBar ctx={ctx} cue={cue} withTranslation={!!entry.translationTrackId} shown={shown} shownTranslation={shownTranslation} over={over} caps={caps} />}
    </div>
  );
});

/**
 * Counts and the row's buttons, while the pointer is over the row or the focus in it:
 * a small bar over the gap between this row and the next, at the right, so that the
 * row is only as tall as its texts and nothing lies over the text being read or typed.
 */
function RowBar({ ctx, cue, withTranslation, shown, shownTranslation, over, caps }: {
  ctx: CueContext;
  cue: TextElement;
  withTranslation: boolean;
  shown: string;
  shownTranslation: string;
  over: boolean;
  caps: { canMergeDown: boolean; canAddLine: boolean };
}) {
  return (
    <div className="absolute right-2 top-[calc(100%-8px)] z-10 flex h-[17px] items-center gap-1.5 rounded-md border border-border bg-background pl-1.5 shadow-sm">
      <span className="whitespace-nowrap text-[11px] leading-[15px] text-muted-foreground">
        {withTranslation ? (
          <>{graphemeCount(shown)} chars → <span className={cn(over && "text-red-500")}>{graphemeCount(shownTranslation)} chars</span></>
        ) : (
          <>{graphemeCount(shown)} chars</>
        )}
      </span>
      <div className="flex shrink-0">
        <button type="button" aria-label="Merge down" title={caps.canMergeDown ? "Merge with next cue" : "No next cue on this track"} disabled={!caps.canMergeDown} onClick={() => void mergeCueDown(ctx, cue)} className="rounded p-px hover:bg-accent disabled:opacity-40"><ArrowDownToLine className="size-3" /></button>
        <button type="button" aria-label="Add line" title={caps.canAddLine ? "Add blank cue below" : "No gap available for new line"} disabled={!caps.canAddLine} onClick={() => void addCueBelow(ctx, cue)} className="rounded p-px hover:bg-accent disabled:opacity-40"><Plus className="size-3" /></button>
        <button type="button" aria-label="Delete cue" title="Delete cue" onClick={() => void deleteCue(ctx, cue)} className="rounded p-px hover:bg-accent"><Trash2 className="size-3" /></button>
      </div>
    </div>
  );
}

/** The bar over a field that moves its selected beginning or ending into the neighbouring cue. */
function MoveBar({ previous, next }: { previous: { title: string; onMove: () => void } | null; next: { title: string; onMove: () => void } | null }) {
  // Pressing a button must not take the focus from the field, which would end the edit.
  const keepFocus = (e: React.MouseEvent) => e.preventDefault();
  return (
    <div className="flex gap-1">
      {previous && (
        <button type="button" title={previous.title} className="rounded border border-border px-1.5 text-[11px]" onMouseDown={keepFocus} onClick={previous.onMove}>
          Move to previous cue
        </button>
      )}
      {next && (
        <button type="button" title={next.title} className="rounded border border-border px-1.5 text-[11px]" onMouseDown={keepFocus} onClick={next.onMove}>
          Move to next cue
        </button>
      )}
    </div>
  );
}

/**
 * The cues a capability question needs: the engine places the target among the
 * track's cues in time order and looks only at whether a cue follows it and where
 * that cue starts, so the target and the cue after it give the same answer as the
 * whole track without sending thousands of cues per row. A track beyond the
 * engine's cue limit is sent whole, so the engine refuses it as before.
 */
export function capabilityElements(trackCues: readonly TextElement[], cueId: string) {
  if (trackCues.length > CUE_COMMAND_LIMIT) return trackCues.map(toTextElementInput);
  const i = trackCues.findIndex((c) => c.id === cueId);
  if (i < 0) return [];
  return trackCues.slice(i, i + 2).map(toTextElementInput);
}
