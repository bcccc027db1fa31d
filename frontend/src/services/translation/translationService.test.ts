import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EditorCore } from "@/core/EditorCore";
import type { Project, TextElement, TextTrack, TrackRecord } from "@/core/projectRecord";
import { openEditor, stopEditors } from "@/test/testEditor";
import { useSubtitleJobStore, type SubtitleTrackMapping } from "@/core/subtitleJobStore";
import type { FakeNative } from "@/test/fakeNative";
import { createProjectLock } from "@/services/projectLock";
import { TranslationService, type TranslationDeps } from "./translationService";
import { fakeTranslator, groupCues, installFakeEngine } from "@/test/translationTestKit";
import type { TranslateCall } from "./translationEngine";
import { buildCueEntries } from "@/core/cueEntries";

const jobs = () => useSubtitleJobStore.getState();
const KEY = (projectId: string) => `${projectId}:media-1`;

let editor: EditorCore;
let fake: FakeNative;
let projectId: string;

beforeEach(async () => {
  ({ editor, fake } = await openEditor());
  installFakeEngine(fake);
  projectId = editor.project.getActive().metadata.id;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  stopEditors();
  useSubtitleJobStore.setState({
    subtitleTrackMap: {},
    pendingTranslations: {},
    failedTranslations: {},
    translatingProjectIds: [],
    inflightAutoTranslateGroups: [],
  });
});

function service(translate: TranslateCall, deps: Partial<TranslationDeps> = {}) {
  return new TranslationService({
    editor: () => editor,
    translate,
    withProjectLock: createProjectLock(),
    initialize: () => undefined,
    loadStoredProject: async () => null,
    saveProjectStamped: async ({ project }) => project,
    ...deps,
  });
}

function mappingFor(pid: string, trackId: string): SubtitleTrackMapping {
  return { trackId, jobId: "job-1", mediaId: "media-1", projectId: pid, mediaFingerprint: "fp", sourceLanguage: "en" };
}

/** Groups g0..g{n-1}, two cues each, and their mapping. */
function sourceTrack(n: number, id = "src"): TextTrack {
  const elements: TextElement[] = [];
  for (let i = 0; i < n; i++) elements.push(...groupCues(`g${i}`, i * 2, [`s${i}a`, `s${i}b`]));
  return { id, name: "Subtitles", type: "text", hidden: false, elements };
}

function openWithSource(n: number): void {
  editor.timeline.updateTracks([...editor.timeline.getTracks(), sourceTrack(n)]);
  jobs().setSubtitleTrackMapping(KEY(projectId), mappingFor(projectId, "src"));
}

const mapping = () => jobs().getSubtitleTrackMapping(KEY(projectId))!;
const cuesOf = (trackId: string | undefined) =>
  (editor.timeline.getTracks().find((t) => t.id === trackId) as TextTrack | undefined)?.elements ?? [];
const texts = (trackId: string | undefined) => cuesOf(trackId).map((c) => c.content);

