// Time functions shared by the timeline, the preview and the bookmarks: frame
// snapping and the time-code texts.

export type TimeCodeFormat = "MM:SS" | "HH:MM:SS" | "HH:MM:SS:CS" | "HH:MM:SS:FF";

/**
 * Times are floored from the time plus this much, so that a time snapped to a
 * frame (1 + 2/24 s is 1.08333…) shows its own frame instead of the one before
 * when floating-point noise puts it a hair under the frame's start.
 */
export const FLOOR_EPSILON = 1e-6;

export function roundTimeToFrame({ time, fps }: { time: number; fps: number }): number {
  return Math.round(time * fps) / fps;
}

export function snapTimeToFrame({ time, fps }: { time: number; fps: number }): number {
  if (!(fps > 0)) return time;
  return roundTimeToFrame({ time, fps });
}

export function clampSnapTime({ rawTime, duration, fps }: { rawTime: number; duration: number; fps: number }): number {
  const snapped = snapTimeToFrame({ time: rawTime, fps });
  return Math.max(0, Math.min(duration, snapped));
}

export function isBookmarkedAt({ bookmarks, frameTime }: { bookmarks: readonly number[]; frameTime: number }): boolean {
  return bookmarks.some((b) => Math.abs(b - frameTime) < 0.001);
}

/** The frame index that a time shows at `fps`, floored (see `FLOOR_EPSILON`). */
export function floorFrameTime(time: number, fps: number): number {
  return Math.floor((time + FLOOR_EPSILON) * fps) / fps;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function formatTimeCode({
  timeInSeconds,
  format = "HH:MM:SS:CS",
  fps,
}: {
  timeInSeconds: number;
  format?: TimeCodeFormat;
  fps?: number;
}): string {
  if (format === "HH:MM:SS:FF" && !fps) throw new Error("FPS is required for HH:MM:SS:FF format");
  const t = (Number.isFinite(timeInSeconds) && timeInSeconds > 0 ? timeInSeconds : 0) + FLOOR_EPSILON;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = Math.floor(t % 60);
  const fraction = t - Math.floor(t);
  const cs = Math.floor(fraction * 100);
  const ff = fps ? Math.floor(fraction * fps) : 0;
  switch (format) {
    case "MM:SS":
      return `${pad(m)}:${pad(s)}`;
    case "HH:MM:SS":
      return `${pad(h)}:${pad(m)}:${pad(s)}`;
    case "HH:MM:SS:FF":
      return `${pad(h)}:${pad(m)}:${pad(s)}:${pad(ff)}`;
    case "HH:MM:SS:CS":
    default:
      return `${pad(h)}:${pad(m)}:${pad(s)}:${pad(cs)}`;
  }
}

export function parseTimeCode({
  timeCode,
  format = "HH:MM:SS:CS",
  fps,
}: {
  timeCode: unknown;
  format?: TimeCodeFormat;
  fps?: number;
}): number | null {
  try {
    if (typeof timeCode !== "string" || timeCode === "") return null;
    const parts = timeCode.trim().split(":");
    const expected = format === "MM:SS" ? 2 : format === "HH:MM:SS" ? 3 : 4;
    if (parts.length !== expected) return null;
    const values = parts.map((p) => Number.parseInt(p, 10));
    if (values.some((v) => Number.isNaN(v) || v < 0)) return null;
    let h = 0;
    let m: number;
    let s: number;
    let last = 0;
    if (format === "MM:SS") [m, s] = values as [number, number];
    else if (format === "HH:MM:SS") [h, m, s] = values as [number, number, number];
    else [h, m, s, last] = values as [number, number, number, number];
    if (m >= 60 || s >= 60) return null;
    let seconds = h * 3600 + m * 60 + s;
    if (format === "HH:MM:SS:CS") {
      if (last >= 100) return null;
      seconds += last / 100;
    } else if (format === "HH:MM:SS:FF") {
      if (!fps || !(fps > 0)) return null;
      if (last >= fps) return null;
      seconds += last / fps;
    }
    return seconds;
  } catch {
    return null;
  }
}
