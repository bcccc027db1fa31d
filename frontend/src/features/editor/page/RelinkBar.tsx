import { useState } from "react";
import { toast } from "sonner";
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { RelinkValidationError } from "@/core/MediaManager";
import { confirmDialog, openDialog } from "@/native/shell";
import { AUDIO_EXTENSIONS, VIDEO_EXTENSIONS } from "@/services/mediaImport";
import { subtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import { formatSizeText } from "@/services/subtitleExport";

function messageOf(error: unknown): string | undefined {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return undefined;
}

/** Relinks one asset to a file the user picks; resolves when done, cancelled or failed. */
export async function relinkAsset(editor: EditorCore, projectId: string, asset: MediaAsset): Promise<void> {
  const chosen = await openDialog({
    multiple: false,
    directory: false,
    defaultPath: asset.sourcePath,
    filters: [{ name: "Video / Audio", extensions: [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS] }],
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return;
  const attempt = (allowSizeMismatch: boolean) =>
    editor.media.relinkMediaAsset({ projectId, mediaId: asset.id, sourcePath: path, allowSizeMismatch });
  try {
    let relinked: MediaAsset;
    try {
      relinked = await attempt(false);
    } catch (error) {
      if (!(error instanceof RelinkValidationError) || error.code !== "size_mismatch") throw error;
      const ok = await confirmDialog({
        message: `Selected file size differs from the original (${formatSizeText(error.expectedSize)} -> ${formatSizeText(error.actualSize)}). Relink anyway?`,
        title: "Size mismatch",
        kind: "warning",
        okButtonLabel: "Relink anyway",
        cancelButtonLabel: "Cancel",
      });
      if (!ok) return;
      relinked = await attempt(true);
    }
    subtitleMediaArtifacts.ensureSubtitleMediaArtifacts({
      projectId,
      mediaAsset: relinked,
      bucketMs: editor.project.getActiveOrNull()?.settings.waveformBucketMs,
    });
    toast.success(`Relinked ${relinked.name}`);
  } catch (error) {
    toast.error("Failed to relink media", { description: messageOf(error) ?? "Please try another file" });
  }
}

export function RelinkBar({ editor, projectId, assets }: { editor: EditorCore; projectId: string; assets: MediaAsset[] }) {
  const [busy, setBusy] = useState<Set<string>>(() => new Set());
  if (assets.length === 0) return null;
  const n = assets.length;
  const relink = async (asset: MediaAsset) => {
    setBusy((s) => new Set(s).add(asset.id));
    try {
      await relinkAsset(editor, projectId, asset);
    } finally {
      setBusy((s) => {
        const next = new Set(s);
        next.delete(asset.id);
        return next;
      });
    }
  };
  return (
    <div role="region" aria-label="Missing source files" className="border-b border-amber-500/40 bg-amber-500/10 px-4 py-2 text-sm">
      <div className="font-medium text-amber-700 dark:text-amber-300">
        {n === 1 ? "1 source file is missing or inaccessible" : `${n} source files are missing or inaccessible`}
      </div>
      <ul className="mt-1 space-y-1">
        {assets.map((asset) => (
          <li key={asset.id} className="flex items-center gap-3">
            <span className="font-medium">{asset.name}</span>
            <span className="min-w-0 flex-1 truncate text-xs text-muted-foreground">{asset.sourcePath}</span>
            <button
              type="button"
              disabled={busy.has(asset.id)}
              onClick={() => void relink(asset)}
              className="rounded-md border border-border px-2 py-0.5 text-xs disabled:opacity-50"
            >
              {busy.has(asset.id) ? "Relinking..." : "Relink"}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
