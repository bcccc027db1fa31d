// The segmentation settings: lines per cue and characters per line for each
// language. Changes shape the next segmentation, translation fitting and
// re-segmentation; existing cues stay as they are.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import {
  MAX_CHARS_PER_LINE_MAX,
  MAX_CHARS_PER_LINE_MIN,
  MAX_LINES_MAX,
  MAX_LINES_MIN,
  SETTINGS_LANGUAGES,
  getDefaultMaxCharsPerLine,
} from "@/core/languages";
import { maxCharsPerLineFor, useSegmentationSettingsStore } from "@/core/segmentationSettings";

function clamp(n: number, min: number, max: number): number {
  return Math.min(Math.max(n, min), max);
}

/** A field's text as a whole number, or null when it is not a number. */
function readWholeNumber(text: string): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

function CharsPerLineField({ code, name, value }: { code: string; name: string; value: number }) {
  const setOverride = useSegmentationSettingsStore((s) => s.setCharsPerLineOverride);
  const [draft, setDraft] = useState(String(value));
  const focused = useRef(false);

  // Outside changes show up, except while the user is typing here.
  useEffect(() => {
    if (!focused.current) setDraft(String(value));
  }, [value]);

  const commit = () => {
    const n = readWholeNumber(draft);
    if (n === null) {
      setDraft(String(value));
      return;
    }
    const clamped = clamp(n, MAX_CHARS_PER_LINE_MIN, MAX_CHARS_PER_LINE_MAX);
    setDraft(String(clamped));
    if (clamped !== value) setOverride(code, clamped);
  };

  const id = `chars-per-line-${code}`;
  return (
    <div className="flex items-center justify-between gap-3 rounded-md border border-border px-3 py-2">
      <div className="min-w-0">
        <Label htmlFor={id}>{name}</Label>
        <p className="mt-1 text-xs text-muted-foreground">default: {getDefaultMaxCharsPerLine(code)}</p>
      </div>
      <div className="w-20 shrink-0">
        <Input
          id={id}
          type="number"
          inputSize="sm"
          min={MAX_CHARS_PER_LINE_MIN}
          max={MAX_CHARS_PER_LINE_MAX}
          step={1}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onFocus={() => {
            focused.current = true;
          }}
          onBlur={() => {
            focused.current = false;
            commit();
          }}
          onKeyDown={(e: KeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Enter") {
              e.preventDefault();
              e.currentTarget.blur();
            }
          }}
        />
      </div>
    </div>
  );
}

export function SegmentationSettingsPanel() {
  const maxLines = useSegmentationSettingsStore((s) => s.maxLines);
  const overrides = useSegmentationSettingsStore((s) => s.charsPerLineOverrides);
  const setMaxLines = useSegmentationSettingsStore((s) => s.setMaxLines);

  return (
    <div className="flex flex-col gap-6 text-foreground">
      <section aria-labelledby="segmentation-lines" className="flex flex-col gap-3">
        <h3 id="segmentation-lines" className="text-sm font-semibold">
          Lines
        </h3>
        <div className="flex items-center justify-between gap-3">
          <Label htmlFor="segmentation-max-lines">Max lines per cue</Label>
          <div className="w-20 shrink-0">
            <Input
              id="segmentation-max-lines"
              type="number"
              inputSize="sm"
              min={MAX_LINES_MIN}
              max={MAX_LINES_MAX}
              step={1}
              value={String(maxLines)}
              onChange={(e) => {
                const n = readWholeNumber(e.target.value);
                if (n === null) return;
                setMaxLines(clamp(n, MAX_LINES_MIN, MAX_LINES_MAX));
              }}
            />
          </div>
        </div>
      </section>

      <section aria-labelledby="segmentation-characters" className="flex flex-col gap-3">
        <div>
          <h3 id="segmentation-characters" className="text-sm font-semibold">
            Characters
          </h3>
          <p className="mt-1 text-xs text-muted-foreground">
            Configure max characters per line for each language. Applies to all new projects.
          </p>
        </div>
        <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
          {SETTINGS_LANGUAGES.map(({ code, name }) => (
            <CharsPerLineField key={code} code={code} name={name} value={maxCharsPerLineFor(code, overrides)} />
          ))}
        </div>
      </section>
    </div>
  );
}
