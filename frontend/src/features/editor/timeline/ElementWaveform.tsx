// The waveform strip inside an audio or video element box of the timeline. Only
// the visible part of the box (and 240 px around it) is read and drawn; the strip
// follows scrolls, resizes, the item's generation progress and theme switches.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MediaAsset } from "@/core/mediaRecord";
import { subtitleMediaArtifacts, type SubtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import { waveformService, type WaveformService } from "@/services/WaveformService";
import {
  computeStripSlice,
  DEFAULT_WAVEFORM_COLOR,
  drawWaveformStrip,
  sameSlice,
  sizeStripCanvas,
  STRIP_HEIGHT_PX,
  type StripSlice,
} from "./waveformStrip";

export type WaveformReadState = "loading" | "partial" | "ready" | "failed";

export interface ElementWaveformProps {
  projectId: string;
  element: { trimStart: number; duration: number };
  mediaAsset: MediaAsset;
  /** The tracks' scrolling viewport. */
  viewport: HTMLElement | null;
  height?: number;
  service?: WaveformService;
  artifacts?: SubtitleMediaArtifacts;
}

function waveformColor(canvas: HTMLCanvasElement): string {
  return getComputedStyle(canvas).getPropertyValue("--waveform").trim() || DEFAULT_WAVEFORM_COLOR;
}

const READ_QUIET_STATUSES = new Set([undefined, "generating", "pending"]);

export function ElementWaveform({
  projectId,
  element,
  mediaAsset,
  viewport,
  height = STRIP_HEIGHT_PX,
  service = waveformService,
  artifacts = subtitleMediaArtifacts,
}: ElementWaveformProps) {
  const hostRef = useRef<HTMLDivElement | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [slice, setSlice] = useState<StripSlice | null>(null);
  const [state, setState] = useState<WaveformReadState>("loading");
  const [peaks, setPeaks] = useState<Uint8Array | null>(null);
  const [themeTick, setThemeTick] = useState(0);
  const readSeq = useRef(0);
  const sliceRef = useRef<StripSlice | null>(null);
  const elementRef = useRef(element);
  elementRef.current = element;

  const mediaId = mediaAsset.id;
  const status = mediaAsset.waveformStatus;
  const resolved = mediaAsset.sourceStatus === "resolved";

  // The slice, recomputed at most once per animation frame.
  useLayoutEffect(() => {
    const host = hostRef.current;
    const box = host?.parentElement;
    if (!host || !box || !viewport) return;
    let frame: number | null = null;
    const recompute = () => {
      frame = null;
      const b = box.getBoundingClientRect();
      const v = viewport.getBoundingClientRect();
      const next = computeStripSlice({ left: b.left, width: b.width }, { left: v.left, width: v.width }, elementRef.current);
      if (sameSlice(sliceRef.current, next)) return;
      sliceRef.current = next;
      setSlice(next);
    };
    const schedule = () => {
      if (frame === null) frame = requestAnimationFrame(recompute);
    };
    recompute();
    viewport.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    const resize = new ResizeObserver(schedule);
    resize.observe(box);
    resize.observe(viewport);
    const mutation = new MutationObserver(schedule);
    const parent = box.parentElement;
    mutation.observe(box, { attributes: true, attributeFilter: ["style", "class"] });
    if (parent) mutation.observe(parent, { attributes: true, attributeFilter: ["style", "class"] });
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      viewport.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      resize.disconnect();
      mutation.disconnect();
    };
  }, [viewport]);

  // A new trim or duration moves the window without any layout change.
  useEffect(() => {
    const host = hostRef.current;
    const box = host?.parentElement;
    if (!box || !viewport) return;
    const b = box.getBoundingClientRect();
    const v = viewport.getBoundingClientRect();
    const next = computeStripSlice({ left: b.left, width: b.width }, { left: v.left, width: v.width }, element);
    if (!sameSlice(sliceRef.current, next)) {
      sliceRef.current = next;
      setSlice(next);
    }
  }, [element.trimStart, element.duration, viewport]);

  // Ask for the waveform while the item has none.
  useEffect(() => {
    if (!resolved || status === "ready" || status === "not_available" || status === "failed") return;
    if (status !== "generating") artifacts.ensureSubtitleMediaArtifacts({ projectId, mediaAsset });
    service.prioritize(mediaId);
    // The item's other fields do not change what is asked for.
  }, [resolved, status, mediaId, projectId, service, artifacts]);

  // Read the window; only the newest read may set the state.
  const startTime = slice?.startTime;
  const endTime = slice?.endTime;
  useEffect(() => {
    const seq = ++readSeq.current;
    if (!resolved || status === "failed" || status === "not_available") {
      setState("failed");
      setPeaks(null);
      return;
    }
    if (startTime === undefined || endTime === undefined) return;
    service
      .getWaveformWindow({ projectId, mediaId, startTime, endTime })
      .then((bytes) => {
        if (seq !== readSeq.current) return;
        if (bytes.length > 0) {
          setPeaks(bytes);
          setState(status === "ready" ? "ready" : "partial");
        } else {
          setState("loading");
        }
      })
      .catch((error: unknown) => {
        if (seq !== readSeq.current) return;
        if (READ_QUIET_STATUSES.has(status)) {
          setState("loading");
          return;
        }
        console.warn("Waveform read failed:", error instanceof Error ? error.message : String(error));
        setState("failed");
        setPeaks(null);
      });
  }, [resolved, status, projectId, mediaId, startTime, endTime, service]);

  // Live progress of the item's generation.
  useEffect(() => {
    return service.subscribeWaveformProgress({ mediaId }, (progress) => {
      if (progress.status === "failed") {
        readSeq.current++;
        setState("failed");
        setPeaks(null);
        return;
      }
      const current = sliceRef.current;
      if (!current) return;
      const seq = ++readSeq.current;
      service
        .getWaveformWindow({ projectId, mediaId, startTime: current.startTime, endTime: current.endTime })
        .then((bytes) => {
          if (seq !== readSeq.current || bytes.length === 0) return;
          setPeaks(bytes);
          setState(progress.status === "ready" ? "ready" : "partial");
        })
        .catch(() => undefined);
    });
  }, [service, mediaId, projectId]);

  // A theme switch changes the colour: redraw in the next frame.
  useEffect(() => {
    let frame: number | null = null;
    const observer = new MutationObserver(() => {
      if (frame === null)
        frame = requestAnimationFrame(() => {
          frame = null;
          setThemeTick((t) => t + 1);
        });
    });
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style"] });
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);

  useLayoutEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || !slice || state === "failed") return;
    const ratio = window.devicePixelRatio || 1;
    sizeStripCanvas(canvas, slice.width, height, ratio);
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    drawWaveformStrip(ctx, peaks, { width: slice.width, height, color: waveformColor(canvas), pixelRatio: ratio });
  }, [slice, peaks, state, height, themeTick]);

  return (
    <div
      ref={hostRef}
      data-waveform-state={state}
      style={{ position: "absolute", inset: 0, pointerEvents: "none", overflow: "hidden" }}
    >
      {slice && state !== "failed" ? (
        <canvas
          ref={canvasRef}
          data-testid="element-waveform"
          style={{ position: "absolute", left: slice.offset, bottom: 0, width: slice.width, height }}
        />
      ) : null}
    </div>
  );
}
