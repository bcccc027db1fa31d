// The create-project dialog: up to 10 local video or audio files, picked or dropped
// anywhere on the window, the source and translation languages, and the subtitle
// line limits.
import { useCallback, useEffect, useRef, useState } from "react";
import { Dialog, Popover } from "radix-ui";
import { toast } from "sonner";
import { FileVideo, Upload, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { SOURCE_LANGUAGES, SOURCE_ONLY_LANGUAGE_CODES } from "@/core/languages";
import { SegmentationSettingsPanel } from "@/features/segmentation/SegmentationSettingsPanel";
import { onFileDrop, openDialog } from "@/native/shell";
import type { FileDropEvent } from "@/native/types";
import {
  AUDIO_EXTENSIONS,
  createLocalFileReference,
  fileKey,
  isSupportedMediaPath,
  mediaKindOf,
  VIDEO_EXTENSIONS,
} from "@/services/mediaImport";
import { createProject, useProjectCreationStore } from "@/services/projectCreation";
import { cn } from "@/lib/cn";
import { useProjectsViewModeStore } from "./projectsViewMode";

export const MAX_FILES = 10;

const TRANSLATION_LANGUAGES = SOURCE_LANGUAGES.filter(
  (l) => l.code !== "auto" && !SOURCE_ONLY_LANGUAGE_CODES.has(l.code),
);

/** The selection after adding candidates, with the notifications the rules give. */
export function addCandidateFiles(selected: readonly File[], candidates: readonly File[]): File[] {
  const kept = candidates.filter((f) => {
    const kind = mediaKindOf(f);
    return kind === "video" || kind === "audio";
  });
  if (kept.length < candidates.length) toast.error("Only video and audio files are supported");
  const free = MAX_FILES - selected.length;
  if (free <= 0) {
    toast.error("You can upload up to 10 files");
    return [...selected];
  }
  const keys = new Set(selected.map(fileKey));
  const fresh: File[] = [];
  for (const f of kept) {
    const key = fileKey(f);
    if (keys.has(key)) continue;
    keys.add(key);
    fresh.push(f);
  }
  if (fresh.length > free) {
    toast.error("Only 10 files are allowed");
    return [...selected, ...fresh.slice(0, free)];
  }
  return [...selected, ...fresh];
}

/** File references for paths, all asked at once; the failed ones are counted. */
async function referencesFor(paths: readonly string[]): Promise<{ files: File[]; failed: number }> {
  const results = await Promise.allSettled(paths.map((p) => createLocalFileReference(p)));
  const files: File[] = [];
  let failed = 0;
  for (const r of results) {
    if (r.status === "fulfilled") files.push(r.value);
    else failed += 1;
  }
  return { files, failed };
}

function supportedOnly(paths: readonly string[]): string[] {
  const kept = paths.filter(isSupportedMediaPath);
  if (kept.length < paths.length) toast.error("Only video and audio files are supported");
  return kept;
}

export function CreateProjectDialog({
  open,
  onOpenChange,
  onCreated,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated?: (projectId: string) => void;
}) {
  const [files, setFiles] = useState<File[]>([]);
  const [sourceLanguage, setSourceLanguage] = useState("auto");
  const [translationLanguage, setTranslationLanguage] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(false);
  const isCreating = useProjectCreationStore((s) => s.isCreatingProject);
  const filesRef = useRef(files);
  filesRef.current = files;

  const add = useCallback((candidates: File[]) => {
    setFiles(addCandidateFiles(filesRef.current, candidates));
  }, []);

  const reset = () => {
    setFiles([]);
    setSourceLanguage("auto");
    setTranslationLanguage(null);
    setHighlight(false);
  };

  const changeOpen = (next: boolean) => {
    if (!next) reset();
    onOpenChange(next);
  };

  // Files dropped anywhere on the window count while the dialog is open.
  useEffect(() => {
    if (!open) return;
    let closed = false;
    let unlisten: (() => void) | null = null;
    const handle = async (event: FileDropEvent) => {
      if (event.type === "enter") setHighlight(event.paths.some(isSupportedMediaPath));
      else if (event.type === "leave") setHighlight(false);
      else if (event.type === "drop") {
        setHighlight(false);
        const paths = supportedOnly(event.paths);
        if (paths.length === 0) return;
        const { files: refs, failed } = await referencesFor(paths);
        if (closed) return;
        if (failed > 0) {
          console.error("Failed to read dropped files from disk", failed);
          toast.error("Some dropped files could not be read from disk");
        }
        if (refs.length > 0) add(refs);
      }
    };
    onFileDrop((e) => void handle(e.payload)).then(
      (fn) => {
        if (closed) fn();
        else unlisten = fn;
      },
      (error) => {
        console.error("Failed to register native drag-and-drop listener", error);
        if (!closed) toast.error("Drag and drop is unavailable");
      },
    );
    return () => {
      closed = true;
      unlisten?.();
    };
  }, [open, add]);

  const pick = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        multiple: true,
        directory: false,
        filters: [{ name: "Media", extensions: [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS] }],
      });
    } catch (error) {
      console.error("Failed to open native file picker", error);
      toast.error("Failed to open file picker");
      return;
    }
    if (picked === null || picked === undefined) return;
    const paths = supportedOnly(Array.isArray(picked) ? picked : [picked]);
    if (paths.length === 0) return;
    const { files: refs } = await referencesFor(paths);
    if (refs.length === 0) {
      toast.error("Failed to read selected files");
      return;
    }
    add(refs);
  };

  const submit = async () => {
    const folderId = useProjectsViewModeStore.getState().currentFolderId;
    const id = await createProject({ files, sourceLanguage, translationLanguage, folderId });
    if (id) {
      changeOpen(false);
      onCreated?.(id);
    }
  };

  const several = files.length > 1;
  const submitLabel = isCreating
    ? several
      ? "Creating projects..."
      : "Creating..."
    : several
      ? "Create projects"
      : "Create project";

  return (
    <Dialog.Root open={open} onOpenChange={changeOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 flex max-h-[90vh] w-[520px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-xl border border-border bg-card p-6 shadow-xl">
          <div>
            <Dialog.Title className="text-lg font-semibold">Create new project</Dialog.Title>
            <Dialog.Description className="text-sm text-muted-foreground">
              Upload media and choose source language.
            </Dialog.Description>
          </div>

          <div className="flex flex-col gap-2">
            <span className="text-sm font-medium" id="media-files-label">Media files (max 10)</span>
            <div
              role="button"
              tabIndex={0}
              aria-labelledby="media-files-label"
              data-testid="drop-zone"
              data-highlighted={highlight || undefined}
              onClick={() => void pick()}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  void pick();
                }
              }}
              className={cn(
                "flex cursor-pointer flex-col items-center gap-1 rounded-lg border-2 border-dashed border-border px-4 py-6 text-center text-sm transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring/40",
                highlight && "border-primary bg-primary/10",
              )}
            >
              <Upload className="size-5 text-muted-foreground" />
              <span>Drag and drop files here, or click to choose</span>
              <span className="text-xs text-muted-foreground">Video/audio only. {files.length}/10 selected.</span>
            </div>
            {files.length > 0 && (
              <ul className="flex flex-col gap-1" aria-label="Selected files">
                {files.map((f) => (
                  <li key={fileKey(f)} className="flex items-center gap-2 rounded-md bg-muted/50 px-2 py-1 text-sm">
                    <FileVideo className="size-4 shrink-0 text-muted-foreground" />
                    <span className="min-w-0 flex-1 truncate">{f.name}</span>
                    <button
                      type="button"
                      aria-label={`Remove ${f.name}`}
                      className="cursor-pointer rounded p-0.5 hover:bg-accent"
                      onClick={() => setFiles((cur) => cur.filter((x) => fileKey(x) !== fileKey(f)))}
                    >
                      <X className="size-3.5" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>

          <label className="flex flex-col gap-1 text-sm font-medium">
            Source language
            <select
              className="h-9 rounded-md border border-input bg-card px-2 text-sm font-normal"
              value={sourceLanguage}
              onChange={(e) => setSourceLanguage(e.target.value)}
              aria-placeholder="Select source language"
            >
              {SOURCE_LANGUAGES.map((l) => (
                <option key={l.code} value={l.code}>
                  {l.name}
                </option>
              ))}
            </select>
          </label>

          <label className="flex flex-col gap-1 text-sm font-medium">
            Translation language
            <select
              className="h-9 rounded-md border border-input bg-card px-2 text-sm font-normal"
              value={translationLanguage ?? ""}
              onChange={(e) => setTranslationLanguage(e.target.value || null)}
              aria-placeholder="None"
            >
              <option value="">None</option>
              {TRANSLATION_LANGUAGES.map((l) => (
                <option key={l.code} value={l.code}>
                  {l.name}
                </option>
              ))}
            </select>
          </label>

          <div className="flex flex-col gap-1">
            <span className="text-sm font-medium">Format settings</span>
            <Popover.Root>
              <Popover.Trigger asChild>
                <Button variant="outline" size="sm" className="self-start">
                  Configure subtitle line and character limits
                </Button>
              </Popover.Trigger>
              <Popover.Portal>
                <Popover.Content
                  side="bottom"
                  align="start"
                  className="z-50 max-h-[60vh] w-[420px] overflow-y-auto rounded-lg border border-border bg-card p-3 shadow-lg"
                >
                  <SegmentationSettingsPanel />
                </Popover.Content>
              </Popover.Portal>
            </Popover.Root>
          </div>

          <div className="flex justify-end gap-2">
            <Button variant="outline" onClick={() => changeOpen(false)}>
              Cancel
            </Button>
            <Button disabled={isCreating} onClick={() => void submit()}>
              {submitLabel}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
