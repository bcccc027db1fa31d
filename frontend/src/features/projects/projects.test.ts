import { beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { sourceFileDescriptors } from "@/core/mediaRecord";
import { addCandidateFiles } from "./CreateProjectDialog";
import { formatProjectDate, formatProjectDuration, projectActivity, projectBadge, projectTitle, welcomeFirstName } from "./projectItems";
import { useProjectsViewModeStore } from "./projectsViewMode";

const ids = ["p1", "p2", "p3", "p4", "p5", "p6"];
const store = () => useProjectsViewModeStore.getState();

describe("selectProjectRange", () => {
  beforeEach(() => store().clearSelectedProjects());

  it.each([
    ["nothing selected before: just that project", null, "p3", ["p3"], "p3"],
    ["after the 2nd, Shift on the 5th: 2nd to 5th", "p2", "p5", ["p2", "p3", "p4", "p5"], "p2"],
    ["upwards: 5th to 2nd", "p5", "p2", ["p5", "p2", "p3", "p4"], "p5"],
    ["the last selected id not listed: just that project", "gone", "p4", ["p4"], "p4"],
  ])("%s", (_, last, target, selection, lastAfter) => {
    if (last) store().setProjectSelected({ projectId: last, isSelected: true });
    store().selectProjectRange({ projectId: target, allProjectIds: ids });
    expect(store().selectedProjectIds).toEqual(selection);
    expect(store().lastSelectedProjectId).toBe(lastAfter);
  });

  it("keeps what was selected outside the range; opening a folder clears it", () => {
    store().setProjectSelected({ projectId: "p6", isSelected: true });
    store().setProjectSelected({ projectId: "p1", isSelected: true });
    store().selectProjectRange({ projectId: "p3", allProjectIds: ids });
    expect(store().selectedProjectIds).toEqual(["p6", "p1", "p2", "p3"]);
    store().setCurrentFolderId({ folderId: "f" });
    expect(store()).toMatchObject({ selectedProjectIds: [], lastSelectedProjectId: null, currentFolderId: "f" });
  });
});

describe("project items", () => {
  it.each([
    [0, "00:00"], [59.99, "00:59"], [61.5, "01:01"], [3599.9, "59:59"], [3600, "01:00:00"], [36061, "10:01:01"],
  ])("duration %d s reads %s", (s, text) => expect(formatProjectDuration(s)).toBe(text));

  it("dates and titles", () => {
    expect(formatProjectDate(new Date(2026, 0, 5, 12))).toBe("Jan 5, 2026");
    expect(projectTitle("clip.final.mov")).toBe("clip.final");
    expect(projectTitle(".env")).toBe(".env");
    expect(projectTitle("Talk")).toBe("Talk");
  });

  it.each([
    ["  ada Lovelace ", "x@y", "Ada"],
    [null, "jane.doe@example.com", "Jane"],
    ["", "mary_ann-smith@example.com", "Mary"],
    [undefined, undefined, ""],
  ])("first name of %j / %j is %j", (name, email, first) => expect(welcomeFirstName(name, email)).toBe(first));

  const none = { pendingProjectIds: [], activeJobs: [], trackedJobs: {}, translatingProjectIds: [] };
  const job = (state: string, retryCount = 0) => ({
    ...none,
    activeJobs: [{ jobId: "j", projectId: "p", mediaId: "m", jobIdentityHash: "", mediaFingerprint: "", subtitleOptionsHash: "", startedAt: "" }],
    trackedJobs: { j: { jobId: "j", projectId: "p", mediaId: "m", state, retryCount, maxRetryCount: 3, realtimeConnected: false } },
  });
  const partial = { targetLanguage: "fr", totalGroups: 10, failedGroupIndices: [1, 4, 7], kind: "partial" as const, lastAttemptAt: "" };

  it.each([
    ["queued first", "queued", job("running"), partial, "grid", "Queued", true],
    ["uploading", "uploading", none, null, "grid", "Uploading", true],
    ["upload failed", "failed", none, null, "grid", "Upload failed", false],
    ["pending job", null, { ...none, pendingProjectIds: ["p"] }, null, "grid", "Transcribing", true],
    ["running job", null, job("processing"), null, "grid", "Transcribing", true],
    ["terminal failure (grid)", null, job("failed_terminal"), null, "grid", "Transcription failed", false],
    ["retries used up (list)", null, job("failed_retryable", 3), null, "list", "Failed", false],
    ["retries left", null, job("failed_retryable", 1), null, "grid", "Transcribing", true],
    ["translating", null, { ...none, translatingProjectIds: ["p"] }, partial, "grid", "Translating", true],
    ["partial translation", null, none, partial, "grid", "Partial — 7/10", false],
    ["total translation failure", null, none, { ...partial, kind: "total" as const }, "list", "Translation failed", false],
  ] as const)("%s", (_, creationStatus, jobs, failed, view, label, busy) => {
    const badge = projectBadge({ creationStatus, activity: projectActivity("p", jobs), failedTranslation: failed, view });
    expect(badge).toMatchObject({ label, busy });
  });

  it("no status, no job, no failure: no badge", () =>
    expect(projectBadge({ creationStatus: null, activity: projectActivity("p", none), failedTranslation: undefined, view: "grid" })).toBeNull());
});

describe("adding files to the create dialog", () => {
  const media = (path: string) => {
    const name = path.slice(path.lastIndexOf("/") + 1);
    const f = new File([], name, { type: name.endsWith(".txt") ? "" : "video/mp4" });
    sourceFileDescriptors.set(f, { path, size: 1, lastModified: 1 });
    return f;
  };
  const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => media(`/m/${from + i}.mp4`));

  it.each([
    ["5 more while 8 are chosen: the first 2", 8, many(5, 100), 10, "Only 10 files are allowed"],
    ["any file while 10 are chosen: nothing", 10, many(1, 100), 10, "You can upload up to 10 files"],
    ["a text file with an MP4: the MP4", 0, [media("/m/notes.txt"), media("/m/a.mp4")], 1, "Only video and audio files are supported"],
    ["the same path again: nothing new", 2, [media("/m/0.mp4")], 2, null],
  ])("%s", (_, chosen, candidates, total, message) => {
    const error = vi.spyOn(toast, "error");
    const selected = many(chosen);
    const next = addCandidateFiles(selected, candidates);
    expect(next).toHaveLength(total);
    expect(next.slice(0, chosen)).toEqual(selected);
    if (message) expect(error).toHaveBeenCalledWith(message);
    else expect(error).not.toHaveBeenCalled();
  });
});
