import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Popover } from "radix-ui";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Keyboard, Replace, Search, X } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import type { TextElement } from "@/core/projectRecord";
import { useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { useSegmentationSettingsStore } from "@/core/segmentationSettings";
import { SCROLL_AREA } from "@/components/ui/scrollArea";
import { cn } from "@/lib/cn";
import { appServices } from "@/app/composition";
import { useNotifierValue } from "../useNotifierValue";
import { updateCueEntries, type CueEntryList } from "@/core/cueEntries";
import { useTrackTimedTokens } from "./trackTimedTokens";
import { HistoryButtons } from "./HistoryButtons";
import { replaceInCues, type CueContext } from "./cueOperations";
import { CueRow } from "./CueRow";
import { NoCuesState } from "./NoCuesState";

const ROW_HEIGHT = 72;
const OVERSCAN = 8;
const FOLLOW_QUIET_MS = 3000;

const EMPTY_CUES: readonly TextElement[] = [];

const loadWordTimings = (jobId: string) => appServices().pipeline.getWordTimings(jobId);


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

  const items = virtualizer.getVirtualItems();
  const selected = new Set(selectedIds.map((s) => s.elementId));
  const inflightSet = new Set(inflight);

  if (entries.length === 0) {
    return <NoCuesState editor={editor} />;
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
          {/* The rendered rows follow one another in flow under one offset: a row whose
              measured height differs from its estimate moves the rows after it without
              their positions being written again. */}
          <div style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${items[0]?.start ?? 0}px)` }}>
          {items.map((item) => {
            const entry = listed[item.index]!;
            const trackCues = cuesByTrack.get(entry.trackId) ?? [];
            return (
              <CueRow
                key={item.key}
                listIndex={item.index}
                measure={virtualizer.measureElement}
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
            );
          })}
          </div>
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
