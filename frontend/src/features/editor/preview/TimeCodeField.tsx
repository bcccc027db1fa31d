// A time code that turns into a text field when clicked (or on Enter or Space):
// Enter commits, Escape cancels, leaving the field commits.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { formatTimeCode, parseTimeCode, type TimeCodeFormat } from "@/core/timeCode";
import { cn } from "@/lib/cn";

export function TimeCodeField({
  time,
  fps,
  total,
  format = "HH:MM:SS:FF",
  onCommit,
  className,
}: {
  time: number;
  fps: number;
  total: number;
  format?: TimeCodeFormat;
  onCommit: (time: number) => void;
  className?: string;
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const [invalid, setInvalid] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const committedByEnter = useRef(false);
  const shown = formatTimeCode({ timeInSeconds: time, format, fps });

  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const open = () => {
    committedByEnter.current = false;
    setText(shown);
    setInvalid(false);
    setEditing(true);
  };
  const close = () => {
    setEditing(false);
    setInvalid(false);
  };
  const commit = (): boolean => {
    const parsed = parseTimeCode({ timeCode: text, format, fps });
    if (parsed === null) {
      setInvalid(true);
      return false;
    }
    let t = Math.max(0, parsed);
    if (total > 0) t = Math.min(total, t);
    onCommit(t);
    close();
    return true;
  };

  if (!editing) {
    return (
      <button
        type="button"
        title="Click to edit time"
        className={cn("rounded px-1 font-mono tabular-nums hover:bg-muted", className)}
        onClick={open}
        onKeyDown={(e: KeyboardEvent<HTMLButtonElement>) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            e.stopPropagation();
            open();
          }
        }}
      >
        {shown}
      </button>
    );
  }
  return (
    <input
      ref={input}
      autoFocus
      aria-label="Time code"
      aria-invalid={invalid || undefined}
      value={text}
      spellCheck={false}
      style={{ width: `${text.length + 1}ch` }}
      className={cn(
        "rounded border bg-background px-1 font-mono tabular-nums outline-none",
        invalid ? "border-red-500 text-red-600" : "border-border",
        className,
      )}
      onChange={(e) => {
        setText(e.target.value);
        if (invalid) setInvalid(false);
      }}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          e.preventDefault();
          if (commit()) committedByEnter.current = true;
        } else if (e.key === "Escape") {
          e.preventDefault();
          committedByEnter.current = true;
          close();
        }
      }}
      onBlur={() => {
        if (committedByEnter.current) return;
        commit();
      }}
    />
  );
}
