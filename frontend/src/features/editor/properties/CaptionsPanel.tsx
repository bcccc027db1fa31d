import { useRef, useState, type ReactNode } from "react";
import { Select, Slider, Switch } from "radix-ui";
import { PanelLeftClose } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { useSubtitleDisplayStore, useSubtitleStyleStore, type SubtitleStylePreset } from "@/core/subtitleStyle";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { SCROLL_AREA } from "@/components/ui/scrollArea";
import { cn } from "@/lib/cn";
import { useNotifierValue } from "../useNotifierValue";
import {
  FONT_OPTIONS,
  persistAndApplyStyle,
  positionPercent,
  positionYFromPercent,
  shownStyle,
  subtitleCueCountOf,
} from "./captionStyle";

const DEFAULT_CANVAS = { width: 1920, height: 1080 };

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-2 border-b border-border px-3 py-3">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h3>
      {children}
    </section>
  );
}

function SliderRow({
  label,
  value,
  min,
  max,
  step,
  shown,
  onDrag,
  onRelease,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  shown: string;
  onDrag: (v: number) => void;
  onRelease: () => void;
}) {
  return (
    <div className="space-y-1">
      <div className="flex justify-between text-xs">
        <span>{label}</span>
        <span className="tabular-nums text-muted-foreground">{shown}</span>
      </div>
      <Slider.Root
        className="relative flex h-4 w-full touch-none select-none items-center"
        min={min}
        max={max}
        step={step}
        value={[value]}
        onValueChange={([v]) => v !== undefined && onDrag(v)}
        onValueCommit={([v]) => {
          // A key step commits before its change is reported: the committed value goes first.
          if (v !== undefined) onDrag(v);
          onRelease();
        }}
      >
        <Slider.Track className="relative h-1 grow rounded-full bg-muted">
          <Slider.Range className="absolute h-full rounded-full bg-primary" />
        </Slider.Track>
        <Slider.Thumb aria-label={label} className="block size-3.5 rounded-full border border-primary bg-background shadow" />
      </Slider.Root>
    </div>
  );
}

function SwitchRow({ label, checked, onChange, hint }: { label: string; checked: boolean; onChange: (v: boolean) => void; hint?: string }) {
  return (
    <label className="flex items-center justify-between gap-2 text-xs">
      <span>
        {label}
        {hint && <span className="block text-[11px] text-muted-foreground">{hint}</span>}
      </span>
      <Switch.Root
        checked={checked}
        onCheckedChange={onChange}
        aria-label={label}
        className="relative h-4 w-7 shrink-0 rounded-full bg-muted data-[state=checked]:bg-primary"
      >
        <Switch.Thumb className="block size-3 translate-x-0.5 rounded-full bg-background transition-transform data-[state=checked]:translate-x-3.5" />
      </Switch.Root>
    </label>
  );
}

