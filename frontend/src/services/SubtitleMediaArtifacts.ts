// The one door through which pages ask for a media item's derived files: today
// its waveform. Items without sound are marked as having none.
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import type { WaveformService } from "./WaveformService";

export function mediaHasSound(item: Pick<MediaAsset, "type" | "audioStreamCount">): boolean {
  if (item.type === "audio") return true;
  if (item.type === "video") return item.audioStreamCount === undefined || item.audioStreamCount === null || item.audioStreamCount > 0;
  return false;
}

export class SubtitleMediaArtifacts {
  private waveform: WaveformService | null = null;
  private editor: () => EditorCore | null = () => null;

  setWaveformGateway(service: WaveformService | null): void {
    this.waveform = service;
  }

  setEditorGateway(getter: (() => EditorCore | null) | null): void {
    this.editor = getter ?? (() => null);
  }

  ensureSubtitleMediaArtifacts({
    projectId,
    mediaAsset,
    bucketMs,
  }: {
    projectId: string;
    mediaAsset: MediaAsset;
    bucketMs?: number;
  }): void {
    if (mediaAsset.sourceStatus !== "resolved") return;
    if (!mediaHasSound(mediaAsset)) {
      this.editor()?.media.updateAssetWaveform(mediaAsset.id, { waveformStatus: "not_available" });
      return;
    }
    this.waveform?.ensureWaveform({ projectId, mediaAsset, bucketMs });
  }

  invalidateSubtitleMediaArtifacts({ projectId, mediaId }: { projectId: string; mediaId: string }): void {
    this.waveform?.invalidateWaveform({ projectId, mediaId });
  }
}

/** The page's one artifacts gateway; the editor page sets its gateways when a project opens. */
export const subtitleMediaArtifacts = new SubtitleMediaArtifacts();
