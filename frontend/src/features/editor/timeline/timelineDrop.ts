// Audio files dropped anywhere on the editor window land on the timeline.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import type { EditorCore } from "@/core/EditorCore";
import type { MediaAsset } from "@/core/mediaRecord";
import { DEFAULT_ELEMENT_DURATION, createAudioElement } from "@/core/projectRecord";
import { onFileDrop } from "@/native/shell";
import type { FileDropEvent } from "@/native/types";
import { logger } from "@/lib/logger";
import { createLocalFileReference, processMediaFiles } from "@/services/mediaImport";
import { subtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import { HEADER_HEIGHT, computeDropTarget, insertionLineY, isAudioPath } from "./geometry";

const log = logger("[timeline]");

/** The media import the drop goes through. */
export interface TimelineDropDeps {
  /** Files for paths; paths that cannot be read are left out. */
  readPaths: (paths: string[]) => Promise<File[]>;
  /** Media items (without ids) for files, as the media import builds them. */
  importFiles: (files: File[], projectId: string) => Promise<(Omit<MediaAsset, "id"> & { id?: string })[]>;
  /** Asks for the item's waveform. */
  ensureArtifacts: (a: { projectId: string; mediaAsset: MediaAsset; waveformBucketMs?: number }) => void | Promise<void>;
}

const defaultDeps: TimelineDropDeps = {
  readPaths: async (paths) => {
    const read = await Promise.allSettled(paths.map((p) => createLocalFileReference(p)));
    return read.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  },
  importFiles: (files) => processMediaFiles({ files }),
  ensureArtifacts: ({ projectId, mediaAsset, waveformBucketMs }) =>
    subtitleMediaArtifacts.ensureSubtitleMediaArtifacts({ projectId, mediaAsset, bucketMs: waveformBucketMs }),
};

export interface DropPoint {
  /** Content pixels from the left of the tracks. */
  x: number;
  /** Pixels from the top of the first track (at least 0). */
  y: number;
  zoom: number;
}

/** Converts the shell's physical-pixel drop position into a point on the tracks. */
export function dropPointFromPhysical(
  position: { x: number; y: number },
  origin: { left: number; top: number; zoom: number },
  devicePixelRatio: number,
): DropPoint {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { x: position.x / ratio - origin.left, y: Math.max(0, position.y / ratio - origin.top), zoom: origin.zoom };
}

/** Imports dropped paths and places their audio items at the clock time. */
export async function dropAudioFiles(editor: EditorCore, paths: string[], point: DropPoint, deps: TimelineDropDeps): Promise<void> {
  const audioPaths = paths.filter(isAudioPath);
  const project = editor.project.getActiveOrNull();
  if (audioPaths.length === 0 || !project) return;
  let files: File[] = [];
  try {
    files = await deps.readPaths(audioPaths);
  } catch (error) {
    log.warn("Dropped files could not be read:", error);
  }
  if (files.length === 0) {
    toast.error("Dropped files could not be read");
    return;
  }
  const added: MediaAsset[] = [];
  try {
    const imported = await deps.importFiles(files, project.metadata.id);
    for (const item of imported.filter((i) => i.type === "audio")) {
      const asset = await editor.media.addMediaAsset({ projectId: project.metadata.id, asset: item });
      const found = editor.media.getAssets().find((a) => a.name === asset.name && a.url === asset.url) ?? asset;
      added.push(found);
      void deps.ensureArtifacts({ projectId: project.metadata.id, mediaAsset: found, waveformBucketMs: project.settings.waveformBucketMs });
    }
  } catch (error) {
    log.error("Dropped files could not be imported:", error);
  }
  if (added.length === 0) {
    toast.error("Only audio files can be dropped on the timeline");
    return;
  }
  for (const asset of added) {
    const duration = asset.duration && asset.duration > 0 ? asset.duration : DEFAULT_ELEMENT_DURATION;
    const tracks = editor.timeline.getTracks();
    const target = computeDropTarget({
      elementType: "audio",
      mouseX: point.x,
      mouseY: point.y,
      tracks,
      zoomLevel: point.zoom,
      elementDuration: duration,
      currentTime: editor.playback.getCurrentTime(),
      isFileDrop: true,
    });
    const trackId = target.isNewTrack
      ? editor.timeline.addTrack({ type: "audio", index: target.trackIndex })
      : tracks[target.trackIndex]?.id;
    if (!trackId || !editor.timeline.getTrackById({ trackId })) break;
    editor.timeline.insertElement({
      placement: { mode: "explicit", trackId },
      element: createAudioElement({ mediaId: asset.id, name: asset.name, duration, startTime: target.xPosition }),
    });
  }
}

/** Subscribes the timeline to the window's file drops; returns the insertion line to show. */
export function useTimelineFileDrop({
  editor,
  deps,
  tracksOrigin,
}: {
  editor: EditorCore;
  deps?: Partial<TimelineDropDeps>;
  tracksOrigin: () => { left: number; top: number; zoom: number } | null;
}): { dropLineY: number | null } {
  const [dropLineY, setDropLineY] = useState<number | null>(null);
  const latest = useRef({ deps, tracksOrigin });
  latest.current = { deps, tracksOrigin };
  useEffect(() => {
    let entered: string[] = [];
    let unlisten: (() => void) | null = null;
    let closed = false;
    const handle = (event: FileDropEvent) => {
      const origin = latest.current.tracksOrigin();
      if (event.type === "enter") entered = event.paths.filter(isAudioPath);
      else if (event.type === "leave") {
        entered = [];
        setDropLineY(null);
      } else if (event.type === "over") {
        if (!origin || entered.length === 0) return;
        const p = dropPointFromPhysical(event.position, origin, window.devicePixelRatio);
        const tracks = editor.timeline.getTracks();
        const target = computeDropTarget({
          elementType: "audio",
          mouseX: p.x,
          mouseY: p.y,
          tracks,
          zoomLevel: p.zoom,
          elementDuration: DEFAULT_ELEMENT_DURATION,
          currentTime: editor.playback.getCurrentTime(),
          isFileDrop: true,
        });
        setDropLineY(target.isNewTrack ? insertionLineY({ tracks, trackIndex: target.trackIndex, headerHeight: HEADER_HEIGHT }) : null);
      } else if (event.type === "drop") {
        entered = [];
        setDropLineY(null);
        if (!origin) return;
        const p = dropPointFromPhysical(event.position, origin, window.devicePixelRatio);
        void dropAudioFiles(editor, event.paths, p, { ...defaultDeps, ...latest.current.deps });
      }
    };
    onFileDrop((e) => handle(e.payload)).then(
      (off) => {
        if (closed) off();
        else unlisten = off;
      },
      (error) => log.error("Failed to register native timeline drop listener", error),
    );
    return () => {
      closed = true;
      unlisten?.();
    };
  }, [editor]);
  return { dropLineY };
}
