// What the projects page shows of a project: its title, dates, duration and badge.
import type { FailedTranslation, SubtitleJobStore } from "@/core/subtitleJobStore";
import type { ProjectCreationStatus } from "@/services/projectCreation";

/** A project's name cut before its last dot, or the whole name when that leaves nothing. */
export function projectTitle(name: string): string {
  const dot = name.lastIndexOf(".");
  const cut = dot === -1 ? name : name.slice(0, dot);
  return cut || name;
}

const DATE_FORMAT = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric" });

/** "Jan 5, 2026". */
export function formatProjectDate(date: Date): string {
  return DATE_FORMAT.format(date);
}

const two = (n: number) => String(n).padStart(2, "0");

/** "MM:SS", or "HH:MM:SS" from an hour on; whole seconds, floored. */
export function formatProjectDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export type ProjectActivity = "transcribing" | "failed" | "translating" | null;

export function projectActivity(
  projectId: string,
  jobs: {
    readonly pendingProjectIds: readonly string[];
    readonly activeJobs: readonly SubtitleJobStore["activeJobs"][number][];
    readonly trackedJobs: Readonly<SubtitleJobStore["trackedJobs"]>;
    readonly translatingProjectIds: readonly string[];
  },
): ProjectActivity {
  if (jobs.pendingProjectIds.includes(projectId)) return "transcribing";
  const active = jobs.activeJobs.filter((j) => j.projectId === projectId);
  if (active.length > 0) {
    const failed = active.some((j) => {
      const t = jobs.trackedJobs[j.jobId];
      return !!t && (t.state === "failed_terminal" || (t.state === "failed_retryable" && t.retryCount >= t.maxRetryCount));
    });
    return failed ? "failed" : "transcribing";
  }
  if (jobs.translatingProjectIds.includes(projectId)) return "translating";
  return null;
}

export interface ProjectBadge {
  label: string;
  /** The item is not a link and is dimmed. */
  busy: boolean;
  tone: "info" | "error" | "warning";
}

export function projectBadge({
  creationStatus,
  activity,
  failedTranslation,
  view,
}: {
  creationStatus: ProjectCreationStatus | null;
  activity: ProjectActivity;
  failedTranslation: FailedTranslation | null | undefined;
  view: "grid" | "list";
}): ProjectBadge | null {
  if (creationStatus === "queued") return { label: "Queued", busy: true, tone: "info" };
  if (creationStatus === "uploading") return { label: "Uploading", busy: true, tone: "info" };
  if (creationStatus === "failed") return { label: "Upload failed", busy: false, tone: "error" };
  if (activity === "transcribing") return { label: "Transcribing", busy: true, tone: "info" };
  if (activity === "translating") return { label: "Translating", busy: true, tone: "info" };
  if (activity === "failed") return { label: view === "grid" ? "Transcription failed" : "Failed", busy: false, tone: "error" };
  if (failedTranslation) {
    if (failedTranslation.kind === "partial") {
      const done = failedTranslation.totalGroups - failedTranslation.failedGroupIndices.length;
      return { label: `Partial — ${done}/${failedTranslation.totalGroups}`, busy: false, tone: "warning" };
    }
    return { label: "Translation failed", busy: false, tone: "error" };
  }
  return null;
}

/**
 * The first name of the welcome line: the first word of the profile's name, else of
 * the e-mail address before the at sign, its first character upper-cased.
 */
export function welcomeFirstName(displayName: string | null | undefined, email: string | null | undefined): string {
  const source = displayName?.trim() || (email ?? "").split("@")[0] || "";
  const word = source.split(/[\s._-]+/).find((w) => w.length > 0) ?? "";
  return word ? word[0]!.toUpperCase() + word.slice(1) : "";
}