export function CaptionsPanel({ editor, onHide }: { editor: EditorCore; onHide: () => void }) {
  const project = useNotifierValue(editor.project, () => editor.project.getActiveOrNull());
  const projectId = project?.metadata.id ?? "";
  const canvas = project?.settings.canvasSize ?? DEFAULT_CANVAS;
  useSubtitleStyleStore((s) => s.projectStyles[projectId]);
  useSubtitleJobStore((s) => s.subtitleTrackMap);
  const cueCount = useNotifierValue(editor.timeline, () => subtitleCueCountOf(editor, projectId));
  const strip = useSubtitleDisplayStore((s) => s.stripTrailingClausePunctuation);
  const setStrip = useSubtitleDisplayStore((s) => s.setStripTrailingClausePunctuation);
  const style = shownStyle(editor, projectId, canvas);
  const dragStart = useRef<SubtitleStylePreset | null>(null);
  const rememberedStroke = useRef(3);
  const [, force] = useState(0);
  const h = canvas.height > 0 ? canvas.height : 1080;

  const drag = (patch: Partial<SubtitleStylePreset>) => {
    if (!dragStart.current) dragStart.current = style;
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...style, ...patch }, pushHistory: false });
  };
  const release = () => {
    if (!dragStart.current) return;
    dragStart.current = null;
    persistAndApplyStyle(editor, projectId, { nextStyle: shownStyle(editor, projectId, canvas), pushHistory: true });
  };
  const discrete = (patch: Partial<SubtitleStylePreset>) => {
    persistAndApplyStyle(editor, projectId, { nextStyle: { ...style, ...patch }, pushHistory: true });
    force((n) => n + 1);
  };
  const outlineOn = (style.strokeWidth ?? 0) > 0;
  const backgroundOn = style.backgroundColor !== "transparent";

  return (
    <div className="flex h-full flex-col overflow-hidden" aria-label="Captions">
      <div className="flex h-9 shrink-0 items-center justify-between border-b border-border px-3">
        <h2 className="text-sm font-semibold">Captions</h2>
        <button type="button" aria-label="Hide captions panel" title="Hide captions panel" onClick={onHide} className="rounded p-1 hover:bg-accent">
          <PanelLeftClose className="size-4" />
        </button>
      </div>
      <div className={cn("min-h-0 flex-1", SCROLL_AREA)}>
        {cueCount === 0 && (
          <p className="m-3 rounded-md bg-muted p-2 text-xs text-muted-foreground">
            No generated subtitle cues yet. Changes here are saved as defaults and will be applied automatically the next
            time you generate subtitles.
          </p>
        )}
        <Section title="Position">
          <SliderRow
            label="Position Y"
            min={5}
            max={95}
            step={1}
            value={positionPercent(style.positionY, h)}
            shown={`${positionPercent(style.positionY, h)}%`}
            onDrag={(n) => drag({ positionY: positionYFromPercent(n, h), positionX: 0 })}
            onRelease={release}
          />
          <SliderRow
            label="Width"
            min={30}
            max={100}
            step={5}
            value={style.maxWidth ?? 90}
            shown={`${style.maxWidth ?? 90}%`}
            onDrag={(n) => drag({ maxWidth: n })}
            onRelease={release}
          />
        </Section>
        <Section title="Style">
          <div className="space-y-1 text-xs">
            <span>Font</span>
            <Select.Root value={style.fontFamily} onValueChange={(fontFamily) => discrete({ fontFamily })}>
              <Select.Trigger aria-label="Font" className="flex h-7 w-full items-center justify-between rounded-md border border-border px-2 text-xs" style={{ fontFamily: style.fontFamily }}>
                <Select.Value placeholder="Select a font" />
              </Select.Trigger>
              <Select.Portal>
                <Select.Content position="popper" className="z-50 rounded-md border border-border bg-popover p-1 shadow-lg">
                  <Select.Viewport>
                    {FONT_OPTIONS.map((font) => (
                      <Select.Item key={font} value={font} className="cursor-pointer rounded px-2 py-1 text-sm outline-none data-[highlighted]:bg-popover-hover" style={{ fontFamily: font }}>
                        <Select.ItemText>{font}</Select.ItemText>
                      </Select.Item>
                    ))}
                  </Select.Viewport>
                </Select.Content>
              </Select.Portal>
            </Select.Root>
          </div>
          <div className="flex items-center gap-2 text-xs">
            <span className="flex-1">Weight</span>
            {[
              { label: "B", pressed: style.fontWeight === "bold", patch: { fontWeight: style.fontWeight === "bold" ? "normal" : "bold" } },
              { label: "I", pressed: style.fontStyle === "italic", patch: { fontStyle: style.fontStyle === "italic" ? "normal" : "italic" } },
            ].map((b) => (
              <button
                key={b.label}
                type="button"
                aria-pressed={b.pressed}
                onClick={() => discrete(b.patch)}
                className={cn("size-7 rounded-md border border-border", b.label === "B" ? "font-bold" : "italic", b.pressed && "bg-primary text-primary-foreground")}
              >
                {b.label}
              </button>
            ))}
          </div>
          <SliderRow label="Size" min={30} max={60} step={1} value={style.fontSize} shown={String(Math.round(style.fontSize))} onDrag={(n) => drag({ fontSize: n })} onRelease={release} />
        </Section>
        <Section title="Outline">
          <SwitchRow
            label="Outline"
            checked={outlineOn}
            onChange={(on) => {
              if (on) discrete({ strokeColor: "#000000", strokeWidth: rememberedStroke.current });
              else {
                rememberedStroke.current = style.strokeWidth || 3;
                discrete({ strokeWidth: 0 });
              }
            }}
          />
          {outlineOn && (
            <SliderRow label="Width" min={1} max={6} step={1} value={style.strokeWidth} shown={String(Math.round(style.strokeWidth))} onDrag={(n) => drag({ strokeWidth: n })} onRelease={release} />
          )}
        </Section>
        <Section title="Background">
          <SwitchRow label="Background" checked={backgroundOn} onChange={(on) => discrete({ backgroundColor: on ? "#000000" : "transparent" })} />
          {backgroundOn && (
            <SliderRow
              label="Opacity"
              min={0}
              max={100}
              step={1}
              value={Math.round(style.opacity * 100)}
              shown={`${Math.round(style.opacity * 100)}%`}
              onDrag={(n) => drag({ opacity: n / 100 })}
              onRelease={release}
            />
          )}
        </Section>
        <Section title="Formatting">
          <SwitchRow
            label="Strip trailing clause punctuation"
            hint="Hide trailing commas, semicolons, and colons in the preview and exported files."
            checked={strip}
            onChange={setStrip}
          />
        </Section>
      </div>
    </div>
  );
}