describe("translating the open project", () => {
  it('places a "Translation" track after the source, paired cue by cue, and records it in the mapping', async () => {
    openWithSource(2);
    const t = fakeTranslator();
    const progress: [number, number][] = [];
    const count = await service(t.translate).translateSubtitles(projectId, "fr", {
      onBatchProgress: (c, total) => progress.push([c, total]),
    });
    expect(count).toBe(1);
    const names = editor.timeline.getTracks().map((x) => x.name);
    expect(names.slice(names.indexOf("Subtitles"), names.indexOf("Subtitles") + 2)).toEqual(["Subtitles", "Translation"]);
    const m = mapping();
    expect(m).toMatchObject({ translationLanguage: "fr", sourceLanguage: "en" });
    expect(texts(m.translationTrackId)).toEqual(["[fr]", "s0a s0b", "[fr]", "s1a s1b"]);
    expect(cuesOf(m.translationTrackId).map((c) => [c.startTime, c.duration])).toEqual(
      cuesOf("src").map((c) => [c.startTime, c.duration]),
    );
    expect(cuesOf(m.translationTrackId).every((c) => c.transform.position.y === 454)).toBe(true);
    expect(m.translationCache?.map((e) => e.targetLanguage)).toEqual(["fr"]);
    expect(progress).toEqual([[0, 2], [2, 2]]);
    expect(t.requests[0]!.request).toEqual({
      groups: [
        { text: "s0a s0b", groupIndex: 0 },
        { text: "s1a s1b", groupIndex: 1 },
      ],
      targetLanguage: "fr",
      sourceLanguage: "en",
    });
  });

  it("sends 25 groups as 10, 10 and 5, retries a failing group alone after 1, 3 and 9 s, then reports it", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    openWithSource(25);
    const t = fakeTranslator({ delayMs: 50, fails: (i) => i === 13 });
    const t0 = Date.now();
    const run = service(t.translate).translateSubtitles(projectId, "de");
    const settled = run.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(20_000);
    const error = (await settled) as Error;
    expect(error.name).toBe("PartialTranslationError");
    expect(error.message).toBe("Translation partially completed: 24 of 25 groups succeeded. 1 groups failed.");
    expect((error as unknown as { failedGroupIndices: number[] }).failedGroupIndices).toEqual([13]);

    const [a, b, c, ...retries] = t.requests;
    expect([a, b, c].map((r) => r!.request.groups.length)).toEqual([10, 10, 5]);
    expect([a, b, c].every((r) => r!.at === t0 && !("retryReason" in r!.request))).toBe(true);
    expect(t.maxInFlight).toBe(3);
    expect(retries.map((r) => r.request.groups)).toEqual([1, 2, 3].map(() => [{ text: "s13a s13b", groupIndex: 13 }]));
    expect(retries.every((r) => r.request.retryReason === "BUSY")).toBe(true);
    const gaps = [retries[0]!.at - (t0 + 50), retries[1]!.at - (retries[0]!.at + 50), retries[2]!.at - (retries[1]!.at + 50)];
    [1000, 3000, 9000].forEach((d, i) => {
      expect(gaps[i]).toBeGreaterThanOrEqual(d);
      expect(gaps[i]).toBeLessThanOrEqual(d + 249);
    });
    // The others were applied: every group but 13 has a translation cue.
    const translated = new Set(cuesOf(mapping().translationTrackId).map((x) => x.clauseGroupId));
    expect(translated.size).toBe(24);
    expect(translated.has("g13")).toBe(false);
  });

  it("retries failed groups three at a time, without a reason when the service gave none, and keeps the recovered", async () => {
    vi.useFakeTimers();
    openWithSource(6);
    let firstCall = true;
    const t = fakeTranslator({
      delayMs: 100,
      reject: () => {
        const reject = firstCall;
        firstCall = false;
        return reject;
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const t0 = Date.now();
    const run = service(t.translate, { random: () => 0 }).translateSubtitles(projectId, "fr");
    await vi.advanceTimersByTimeAsync(2000);
    expect(await run).toBe(1);
    const singles = t.requests.slice(1);
    expect(singles).toHaveLength(6);
    expect(Math.max(...singles.map((s) => s.inFlight))).toBe(3);
    expect(singles.every((s) => !("retryReason" in s.request))).toBe(true);
    expect(singles.slice(0, 3).map((x) => x.at - t0)).toEqual([1100, 1100, 1100]);
    expect(console.warn).toHaveBeenCalledWith("[subtitle]", "translation batch attempt failed:", expect.any(Error));
    expect(new Set(cuesOf(mapping().translationTrackId).map((x) => x.clauseGroupId)).size).toBe(6);
  });

  it("A -> B -> A makes no third request and brings back A as last shown, edits included", async () => {
    openWithSource(2);
    const t = fakeTranslator();
    const s = service(t.translate);
    await s.translateSubtitles(projectId, "fr");
    const trackId = mapping().translationTrackId!;
    // The user corrects a cue of the French translation.
    const edited = cuesOf(trackId).map((c, i) => (i === 1 ? { ...c, content: "corrigé" } : c));
    editor.timeline.replaceTextTrackElements({ trackId, elements: edited });
    await s.translateSubtitles(projectId, "de");
    expect(texts(trackId)).toEqual(["[de]", "s0a s0b", "[de]", "s1a s1b"]);
    expect(t.requests).toHaveLength(2);
    const count = await s.translateSubtitles(projectId, "fr");
    expect(count).toBe(1);
    expect(t.requests).toHaveLength(2);
    expect(texts(trackId)).toEqual(["[fr]", "corrigé", "[fr]", "s1a s1b"]);
    expect(mapping().translationLanguage).toBe("fr");
    expect(mapping().translationCache!.map((e) => e.targetLanguage)).toEqual(["de", "fr"]);
    // Asking for the language already shown asks nothing.
    await s.translateSubtitles(projectId, "fr");
    expect(t.requests).toHaveLength(2);
  });

  it("a cached language leaves the source cues as they are and translates again the groups changed since", async () => {
    openWithSource(3);
    const t = fakeTranslator();
    const s = service(t.translate);
    await s.translateSubtitles(projectId, "fr");
    await s.translateSubtitles(projectId, "de");
    expect(t.requests).toHaveLength(2);
    // Since French was cached: g0 split in two (its text unchanged), g1 reworded, g2 as it was.
    const [a, b, ...rest] = cuesOf("src");
    const halves = [
      { ...a!, content: "s0a", duration: 0.5 },
      { ...a!, id: "g0-0b", content: "", startTime: 0.5, duration: 0.5 },
    ];
    const reworded = rest.map((c) => (c.clauseGroupId === "g1" ? { ...c, content: `${c.content} again` } : c));
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: [...halves, b!, ...reworded] });
    const before = cuesOf("src").map((c) => [c.id, c.content, c.startTime, c.duration]);
    await s.translateSubtitles(projectId, "fr");
    expect(cuesOf("src").map((c) => [c.id, c.content, c.startTime, c.duration])).toEqual(before);
    // g1 changed its text and is asked again; g0 has the text it had (its translation is
    // fitted again without a request); g2 comes back from the cache.
    expect(t.requests).toHaveLength(3);
    expect(t.requests[2]!.request.groups.map((g) => g.text)).toEqual(["s1a again s1b again"]);
    const pairs = buildCueEntries(editor.timeline.getTracks(), new Map([["src", mapping().translationTrackId!]]));
    expect(pairs.map((e) => [e.element.content, e.translationElement?.content ?? null])).toEqual([
      ["s0a", "[fr]"],
      ["", null],
      ["s0b", "s0a s0b"],
      ["s1a again", "[fr] s1a"],
      ["s1b again", "again s1b again"],
      ["s2a", "[fr]"],
      ["s2b", "s2a s2b"],
    ]);
  });

  it("with forceRetry translates again but still reuses groups whose source is unchanged", async () => {
    openWithSource(3);
    const t = fakeTranslator();
    const s = service(t.translate);
    await s.translateSubtitles(projectId, "fr");
    await s.translateSubtitles(projectId, "fr", { forceRetry: true });
    expect(t.requests).toHaveLength(1);
    const src = cuesOf("src").map((c) => (c.id === "g1-0" ? { ...c, content: "changed" } : c));
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: src });
    await s.translateSubtitles(projectId, "fr", { forceRetry: true });
    expect(t.requests).toHaveLength(2);
    expect(t.requests[1]!.request.groups).toEqual([{ text: "changed s1b", groupIndex: 1 }]);
    expect(texts(mapping().translationTrackId)).toContain("changed s1b");
  });

  it("puts the tracks back when the mapping cannot be stored", async () => {
    openWithSource(1);
    const before = editor.timeline.getTracks();
    const original = jobs().setSubtitleTrackMapping;
    useSubtitleJobStore.setState({
      setSubtitleTrackMapping: () => {
        throw new Error("store refused");
      },
    });
    try {
      await expect(service(fakeTranslator().translate).translateSubtitles(projectId, "fr")).rejects.toThrow("store refused");
    } finally {
      useSubtitleJobStore.setState({ setSubtitleTrackMapping: original });
    }
    expect(editor.timeline.getTracks().map((x) => x.id)).toEqual(before.map((x) => x.id));
    expect(cuesOf("src")).toEqual(before.find((x) => x.id === "src")!.elements);
  });
});

