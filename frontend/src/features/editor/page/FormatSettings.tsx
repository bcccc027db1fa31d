import { useState } from "react";
import { Dialog } from "radix-ui";
import { Loader2 } from "lucide-react";
import { SegmentationSettingsPanel } from "@/features/segmentation/SegmentationSettingsPanel";
import { useSubtitleJobStore } from "@/core/subtitleJobStore";
import { appServices } from "@/app/composition";

export function FormatSettingsButton({ projectId }: { projectId: string }) {
  const hasMapping = useSubtitleJobStore((s) => s.getSubtitleTrackIdsForProject(projectId).length > 0);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const apply = async () => {
    setError(null);
    setRunning(true);
    try {
      await appServices().reSegmentation.reSegmentProject(projectId);
    } catch (e) {
      console.error("Re-segmentation failed:", e);
      setError((e instanceof Error && e.message) || "Re-segmentation failed");
    } finally {
      setRunning(false);
    }
  };
  return (
    <Dialog.Root>
      <Dialog.Trigger asChild>
        <button type="button" className="h-7 rounded-md border border-border px-2.5 text-xs hover:bg-accent">
          Format settings
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[28rem] -translate-x-1/2 -translate-y-1/2 space-y-3 rounded-lg border border-border bg-background p-5 shadow-xl">
          <Dialog.Title className="text-base font-semibold">Format settings</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">
            Adjust settings below, then apply re-segmentation.
          </Dialog.Description>
          <SegmentationSettingsPanel />
          {hasMapping && (
            <>
              {error && <div className="rounded-md border border-destructive/50 bg-destructive/10 p-2 text-xs text-destructive">{error}</div>}
              <button
                type="button"
                disabled={running}
                onClick={() => void apply()}
                className="flex h-8 items-center gap-2 rounded-md bg-primary px-3 text-sm text-primary-foreground disabled:opacity-60"
              >
                {running && <Loader2 className="size-4 animate-spin" />}
                {running ? "Re-segmenting..." : "Apply re-segmentation"}
              </button>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
