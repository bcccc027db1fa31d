// The waveform strip inside an audio or video element box of the timeline. Only
// the visible part of the box (and 240 px around it) is read and drawn; the strip
// follows scrolls, resizes, the item's generation progress and theme switches.
// A new slice is drawn once, when its window has been read: until then the canvas
// keeps showing the previous slice where it was, so a scroll step costs one draw.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MediaAsset } from "@/core/mediaRecord";
import { subtitleMediaArtifacts, type SubtitleMediaArtifacts } from "@/services/SubtitleMediaArtifacts";
import type { WaveformService } from "@/services/WaveformService";
import { appServices } from "@/app/composition";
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

/** A slice with what is drawn into it: its window's peaks, or none (the placeholder). */
interface Shown {
  slice: StripSlice;
  peaks: Uint8Array | null;
}

const READ_QUIET_STATUSES = new Set([undefined, "generating", "pending"]);

export function ElementWaveform({
  projectId,
  element,
  mediaAsset,
  viewport,
  height = STRIP_HEIGHT_PX,
  service = appServices().waveform,
  artifacts = subtitleMediaArtifacts,
}: ElementWaveformProps) {
  const hostRef = useRef<HTMLDivElement | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [slice, setSlice] = useState<StripSlice | null>(null);
  const [state, setState] = useState<WaveformReadState>("loading");
  const [shown, setShown] = useState<Shown | null>(null);
  const [themeTick, setThemeTick] = useState(0);
  // The colour is read once per canvas and theme: reading it forces a style pass.
  const colorRef = useRef<{ canvas: HTMLCanvasElement; tick: number; color: string } | null>(null);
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

  // Read the window; only the newest read may set the state. The slice is shown
  // with what the read gave; the first slice shows the placeholder meanwhile.
  useEffect(() => {
    const seq = ++readSeq.current;
    if (!resolved || status === "failed" || status === "not_available") {
      setState("failed");
      setShown(null);
      return;
    }
    const wanted = sliceRef.current;
    if (!wanted) {
      setShown(null);
      return;
    }
    setShown((current) => current ?? { slice: wanted, peaks: null });
    service
      .getWaveformWindow({ projectId, mediaId, startTime: wanted.startTime, endTime: wanted.endTime })
      .then((bytes) => {
        if (seq !== readSeq.current) return;
        if (bytes.length > 0) {
          setShown({ slice: wanted, peaks: bytes });
          setState(status === "ready" ? "ready" : "partial");
        } else {
          setShown({ slice: wanted, peaks: null });
          setState("loading");
        }
      })
      .catch((error: unknown) => {
        if (seq !== readSeq.current) return;
        if (READ_QUIET_STATUSES.has(status)) {
          setShown({ slice: wanted, peaks: null });
          setState("loading");
          return;
        }
        console.warn("Waveform read failed:", error instanceof Error ? error.message : String(error));
        setState("failed");
        setShown(null);
      });
    // The slice is read from its ref: its times and place are what change it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [resolved, status, projectId, mediaId, slice, service]);

  // Live progress of the item's generation.
  useEffect(() => {
    return service.subscribeWaveformProgress({ mediaId }, (progress) => {
      if (progress.status === "failed") {
        readSeq.current++;
        setState("failed");
        setShown(null);
        return;
      }
      const current = sliceRef.current;
      if (!current) return;
      const seq = ++readSeq.current;
      service
        .getWaveformWindow({ projectId, mediaId, startTime: current.startTime, endTime: current.endTime })
        .then((bytes) => {
          if (seq !== readSeq.current || bytes.length === 0) return;
          setShown({ slice: current, peaks: bytes });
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
    if (!canvas || !shown || state === "failed") return;
    const ratio = window.devicePixelRatio || 1;
    sizeStripCanvas(canvas, shown.slice.width, height, ratio);
    // A canvas in memory: on a software compositor each bar of a GPU canvas is a draw of its own.
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return;
    let color = colorRef.current;
    if (!color || color.canvas !== canvas || color.tick !== themeTick) {
      color = { canvas, tick: themeTick, color: waveformColor(canvas) };
      colorRef.current = color;
    }
    drawWaveformStrip(ctx, shown.peaks, { width: shown.slice.width, height, color: color.color, pixelRatio: ratio });
  }, [shown, state, height, themeTick]);

  return (
    <div
      ref={hostRef}
      data-waveform-state={state}
      style={{ position: "absolute", inset: 0, pointerEvents: "none", overflow: "hidden" }}
    >
      {shown && state !== "failed" ? (
        <canvas
          ref={canvasRef}
          data-testid="element-waveform"
          style={{ position: "absolute", left: shown.slice.offset, bottom: 0, width: shown.slice.width, height }}
        />
      ) : null}
    </div>
  );
}