describe("undo and redo around a translation", () => {
  it("never put back one track without the other: every translation keeps its source cue", async () => {
    // Three cues in one group; the translation comes back as five segments, so the
    // source is split into five cues to pair with them.
    const elements = groupCues("g0", 0, ["one two", "three four", "five six"]);
    editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "src", name: "Subtitles", type: "text", hidden: false, elements }]);
    jobs().setSubtitleTrackMapping(KEY(projectId), mappingFor(projectId, "src"));
    // Edits recorded before the translation.
    editor.timeline.updateElements({ updates: [{ trackId: "src", elementId: "g0-0", updates: { content: "one two!" } }], pushHistory: true });
    editor.timeline.updateElements({ updates: [{ trackId: "src", elementId: "g0-1", updates: { startTime: 1.1 } }], pushHistory: true });
    const t = fakeTranslator({ text: () => "un|deux|trois|quatre|cinq" });
    await service(t.translate).translateSubtitles(projectId, "fr");
    const translationTrackId = mapping().translationTrackId!;
    const shown = texts(translationTrackId);
    expect(shown).toEqual(["un", "deux", "trois", "quatre", "cinq"]);
    const state = () => JSON.stringify(editor.timeline.getTracks());
    for (const step of ["undo", "undo", "redo", "redo", "undo", "redo"] as const) {
      const before = state();
      editor.command[step]();
      const map = new Map([["src", translationTrackId]]);
      const entries = buildCueEntries(editor.timeline.getTracks(), map);
      const paired = entries.flatMap((e) => (e.translationElement ? [e.translationElement.content] : []));
      // Nothing of the translation is lost or shown twice, and it all still pairs.
      expect(texts(translationTrackId), step).toEqual(shown);
      expect(paired, step).toEqual(shown);
      // An undo is taken back exactly by a redo.
      if (step === "undo" && editor.command.canRedo()) {
        editor.command.redo();
        expect(state(), "undo then redo").toBe(before);
        editor.command.undo();
      }
    }
  });
});

