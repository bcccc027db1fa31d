import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Popover } from "radix-ui";
import { useVirtualizer } from "@tanstack/react-virtual";
import TextareaAutosize from "react-textarea-autosize";
import { ArrowDownToLine, Keyboard, Loader2, Plus, Replace, Search, Trash2, X } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import type { TextElement } from "@/core/projectRecord";
import { displayCueText, useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { addTranslationCue } from "@/core/subtitleEdits";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { getSubtitleCueCapabilities, toTextElementInput } from "@/core/subtitleEngine";
import { SCROLL_AREA } from "@/components/ui/scrollArea";
import { cn } from "@/lib/cn";
import { appServices } from "@/app/composition";
import { useNotifierValue } from "../useNotifierValue";
import { updateCueEntries, type CueEntry, type CueEntryList } from "@/core/cueEntries";
import { useTrackTimedTokens } from "./trackTimedTokens";
import { HistoryButtons } from "./HistoryButtons";
import { rawCaretFor, textOffsetAtPoint } from "./caretAtPoint";
import { addCueBelow, deleteCue, mergeCueDown, movePart, replaceInCues, splitCue, type CueContext } from "./cueOperations";

const ROW_HEIGHT = 72;
const OVERSCAN = 8;
const FOLLOW_QUIET_MS = 3000;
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

interface RowProps {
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

const CueRow = memo(function CueRow({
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
  const [caps, setCaps] = useState({ canMergeDown: false, canAddLine: false });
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

  // Capabilities follow the track's cues; a late answer for older inputs is dropped.
  // A row asks a moment after it appears, or at once when its buttons show, so that
  // the rows a scroll only passes over ask nothing.
  const answeredFor = useRef<readonly unknown[] | null>(null);
  useEffect(() => {
    const inputs = [trackCues, cue.id, ctx.frameDuration, ctx.timelineEnd];
    const known = answeredFor.current;
    if (known && known.every((x, i) => x === inputs[i])) return;
    let current = true;
    const timer = setTimeout(() => {
      getSubtitleCueCapabilities({
        elements: capabilityElements(trackCues, cue.id),
        targetCueId: cue.id,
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
  }, [trackCues, cue.id, ctx.frameDuration, ctx.timelineEnd, barShown]);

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
    editor.playback.seek({ time: cue.startTime });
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
        "group relative flex gap-2 border-b border-border px-3 py-2 text-sm outline-none focus-visible:bg-accent/60",
        active && "bg-primary/10",
        selected && "ring-1 ring-inset ring-primary",
        mark && cue.content.toLowerCase().includes(mark.toLowerCase()) && "bg-yellow-200/20",
      )}
    >
      <div className="w-8 shrink-0 pt-0.5 text-right text-xs tabular-nums text-muted-foreground">
        {entry.index}
        {over && <span title="Translation is over the length limit" className="ml-0.5 inline-block size-1.5 rounded-full bg-red-500 align-middle" />}
      </div>
      <div className="min-w-0 flex-1 space-y-1">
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
            onMouseDown={(e) => caretFromPress(e, cue.content, shown)}
            onFocus={() => startEdit("text")}
            onClick={() => startEdit("text")}
            className="min-h-[1lh] cursor-text whitespace-pre-wrap break-words leading-snug"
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
              <div data-edit role="textbox" tabIndex={0} aria-label="Translation text" onMouseDown={(e) => {
                const raw = translation?.content ?? "";
                caretFromPress(e, raw, shownTranslation, raw.length - raw.trimStart().length);
              }} onFocus={() => startEdit("translation")} onClick={() => startEdit("translation")} className="min-h-5 flex-1 cursor-text whitespace-pre-wrap break-words italic">
                {shownTranslation}
              </div>
            )}
            {inflight && <Loader2 aria-label="Auto-translating" className="size-3.5 shrink-0 animate-spin" />}
          </div>
        )}
      </div>
      {/* Counts and the row's buttons, while the pointer is over the row or the focus in
          it: a small bar over the gap between this row and the next, at the right, so that
          the row is only as tall as its texts and nothing lies over the text being read or
          typed. */}
      {barShown && (
        <div className="absolute right-2 top-[calc(100%-8px)] z-10 flex h-[17px] items-center gap-1.5 rounded-md border border-border bg-background pl-1.5 shadow-sm">
          <span className="whitespace-nowrap text-[11px] leading-[15px] text-muted-foreground">
            {entry.translationTrackId ? (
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
      )}
    </div>
  );
});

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

const EMPTY_CUES: readonly TextElement[] = [];

const loadWordTimings = (jobId: string) => appServices().pipeline.getWordTimings(jobId);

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

function inTimeOrder(cues: readonly TextElement[]): boolean {
  for (let i = 1; i < cues.length; i++) if (!(cues[i - 1]!.startTime <= cues[i]!.startTime)) return false;
  return true;
}

function sameTiming(a: readonly TextElement[], b: readonly TextElement[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x !== y && (x.id !== y.id || x.startTime !== y.startTime || x.duration !== y.duration)) return false;
  }
  return true;
}

export function CueListPanel({ editor, onOpenShortcuts }: { editor: EditorCore; onOpenShortcuts?: () => void }) {
  const project = useNotifierValue(editor.project, () => editor.project.getActiveOrNull());
  const projectId = project?.metadata.id ?? "";
  const cueVersion = useSyncExternalStore(
    useCallback((l: () => void) => editor.subtitle.subscribe({}, l), [editor]),
    () => editor.subtitle.getVersion(),
  );
  const timelineTracks = useNotifierValue(editor.timeline, () => editor.timeline.getTracks());
  // Cue edits without history reach the cue store only; the projection follows its version.
  const tracks = useMemo(() => editor.timeline.getTracks(), [editor, timelineTracks, cueVersion]);
  const total = useNotifierValue(editor.timeline, () => editor.timeline.getTotalDuration());
  const subtitleTrackMap = useSubtitleJobStore((s) => s.subtitleTrackMap);
  const inflight = useSubtitleJobStore((s) => s.inflightAutoTranslateGroups);
  const autoUpdate = useSubtitleJobStore((s) => s.autoUpdateTranslationByProject[projectId] ?? false);
  const strip = useSubtitleDisplayStore((s) => s.stripTrailingClausePunctuation);
  const maxLines = useSegmentationSettingsStore((s) => s.maxLines);
  const getMaxChars = useSegmentationSettingsStore((s) => s.getMaxCharsPerLine);
  const canUndo = useNotifierValue(editor.timeline, () => editor.command.canUndo());
  const canRedo = useNotifierValue(editor.timeline, () => editor.command.canRedo());
  const selectedIds = useNotifierValue(editor.selection, () => editor.selection.getSelectedElements());
  const [search, setSearch] = useState("");
  const [replacement, setReplacement] = useState("");

  const mappings = useMemo(
    () => Object.values(subtitleTrackMap).filter((m) => m?.projectId === projectId),
    [subtitleTrackMap, projectId],
  );
  const translationMap = useMemo(() => {
    const m = new Map<string, string>();
    for (const x of mappings) if (x.translationTrackId) m.set(x.trackId, x.translationTrackId);
    return m;
  }, [mappings]);
  // Entries whose cue and translation are unchanged keep their object, so a text edit
  // renders only the edited row.
  const entryList = useRef<CueEntryList | null>(null);
  const entries = useMemo(() => {
    entryList.current = updateCueEntries(entryList.current, tracks, translationMap);
    return entryList.current.entries;
  }, [tracks, translationMap]);
  const listed = useMemo(() => {
    if (search.trim() === "") return entries;
    const needle = search.toLowerCase();
    return entries.filter((e) => e.element.content.toLowerCase().includes(needle));
  }, [entries, search]);
  const mark = search.trim();
  const translationLanguage = mappings[0]?.translationLanguage;
  const limit = translationLanguage ? getMaxChars(translationLanguage) * maxLines : null;
  const fps = project?.settings.fps ?? 0;
  const frameDuration = fps > 0 ? 1 / fps : 0;

  // Each track's cues in time order. The rows' capabilities depend only on the cues'
  // ids and times, so a track whose ids and times are unchanged (a text edit) keeps
  // its previous array and its rows ask nothing again.
  const previousCues = useRef(new Map<string, readonly TextElement[]>());
  const cuesByTrack = useMemo(() => {
    const m = new Map<string, readonly TextElement[]>();
    for (const t of tracks) {
      if (t.type !== "text") continue;
      const sorted = inTimeOrder(t.elements) ? t.elements : [...t.elements].sort((a, b) => a.startTime - b.startTime);
      const before = previousCues.current.get(t.id);
      m.set(t.id, before && sameTiming(before, sorted) ? before : sorted);
    }
    previousCues.current = m;
    return m;
  }, [tracks]);
  // Keyed by the ids they hold, so that a text edit leaves them (and the rows' contexts) as they were.
  // Read again only when the entries were built again (a text edit keeps their layout).
  const entryLayout = entryList.current?.layout;
  const listedTrackIdsKey = useMemo(
    () => [...new Set(entries.map((e) => e.trackId))].join("\n"),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [entryLayout],
  );
  const listedTrackIds = useMemo(() => new Set(listedTrackIdsKey ? listedTrackIdsKey.split("\n") : []), [listedTrackIdsKey]);
  const timedTokens = useTrackTimedTokens(mappings, listedTrackIds, loadWordTimings);
  const textTrackIds = [...cuesByTrack.keys()].join("\n");
  const contexts = useMemo(() => {
    const m = new Map<string, CueContext>();
    for (const id of textTrackIds ? textTrackIds.split("\n") : []) {
      m.set(id, {
        editor,
        projectId,
        trackId: id,
        translationTrackId: translationMap.get(id),
        frameDuration,
        timelineEnd: total,
        timedTokens: timedTokens.get(id) ?? null,
      });
    }
    return m;
  }, [textTrackIds, editor, projectId, translationMap, frameDuration, total, timedTokens]);

  // The cue playing now.
  const subtitleTrackIds = useMemo(() => (listedTrackIdsKey ? listedTrackIdsKey.split("\n") : []), [listedTrackIdsKey]);
  const read = useCallback(
    () => editor.subtitle.getActiveAt({ trackIds: subtitleTrackIds, time: editor.playback.getSubtitleTime() })?.id ?? null,
    [editor, subtitleTrackIds],
  );
  const activeId = useNotifierValue(editor.playback, read);
  const isPlaying = useNotifierValue(editor.playback, () => editor.playback.getIsPlaying());

  // The rows' keys in list order stay the same array (and the key function the same
  // function) while the list holds the same cues in the same order, as after a text
  // edit: a new key function makes the list lay out every row's position again.
  const rowKeys = useRef<string[]>([]);
  const keys = useMemo(() => {
    const next = listed.map((e) => e.element.id);
    const before = rowKeys.current;
    if (before.length !== next.length || next.some((id, i) => id !== before[i])) rowKeys.current = next;
    return rowKeys.current;
    // Unfiltered, the rows change only when the entries are built again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search.trim() === "" ? entryLayout : listed]);
  const getItemKey = useCallback((i: number) => keys[i]!, [keys]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: listed.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    // Room under the last row for its bar of counts and buttons.
    paddingEnd: 12,
    getItemKey,
  });
  const lastScroll = useRef(0);
  const followScroll = useRef(false);
  useEffect(() => {
    if (!isPlaying || !activeId) return;
    if (Date.now() - lastScroll.current < FOLLOW_QUIET_MS) return;
    const i = listed.findIndex((e) => e.element.id === activeId);
    const el = scroller.current;
    if (i < 0 || !el) return;
    const item = virtualizer.getVirtualItems().find((v) => v.index === i);
    if (item && item.start >= el.scrollTop && item.end <= el.scrollTop + el.clientHeight) return;
    followScroll.current = true;
    virtualizer.scrollToIndex(i, { align: "center", behavior: "smooth" });
  }, [activeId, isPlaying, listed, virtualizer]);

  const selected = new Set(selectedIds.map((s) => s.elementId));
  const inflightSet = new Set(inflight);

  if (entries.length === 0) {
    return <div className="flex h-full items-center justify-center p-4 text-center text-sm text-muted-foreground">No subtitles yet. Generate a transcript first.</div>;
  }

  const matchText = search.trim() === "" ? "Enter search text first" : `${listed.length} ${listed.length === 1 ? "match" : "matches"}`;
  const replaceDisabled = search.trim() === "" || listed.length === 0;

  return (
    <div className="flex h-full flex-col">
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-2">
        <div className="relative flex-1">
          <Search className="pointer-events-none absolute left-1.5 top-1.5 size-3.5 text-muted-foreground" />
          <input aria-label="Search" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} className="h-6 w-full rounded border border-border bg-background pl-6 pr-6 text-xs outline-none" />
          {search && (
            <button type="button" aria-label="Clear search" onClick={() => setSearch("")} className="absolute right-1 top-1 rounded p-0.5 hover:bg-accent"><X className="size-3" /></button>
          )}
        </div>
        <Popover.Root>
          <Popover.Trigger asChild>
            <button type="button" aria-label="Find and replace" title="Find and replace" className="relative rounded p-1 hover:bg-accent">
              <Replace className="size-4" />
              {mark && <span className="absolute right-0.5 top-0.5 size-1.5 rounded-full bg-primary" />}
            </button>
          </Popover.Trigger>
          <Popover.Portal>
            <Popover.Content align="end" sideOffset={6} className="z-50 w-64 space-y-2 rounded-lg border border-border bg-popover p-3 text-xs shadow-lg">
              <input aria-label="Replace with" placeholder="Replace with" value={replacement} onChange={(e) => setReplacement(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter" && !replaceDisabled) replaceInCues(editor, listed, search, replacement, false); }} className="h-7 w-full rounded border border-border bg-background px-2 outline-none" />
              <div className="flex gap-2">
                <button type="button" disabled={replaceDisabled} onClick={() => replaceInCues(editor, listed, search, replacement, false)} className="rounded border border-border px-2 py-1 disabled:opacity-50">Replace</button>
                <button type="button" disabled={replaceDisabled} onClick={() => replaceInCues(editor, listed, search, replacement, true)} className="rounded border border-border px-2 py-1 disabled:opacity-50">Replace all</button>
              </div>
              <div className="text-muted-foreground">{matchText}</div>
            </Popover.Content>
          </Popover.Portal>
        </Popover.Root>
        <HistoryButtons editor={editor} canUndo={canUndo} canRedo={canRedo} />
        {onOpenShortcuts && (
          <button type="button" aria-label="Keyboard shortcuts" title="Keyboard shortcuts" onClick={onOpenShortcuts} className="rounded p-1 hover:bg-accent"><Keyboard className="size-4" /></button>
        )}
      </div>
      <div
        ref={scroller}
        role="list"
        aria-label="Cues"
        className={cn("min-h-0 flex-1", SCROLL_AREA)}
        onScroll={() => {
          lastScroll.current = Date.now();
          followScroll.current = false;
        }}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((item) => {
            const entry = listed[item.index]!;
            const trackCues = cuesByTrack.get(entry.trackId) ?? [];
            return (
              <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="focus-within:z-10 hover:z-10" style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${item.start}px)` }}>
                <CueRow
                  entry={entry}
                  ctx={contexts.get(entry.trackId)!}
                  active={entry.element.id === activeId}
                  selected={selected.has(entry.element.id)}
                  mark={mark}
                  strip={strip}
                  limit={limit}
                  inflight={!!entry.element.clauseGroupId && inflightSet.has(`${entry.trackId}:${entry.element.clauseGroupId}`)}
                  translationLanguage={translationLanguage}
                  trackCues={trackCues}
                  translationCues={entry.translationTrackId ? (cuesByTrack.get(entry.translationTrackId) ?? EMPTY_CUES) : EMPTY_CUES}
                  isFirst={trackCues[0]?.id === entry.element.id}
                  isLast={trackCues[trackCues.length - 1]?.id === entry.element.id}
                />
              </div>
            );
          })}
        </div>
      </div>
      {entries.some((e) => e.translationElement) && (
        <label className="flex h-8 shrink-0 items-center gap-2 border-t border-border px-3 text-xs">
          <input type="checkbox" checked={autoUpdate} onChange={(e) => useSubtitleJobStore.getState().setAutoUpdateTranslation(projectId, e.target.checked)} />
          Update translations automatically
        </label>
      )}
    </div>
  );
}
