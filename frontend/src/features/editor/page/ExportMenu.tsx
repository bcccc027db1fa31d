import { DropdownMenu } from "radix-ui";
import { ChevronRight, Download } from "lucide-react";
import type { EditorCore } from "@/core/EditorCore";
import { exportSubtitles, type ExportFormat, type ExportMode } from "@/services/subtitleExport";

const itemClass =
  "flex cursor-pointer select-none items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-popover-hover";
const contentClass = "z-50 min-w-40 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg";

const MODES: { mode: ExportMode; label: string }[] = [
  { mode: "source", label: "Source" },
  { mode: "translation", label: "Translation" },
  { mode: "bilingual", label: "Bilingual" },
];
const FORMATS: { format: ExportFormat; label: string }[] = [
  { format: "srt", label: "Export as .srt" },
  { format: "vtt", label: "Export as .vtt" },
];

export function ExportMenu({
  editor,
  enabled,
  withTranslations,
}: {
  editor: EditorCore;
  enabled: boolean;
  withTranslations: boolean;
}) {
  const run = (format: ExportFormat, mode: ExportMode) => void exportSubtitles({ format, mode }, editor);
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild disabled={!enabled}>
        <button
          type="button"
          disabled={!enabled}
          className="flex h-7 items-center gap-1.5 rounded-md bg-primary px-3 text-xs font-medium text-primary-foreground disabled:opacity-50"
        >
          <Download className="size-3.5" />
          Export
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className={contentClass}>
          {FORMATS.map(({ format, label }) =>
            withTranslations ? (
              <DropdownMenu.Sub key={format}>
                <DropdownMenu.SubTrigger className={itemClass}>
                  {label}
                  <ChevronRight className="ml-auto size-3.5" />
                </DropdownMenu.SubTrigger>
                <DropdownMenu.Portal>
                  <DropdownMenu.SubContent className={contentClass} sideOffset={4}>
                    {MODES.map(({ mode, label: modeLabel }) => (
                      <DropdownMenu.Item key={mode} className={itemClass} onSelect={() => run(format, mode)}>
                        {modeLabel}
                      </DropdownMenu.Item>
                    ))}
                  </DropdownMenu.SubContent>
                </DropdownMenu.Portal>
              </DropdownMenu.Sub>
            ) : (
              <DropdownMenu.Item key={format} className={itemClass} onSelect={() => run(format, "source")}>
                {label}
              </DropdownMenu.Item>
            ),
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