describe("pending translations", () => {
  function storedProject(): Project {
    const open = editor.project.getActive();
    return {
      ...open,
      metadata: { ...open.metadata, id: "stored-1" },
      tracks: [...open.tracks, sourceTrack(3)] as TrackRecord[],
    };
  }

  it("translates a closed project's record and records a partial failure", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const saved: Project[] = [];
    const s = service(fakeTranslator({ fails: (i) => i === 1 }).translate, {
      loadStoredProject: async ({ id }) => (id === "stored-1" ? storedProject() : null),
      saveProjectStamped: async ({ project }) => (saved.push(project), project),
    });
    jobs().setSubtitleTrackMapping(KEY("stored-1"), mappingFor("stored-1", "src"));
    jobs().setPendingTranslation("stored-1", "es");
    const run = s.runPendingTranslation("stored-1");
    expect(jobs().translatingProjectIds).toEqual(["stored-1"]);
    await vi.advanceTimersByTimeAsync(15_000);
    await run;
    expect(saved).toHaveLength(1);
    const m = jobs().getSubtitleTrackMapping(KEY("stored-1"))!;
    const translation = saved[0]!.tracks.find((x) => x.id === m.translationTrackId) as TextTrack;
    expect(new Set(translation.elements.map((c) => c.clauseGroupId))).toEqual(new Set(["g0", "g2"]));
    expect(jobs().failedTranslations["stored-1"]).toMatchObject({
      targetLanguage: "es",
      totalGroups: 3,
      failedGroupIndices: [1],
      kind: "partial",
    });
    expect(jobs().pendingTranslations).toEqual({});
    expect(jobs().translatingProjectIds).toEqual([]);
    expect(console.error).toHaveBeenCalledWith(
      "[subtitle]",
      "Auto-translate failed for project stored-1:",
      expect.objectContaining({ name: "PartialTranslationError" }),
    );
  });

  it("runs one pending translation at a time, records other failures as total, and a retry clears them", async () => {
    let calls = 0;
    let active = 0;
    let peak = 0;
    const s = service(fakeTranslator().translate, {
      loadStoredProject: async () => {
        calls++;
        active++;
        peak = Math.max(peak, active);
        await new Promise((r) => setTimeout(r, 5));
        active--;
        if (calls <= 2) throw new Error("disk gone");
        return storedProject();
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    jobs().setSubtitleTrackMapping(KEY("stored-1"), mappingFor("stored-1", "src"));
    for (const id of ["p1", "p2"]) jobs().setPendingTranslation(id, "it");
    await Promise.all([s.runPendingTranslation("p1"), s.runPendingTranslation("p2"), s.runPendingTranslation("none")]);
    expect(peak).toBe(1);
    expect(jobs().failedTranslations.p1).toMatchObject({ kind: "total", totalGroups: 0, failedGroupIndices: [] });
    useSubtitleJobStore.setState({ failedTranslations: { "stored-1": { ...jobs().failedTranslations.p1!, targetLanguage: "it" } } });
    await s.retryFailedTranslation("stored-1");
    expect(jobs().failedTranslations["stored-1"]).toBeUndefined();
    expect(jobs().getSubtitleTrackMapping(KEY("stored-1"))!.translationLanguage).toBe("it");
  });

  it("translates the open project when it is the pending one", async () => {
    openWithSource(1);
    jobs().setPendingTranslation(projectId, "fr");
    await service(fakeTranslator().translate).runPendingTranslation(projectId);
    expect(texts(mapping().translationTrackId)).toEqual(["[fr]", "s0a s0b"]);
    expect(jobs().failedTranslations[projectId]).toBeUndefined();
  });
});

describe("re-translating an edited clause group", () => {
  async function translated(t: ReturnType<typeof fakeTranslator>) {
    openWithSource(3);
    const s = service(t.translate);
    await s.translateSubtitles(projectId, "fr");
    return s;
  }

  function editGroup(id: string, text: string) {
    const src = cuesOf("src").map((c) => (c.clauseGroupId === id ? { ...c, content: c.id.endsWith("-0") ? text : "" } : c));
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: src });
  }

  it("two edits within 600 ms give one request with the neighbours as reference groups 1 and 2", async () => {
    const t = fakeTranslator({ delayMs: 5 });
    const s = await translated(t);
    vi.useFakeTimers();
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    editGroup("g1", "first");
    s.scheduleGroupRetranslation({ projectId, trackId: "src", clauseGroupId: "g1" });
    await vi.advanceTimersByTimeAsync(400);
    editGroup("g1", "second");
    s.scheduleGroupRetranslation({ projectId, trackId: "src", clauseGroupId: "g1" });
    await vi.advanceTimersByTimeAsync(599);
    expect(t.requests).toHaveLength(1);
    expect(jobs().inflightAutoTranslateGroups).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(jobs().inflightAutoTranslateGroups).toEqual(["src:g1"]);
    await vi.advanceTimersByTimeAsync(10);
    expect(t.requests).toHaveLength(2);
    expect(t.requests[1]!.request).toEqual({
      groups: [{ text: "second", groupIndex: 0 }],
      targetLanguage: "fr",
      sourceLanguage: "en",
      referenceGroups: [
        { groupIndex: 1, sourceText: "s0a s0b", translationText: "[fr] s0a s0b" },
        { groupIndex: 2, sourceText: "s2a s2b", translationText: "[fr] s2a s2b" },
      ],
    });
    const trackId = mapping().translationTrackId!;
    // The group's cue left without text takes no part of the translation.
    expect(cuesOf(trackId).filter((c) => c.clauseGroupId === "g1").map((c) => [c.content, c.sourceCueId])).toEqual([["[fr] second", "g1-0"]]);
    expect(jobs().inflightAutoTranslateGroups).toEqual([]);
    expect(mapping().translationCache![0]!.groups[1]!.translationCues.map((c) => c.text)).toEqual(["[fr] second"]);
    // One undoable step puts both tracks back.
    editor.command.undo();
    expect(texts(trackId).slice(2, 4)).toEqual(["[fr]", "s1a s1b"]);
    expect(cuesOf("src").find((c) => c.id === "g1-0")!.content).toBe("second");
  });

  it("an edit while a re-translation runs aborts it before it changes the tracks", async () => {
    let n = 0;
    const t = fakeTranslator({ delayMs: 300, text: (text) => `v${++n} ${text}` });
    const s = await translated(fakeTranslator());
    s.configure({ translate: t.translate });
    vi.useFakeTimers();
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    editGroup("g0", "one");
    s.scheduleGroupRetranslation({ projectId, trackId: "src", clauseGroupId: "g0" });
    await vi.advanceTimersByTimeAsync(700);
    expect(t.requests).toHaveLength(1);
    editGroup("g0", "two");
    s.scheduleGroupRetranslation({ projectId, trackId: "src", clauseGroupId: "g0" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.requests).toHaveLength(2);
    const g0 = cuesOf(mapping().translationTrackId).filter((c) => c.clauseGroupId === "g0");
    expect(g0.map((c) => c.content)).toEqual(["v2 two"]);
    expect(info).toHaveBeenCalledWith("[auto-translate]", "aborted", expect.anything());
  });

  it.each<[string, () => void, string]>([
    ["no mapping", () => jobs().removeSubtitleTrackMapping(KEY(projectId)), "no_mapping"],
    [
      "no translation language",
      () => jobs().setSubtitleTrackMapping(KEY(projectId), { ...mapping(), translationLanguage: undefined }),
      "no_translation_language",
    ],
    ["a missing clause group", () => editor.timeline.replaceTextTrackElements({ trackId: "src", elements: cuesOf("src").filter((c) => c.clauseGroupId !== "g1") }), "clause_group_missing"],
    ["an empty text", () => editGroup("g1", "  "), "empty_target_text"],
  ])("skips with %s", async (_n, change, reason) => {
    const s = await translated(fakeTranslator());
    change();
    expect(await s.retranslateClauseGroup({ projectId, trackId: "src", clauseGroupId: "g1" })).toEqual({ status: "skipped", reason });
  });

  it("fails without changing anything when the service gives nothing usable", async () => {
    const s = await translated(fakeTranslator());
    const before = editor.timeline.getTracks();
    s.configure({ translate: fakeTranslator({ fails: () => true }).translate });
    expect(await s.retranslateClauseGroup({ projectId, trackId: "src", clauseGroupId: "g1" })).toEqual({
      status: "failed",
      reason: "missing_target_translation",
    });
    s.configure({ translate: fakeTranslator({ reject: () => true }).translate });
    expect(await s.retranslateClauseGroup({ projectId, trackId: "src", clauseGroupId: "g1" })).toEqual({
      status: "failed",
      reason: "Backend request failed",
    });
    expect(await s.retranslateClauseGroup({ projectId: "other", trackId: "src", clauseGroupId: "g1" })).toEqual({
      status: "skipped",
      reason: "project_switched",
    });
    expect(editor.timeline.getTracks()).toBe(before);
  });
});
