// The timeline's header rows: the ruler with its marks and labels, and the bookmarks.
import { memo } from "react";
import { BOOKMARKS_HEIGHT, RULER_HEIGHT, formatRulerLabel } from "./geometry";

export const Ruler = memo(function Ruler({ marks, pps, fps }: { marks: { time: number; isLabel: boolean }[]; pps: number; fps: number }) {
  // Marks and labels are keyed by their place in the list, not by their time: a scroll
  // moves the nodes already there instead of making new ones.
  const labels = marks.filter((m) => m.isLabel);
  return (
    <div className="relative border-b border-[var(--border)]" style={{ height: RULER_HEIGHT }} data-testid="timeline-ruler">
      {marks.map((m, i) => (
        <div key={i} className="absolute bottom-0 w-px bg-[var(--muted-foreground)]" style={{ left: m.time * pps, height: m.isLabel ? 10 : 5 }} />
      ))}
      {labels.map((m, i) => (
        <span
          key={`label-${i}`}
          className="absolute bottom-2.5 text-[10px] whitespace-nowrap text-[var(--muted-foreground)]"
          style={{ left: m.time * pps + 4 }}
        >
          {formatRulerLabel({ time: m.time, fps })}
        </span>
      ))}
    </div>
  );
});

export const BookmarksRow = memo(function BookmarksRow({ bookmarks, pps, onSeek }: { bookmarks: number[]; pps: number; onSeek: (t: number) => void }) {
  return (
    <div className="relative border-b border-[var(--border)]" style={{ height: BOOKMARKS_HEIGHT }}>
      {bookmarks.map((b) => (
        <button
          key={b}
          type="button"
          data-bookmark
          aria-label={`Seek to bookmark at ${b}s`}
          className="absolute top-0.5 size-3 -translate-x-1/2 rotate-45 rounded-[2px] bg-amber-400"
          style={{ left: b * pps }}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={() => onSeek(b)}
        />
      ))}
    </div>
  );
});
