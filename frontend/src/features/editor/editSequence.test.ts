// Seeded random sequences of edits over the editor core, the cue list's operations and
// the real subtitle engine (a tessaline-invoke session answers every segmentation and
// cue-editing command), with the invariants checked after every step. A failure
// names its seed and step; TESSALINE_EDIT_SEED=<seed> replays one sequence.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { WebVTTParser } from "webvtt-parser";
import { hasOverlap, trimBoundsOnTrack, type TextElement, type TextTrack, type TrackRecord } from "@/core/projectRecord";
import { openEditor, stopEditors } from "@/test/testEditor";
import { buildSegmentationConfig } from "@/core/segmentationSettings";
import { subtitleTrackMappingKey, useSubtitleJobStore } from "@/core/subtitleJobStore";
import { getDefaultSubtitlePreset } from "@/core/subtitleStyle";
import {
  buildSubtitleBlocksFromTimedTokens,
  getSubtitleCueCapabilities,
  toTextElementInput,
  type TimedTokenInput,
} from "@/core/subtitleEngine";
import { createProjectLock } from "@/services/projectLock";
import { ReSegmentationService } from "@/services/resegmentation";
import { buildSubtitleCues } from "@/services/transcription/subtitleApply";
import { buildSrtText, buildVttText, exportCueText } from "@/services/subtitleExport";
import { TranslationService } from "@/services/translation/translationService";
import { fakeTranslator } from "@/test/translationTestKit";
import type { FakeNative } from "@/test/fakeNative";
import type { EditorCore } from "@/core/EditorCore";
import { addCueBelow, deleteCue, mergeCueDown, splitCue, type CueContext } from "./captions/cueOperations";
import { buildCueEntries, type CueEntry } from "@/core/cueEntries";
import { displayCueText } from "@/core/subtitleStyle";
import { languagesInUse } from "@/services/translation/translationEngine";
import { resolveTrimResize } from "./timeline/geometry";
import { visibleSubtitleTrackIds } from "./preview/SubtitleOverlay";

const INVOKE = process.env.TESSALINE_INVOKE_PATH ?? resolve(__dirname, "../../../../build/release/tools/tessaline-invoke");
const SEEDS = process.env.TESSALINE_EDIT_SEED ? [Number(process.env.TESSALINE_EDIT_SEED)] : [1, 2, 3];
const STEPS = Number(process.env.TESSALINE_EDIT_STEPS ?? 120);
const FPS = 25;
const ENGINE_COMMANDS = [
  "join_cue_texts",
  "segment_translation_text",
  "align_text_to_count",
  "build_subtitle_blocks_from_timed_tokens",
  "get_subtitle_cue_capabilities",
  "split_subtitle_cue_at_caret",
  "merge_subtitle_cue_down",
  "move_partial_cue_to_neighbor",
  "add_subtitle_cue_below",
  "delete_subtitle_cue",
];

/** One tessaline-invoke process; calls are answered one after another, in order. */
class InvokeSession {
  private readonly proc: ChildProcessWithoutNullStreams;
  private readonly waiting: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  constructor(binary: string, home: string) {
    this.proc = spawn(binary, [], { env: { ...process.env, HOME: home, XDG_DATA_HOME: home, XDG_CACHE_HOME: home } });
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      const answer = JSON.parse(line) as { ok?: unknown; err?: unknown; event?: string };
      if (answer.event !== undefined) return;
      const w = this.waiting.shift();
      if (!w) return;
      if ("err" in answer) w.reject(answer.err);
      else w.resolve(answer.ok);
    });
  }
  call(cmd: string, args: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.proc.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
    });
  }
  close(): void {
    this.proc.stdin.end();
    this.proc.kill();
  }
}

/** mulberry32: a small seeded generator. */
function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n: number) => Math.floor(next() * n),
    pick: <T,>(list: readonly T[]): T | undefined => (list.length ? list[Math.floor(next() * list.length)] : undefined),
  };
}

const WORDS = ["the", "harbour", "tour", "starts", "at", "nine", "boats", "leave", "from", "pier", "seven", "tickets", "are", "not", "recognised", "here", "please", "ask", "inside", "today"];

/** About a minute of speech: words 0.35 s long with short gaps, a pause after each sentence. */
function speech(rng: ReturnType<typeof random>): TimedTokenInput[] {
  const tokens: TimedTokenInput[] = [];
  let t = 0.5;
  for (let s = 0; s < 12; s++) {
    const n = 4 + rng.int(8);
    for (let w = 0; w < n; w++) {
      const word = rng.pick(WORDS)! + (w === n - 1 ? (rng.next() < 0.2 ? "?" : ".") : rng.next() < 0.1 ? "," : "");
      tokens.push({ token: word, type: "word", start: t, end: t + 0.35, confidence: 1, rawType: "word" });
      t += 0.42;
    }
    t += 0.8 + rng.next();
  }
  return tokens;
}

const OPTIONS = { stripTrailingClausePunctuation: false };

describe.skipIf(!existsSync(INVOKE))("random edit sequences over the real subtitle engine", () => {
  let session: InvokeSession;
  let home: string;
  beforeAll(() => {
    home = mkdtempSync(join(tmpdir(), "tessaline-edits-"));
    session = new InvokeSession(INVOKE, home);
  });
  afterAll(() => {
    session?.close();
    stopEditors();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it.each(SEEDS)("seed %i keeps every invariant", async (seed) => {
    const rng = random(seed);
    // Ids decide the order of cues that start together: made in sequence, a seed replays exactly.
    let made = 0;
    vi.spyOn(globalThis.crypto, "randomUUID").mockImplementation(
      () => `00000000-0000-4000-8000-${(++made).toString(16).padStart(12, "0")}` as `${string}-${string}-${string}-${string}-${string}`,
    );
    const { editor, fake } = await openEditor();
    for (const cmd of ENGINE_COMMANDS) (fake as FakeNative).answer(cmd, (args) => session.call(cmd, args));
    const project = editor.project.getActive();
    const projectId = project.metadata.id;
    project.settings.canvasSize = { width: 1280, height: 720 };
    project.settings.fps = FPS;
    const words = speech(rng);
    const blocks = await buildSubtitleBlocksFromTimedTokens(words, buildSegmentationConfig("en"));
    const cues = buildSubtitleCues(blocks, getDefaultSubtitlePreset(720));
    editor.timeline.updateTracks([...editor.timeline.getTracks(), { id: "src", name: "Subtitles", type: "text", hidden: false, elements: cues }]);
    const key = subtitleTrackMappingKey(projectId, "media-1");
    useSubtitleJobStore.setState({ subtitleTrackMap: {} });
    useSubtitleJobStore.getState().setSubtitleTrackMapping(key, { trackId: "src", jobId: "job-1", mediaId: "media-1", projectId, mediaFingerprint: "fp", sourceLanguage: "en" });
    editor.command.clear();

    const mapping = () => useSubtitleJobStore.getState().getSubtitleTrackMapping(key)!;
    const translator = fakeTranslator({ text: (text, request) => `${request.targetLanguage}: ${text.split(" ").reverse().join(" ")}` });
    const translation = new TranslationService({
      editor: () => editor,
      translate: translator.translate,
      withProjectLock: createProjectLock(),
      initialize: () => undefined,
      loadStoredProject: async () => null,
      saveProjectStamped: async ({ project: p }) => p,
    });
    const resegmentation = new ReSegmentationService({
      editor: () => editor,
      withProjectLock: createProjectLock(),
      initialize: () => undefined,
      getWordTimings: async () => ({ tokens: words }) as never,
      resolveJobLanguage: async () => "en",
      buildSubtitleCues,
    });

    const tracks = () => editor.timeline.getTracks();
    const translationMap = () => {
      const m = mapping();
      return new Map(m.translationTrackId ? [[m.trackId, m.translationTrackId]] : []);
    };
    const subtitleTracks = () => tracks().filter((t): t is TextTrack => t.type === "text" && t.id !== mapping().translationTrackId);
    const anyCue = () => {
      const track = rng.pick(subtitleTracks().filter((t) => t.elements.length > 0));
      const cue = track && rng.pick(track.elements);
      return track && cue ? { track, cue } : null;
    };
    const entries = () => buildCueEntries(tracks(), translationMap());
    /** A cue with a translation (on whatever track it is), else any cue. */
    const translatedCue = () => {
      const e = rng.pick(entries().filter((x) => x.translationElement));
      const track = e && subtitleTracks().find((t) => t.id === e.trackId);
      return e && track ? { track, cue: e.element, translation: e.translationElement! } : anyCue();
    };
    const translationOf = (cueId: string) => entries().find((e) => e.element.id === cueId)?.translationElement;
    const context = (trackId: string): CueContext => ({
      editor,
      projectId,
      trackId,
      ...(trackId === mapping().trackId && mapping().translationTrackId ? { translationTrackId: mapping().translationTrackId } : {}),
      frameDuration: 1 / FPS,
      timelineEnd: editor.timeline.getTotalDuration(),
      timedTokens: trackId === mapping().trackId ? words : null,
    });
    const capabilities = (track: TextTrack, cue: TextElement) =>
      getSubtitleCueCapabilities({
        elements: [...track.elements].sort((a, b) => a.startTime - b.startTime).map(toTextElementInput),
        targetCueId: cue.id,
        frameDuration: 1 / FPS,
        timelineEnd: editor.timeline.getTotalDuration(),
      });
    /** A move as the timeline makes it: onto free space of the target track, else onto a new track above it. */
    const moveTo = (track: TextTrack, cue: TextElement, target: TextTrack, start: number) => {
      const startTime = Math.max(0, Math.round(start * FPS) / FPS);
      const free = !hasOverlap({ elements: target.elements, startTime, endTime: startTime + cue.duration, excludeElementId: cue.id });
      if (free) {
        editor.timeline.moveElement({ sourceTrackId: track.id, targetTrackId: target.id, elementId: cue.id, newStartTime: startTime });
      } else {
        const index = tracks().findIndex((t) => t.id === target.id);
        editor.timeline.moveElement({
          sourceTrackId: track.id,
          targetTrackId: `moved-${rng.int(1e9)}`,
          elementId: cue.id,
          newStartTime: startTime,
          createTrack: { type: "text", index },
        });
      }
    };

    const steps: Record<string, () => Promise<void> | void> = {
      editText: () => {
        const at = anyCue();
        if (!at) return;
        const { track, cue } = at;
        const words = cue.content.split(" ");
        const next = rng.next() < 0.5 ? words.reverse().join(" ") : `${cue.content} ${rng.pick(WORDS)}`;
        // As the list does it: live keystrokes without history, then one step.
        const write = (content: string, pushHistory: boolean) =>
          editor.timeline.updateElements({ updates: [{ trackId: track.id, elementId: cue.id, updates: { content } }], pushHistory });
        write(next.slice(0, 3), false);
        write(cue.content, false);
        write(next.trim(), true);
      },
      trim: () => {
        const at = rng.next() < 0.6 ? translatedCue() : anyCue();
        if (!at) return;
        const { track, cue } = at;
        const r = resolveTrimResize({
          side: rng.next() < 0.5 ? "left" : "right",
          delta: (rng.next() - 0.5) * 4,
          elementType: "text",
          initialTrimStart: cue.trimStart,
          initialTrimEnd: cue.trimEnd,
          initialStartTime: cue.startTime,
          initialDuration: cue.duration,
          fps: FPS,
          bounds: trimBoundsOnTrack({ elements: track.elements, elementId: cue.id }),
        });
        if (r) editor.timeline.resizeElement({ trackId: track.id, elementId: cue.id, ...r });
      },
      moveOntoNeighbour: () => {
        const at = rng.next() < 0.6 ? translatedCue() : anyCue();
        if (!at) return;
        const { track, cue } = at;
        const sorted = [...track.elements].sort((a, b) => a.startTime - b.startTime);
        const i = sorted.indexOf(cue);
        const neighbour = rng.pick([sorted[i - 1], sorted[i + 1]].filter((c): c is TextElement => !!c));
        if (neighbour) moveTo(track, cue, track, neighbour.startTime + neighbour.duration * rng.next());
      },
      moveToAnotherTrack: () => {
        const at = anyCue();
        if (!at) return;
        const target = rng.pick(subtitleTracks().filter((t) => t.id !== at.track.id));
        if (target) moveTo(at.track, at.cue, target, at.cue.startTime + (rng.next() - 0.5));
      },
      split: async () => {
        const at = rng.next() < 0.7 ? translatedCue() : anyCue();
        if (!at) return;
        const before = translationOf(at.cue.id)?.content;
        const ids = new Set(at.track.elements.map((c) => c.id));
        if (!(await splitCue(context(at.track.id), at.cue, rng.int(at.cue.content.length + 1))) || before === undefined) return;
        // The two parts' translations hold the translation's words, none of them cut.
        const piece = (tracks().find((t) => t.id === at.track.id) as TextTrack).elements.find((c) => !ids.has(c.id));
        const parts = [translationOf(at.cue.id)?.content ?? "", piece ? (translationOf(piece.id)?.content ?? "") : ""];
        expect(parts.join(" ").split(/\s+/).filter(Boolean), `split of "${at.cue.content}" cuts "${before}" into ${JSON.stringify(parts)}`)
          .toEqual(before.split(/\s+/).filter(Boolean));
      },
      nudge: () => {
        const at = rng.next() < 0.7 ? translatedCue() : anyCue();
        if (!at) return;
        const { track, cue } = at;
        const { minStart, maxEnd } = trimBoundsOnTrack({ elements: track.elements, elementId: cue.id });
        const frames = (rng.int(2) ? 1 : -1) * (1 + rng.int(12));
        const start = Math.min(Math.max(cue.startTime + frames / FPS, minStart), maxEnd - cue.duration);
        if (start !== cue.startTime) editor.timeline.updateElementStartTime({ elements: [{ trackId: track.id, elementId: cue.id }], startTime: start });
      },
      deleteBlank: async () => {
        const blank = entries().filter((e) => e.element.content.trim() === "");
        const e = rng.pick(blank);
        if (e) await deleteCue(context(e.trackId), e.element);
      },
      merge: async () => {
        const at = anyCue();
        if (at && (await capabilities(at.track, at.cue)).canMergeDown) await mergeCueDown(context(at.track.id), at.cue);
      },
      add: async () => {
        const at = anyCue();
        if (at && (await capabilities(at.track, at.cue)).canAddLine) await addCueBelow(context(at.track.id), at.cue);
      },
      delete: async () => {
        const at = anyCue();
        if (at) await deleteCue(context(at.track.id), at.cue);
      },
      translate: async () => {
        const language = rng.pick(["fr", "de", "es"])!;
        const cached = language !== mapping().translationLanguage && languagesInUse(projectId).has(language);
        const before = sourceTexts();
        // Cues moved onto tracks of their own keep a translation in the new language too.
        const moved = entries().filter((e) => e.trackId !== mapping().trackId && e.translationElement).map((e) => e.element.id);
        await translation.translateSubtitles(projectId, language);
        for (const id of moved) expect(translationOf(id)?.content, `moved cue ${id} keeps a translation in "${language}"`).toMatch(/\S/);
        // A cached language comes back without touching the source cues.
        if (cached) {
          const after = sourceTexts();
          if (JSON.stringify(after) !== JSON.stringify(before)) {
            expect.fail(`switching to the cached "${language}" changed the source cues: ${firstDifference(before, after)}`);
          }
        }
      },
      resegment: async () => {
        await resegmentation.reSegmentProject(projectId);
      },
      undo: () => editor.command.undo(),
      redo: () => editor.command.redo(),
    };
    const weights: [keyof typeof steps, number][] = [
      ["editText", 3], ["trim", 3], ["moveOntoNeighbour", 2], ["moveToAnotherTrack", 2], ["split", 2], ["merge", 2],
      ["add", 2], ["delete", 1], ["deleteBlank", 1], ["nudge", 3], ["translate", 2], ["resegment", 1], ["undo", 3], ["redo", 2],
    ];
    const total = weights.reduce((n, [, w]) => n + w, 0);
    const draw = (): keyof typeof steps => {
      let x = rng.next() * total;
      for (const [name, w] of weights) if ((x -= w) < 0) return name;
      return "undo";
    };

    /** Every subtitle track's cue texts in order. */
    const sourceTexts = () => subtitleTracks().map((t) => t.elements.map((c) => c.content));
    // Every word a source cue ever held: a translation word outside it was cut.
    const vocabulary = new Set<string>();
    const learn = () => {
      for (const t of subtitleTracks()) for (const c of t.elements) for (const w of wordsOf(c.content)) vocabulary.add(w);
    };
    learn();
    const check = () => {
      learn();
      checkInvariants(tracks(), translationMap(), mapping().translationTrackId);
      checkTranslations(editor, tracks(), translationMap(), mapping().translationTrackId, vocabulary);
    };

    const state = () =>
      JSON.stringify({ tracks: tracks().filter((t) => t.type === "text"), groups: editor.subtitle.serializeClauseGroups() });
    const log: string[] = [];
    for (let step = 0; step < STEPS; step++) {
      const name = step === 0 ? "translate" : draw();
      log.push(name);
      const where = `seed ${seed}, step ${step} (${log.slice(-6).join(" → ")}); replay with TESSALINE_EDIT_SEED=${seed}`;
      try {
        await steps[name]!();
        check();
        if (name !== "undo" && name !== "redo" && editor.command.canUndo()) {
          const before = state();
          editor.command.undo();
          check();
          editor.command.redo();
          const after = state();
          if (after !== before) expect.fail(`undo then redo changed the state: ${firstDifference(JSON.parse(before), JSON.parse(after))}`);
        }
      } catch (error) {
        console.error(`[edit sequence] failed at ${where}`);
        throw error;
      }
    }
  }, 300_000);
});

/** A text's words without the punctuation around them ("fr:" and the like kept). */
function wordsOf(text: string): string[] {
  return text
    .split(/\s+/)
    .map((w) => w.replace(/^[^\p{L}\p{N}]+|[.,?!;]+$/gu, ""))
    .filter(Boolean);
}

/**
 * Each translation cue sits with its own source cue, on whatever track that is, with
 * that cue's times; no blank cue carries one; its words are whole; and the preview
 * shows at any time what the bilingual export holds for that time.
 */
function checkTranslations(
  editor: EditorCore,
  tracks: readonly TrackRecord[],
  translationMap: ReadonlyMap<string, string>,
  translationTrackId: string | undefined,
  vocabulary: ReadonlySet<string>,
): void {
  const entries = buildCueEntries(tracks, translationMap);
  const byCue = new Map(entries.map((e) => [e.element.id, e]));
  const translationTrack = tracks.find((t) => t.id === translationTrackId) as TextTrack | undefined;
  for (const t of translationTrack?.elements ?? []) {
    const e = byCue.get(t.sourceCueId ?? "");
    expect(e, `translation "${t.content}" (${t.startTime}) has its source cue ${t.sourceCueId}`).toBeDefined();
    expect(e!.translationElement?.id, `"${e!.element.content}" on ${e!.trackId} shows its translation "${t.content}"`).toBe(t.id);
    expect(t.startTime, `"${t.content}" starts with "${e!.element.content}"`).toBeCloseTo(e!.element.startTime, 6);
    expect(t.duration, `"${t.content}" lasts as "${e!.element.content}"`).toBeCloseTo(e!.element.duration, 6);
    for (const w of wordsOf(t.content)) {
      if (!/^[a-z]{2}:$/.test(w)) expect(vocabulary.has(w), `"${w}" of "${t.content}" is a whole word`).toBe(true);
    }
  }
  for (const e of entries) {
    if (e.element.content.trim() === "") expect(e.translationElement?.content, `blank cue ${e.element.id} carries a translation`).toBeUndefined();
  }
  // The preview and the bilingual file at the middle of every cue.
  const translationIds = new Set(translationMap.values());
  const shown = visibleSubtitleTrackIds(tracks, translationIds, "both");
  const srt = parseSrt(buildSrtText(entries, "bilingual", OPTIONS)).map((b) => ({ ...b, from: ms(b.start), to: ms(b.end) }));
  const textTracks = tracks.filter((t): t is TextTrack => t.type === "text");
  const times = textTracks.flatMap((t) => t.elements.map((c) => c.startTime + c.duration / 2));
  const lineSet = (texts: string[]) => texts.flatMap((x) => x.split("\n")).map((l) => l.trim()).filter(Boolean).sort();
  for (const time of times) {
    const at = time * 1000;
    if (srt.some((b) => Math.abs(b.from - at) < 2 || Math.abs(b.to - at) < 2)) continue;
    const preview = lineSet(editor.subtitle.getVisibleAt({ trackIds: shown, time }).map((c) => displayCueText(c.content.trim(), OPTIONS)));
    const exported = lineSet(srt.filter((b) => b.from <= at && at < b.to).map((b) => b.text));
    expect(preview, `the preview at ${time.toFixed(3)} s shows what the bilingual export holds`).toEqual(exported);
  }
}

function ms(time: string): number {
  const [h, m, rest] = time.split(":");
  const [s, milli] = rest!.split(/[,.]/);
  return ((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000 + Number(milli);
}

function checkInvariants(
  tracks: readonly TrackRecord[],
  translationMap: ReadonlyMap<string, string>,
  translationTrackId: string | undefined,
): void {
  // No two cues of a track overlap (translations sit with their cues, which may lie on other tracks).
  for (const track of tracks) {
    if (track.type !== "text" || track.id === translationTrackId) continue;
    const sorted = [...track.elements].sort((a, b) => a.startTime - b.startTime);
    for (let i = 1; i < sorted.length; i++) {
      const a = sorted[i - 1]!;
      const b = sorted[i]!;
      expect(
        a.startTime + a.duration,
        `"${a.content}" (${a.startTime}+${a.duration}) overlaps "${b.content}" (${b.startTime}) on ${track.name} ${track.id}`,
      ).toBeLessThanOrEqual(b.startTime + 1e-6);
    }
  }
  // Every translation pairs with its own source cue, or with none; none pairs twice.
  const entries = buildCueEntries(tracks, translationMap);
  const seen = new Set<string>();
  for (const e of entries) {
    const t = e.translationElement;
    if (!t) continue;
    expect(t.sourceCueId, `translation ${t.id} pairs with ${e.element.id}`).toBe(e.element.id);
    expect(seen.has(t.id), `translation ${t.id} pairs twice`).toBe(false);
    seen.add(t.id);
  }
  const translationCues = translationTrackId
    ? ((tracks.find((t) => t.id === translationTrackId) as TextTrack | undefined)?.elements ?? [])
    : [];
  for (const t of translationCues) expect(t.sourceCueId, `translation ${t.id} carries its source`).toBeTruthy();
  // The bilingual files hold every cue's text and parse.
  checkExports(entries);
}

function checkExports(entries: readonly CueEntry[]): void {
  const written = entries.map((e) => exportCueText(e, "bilingual", OPTIONS)).filter((t) => t !== "");
  const lines = (text: string | undefined) => (text ?? "").split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean);
  for (const e of entries) {
    const text = exportCueText(e, "bilingual", OPTIONS);
    for (const line of [...lines(e.element.content), ...lines(e.translationElement?.content)]) {
      expect(text, `cue ${e.element.id} keeps "${line}"`).toContain(line);
    }
  }
  const vtt = new WebVTTParser().parse(buildVttText(entries, "bilingual", OPTIONS), "metadata");
  expect(vtt.errors).toEqual([]);
  // The reader orders cues of equal start by their end; the identifiers give the file's order.
  expect([...vtt.cues].sort((a, b) => Number(a.id) - Number(b.id)).map((c) => c.text)).toEqual(written);
  const srt = parseSrt(buildSrtText(entries, "bilingual", OPTIONS));
  expect(srt.map((b) => b.text)).toEqual(written);
  expect(srt.map((b) => b.number)).toEqual(written.map((_, i) => i + 1));
}

/** A strict SubRip reader: number, "HH:MM:SS,mmm --> HH:MM:SS,mmm", text lines, an empty line. */
function parseSrt(text: string): { number: number; start: string; end: string; text: string }[] {
  if (text === "") return [];
  expect(text.endsWith("\n")).toBe(true);
  const blocks = text.slice(0, -1).split("\n\n");
  return blocks.map((block) => {
    const [num, times, ...lines] = block.split("\n");
    expect(num).toMatch(/^\d+$/);
    const m = /^(\d{2}:\d{2}:\d{2},\d{3}) --> (\d{2}:\d{2}:\d{2},\d{3})$/.exec(times ?? "");
    expect(m, `time line "${times}"`).not.toBeNull();
    expect(lines.length).toBeGreaterThan(0);
    for (const line of lines) expect(line.trim()).not.toBe("");
    return { number: Number(num), start: m![1]!, end: m![2]!, text: lines.join("\n") };
  });
}

/** Where two states first differ, as a short path with both values. */
function firstDifference(a: unknown, b: unknown, path = ""): string {
  if (a === b) return "";
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) {
    return `${path}: ${JSON.stringify(a)?.slice(0, 120)} became ${JSON.stringify(b)?.slice(0, 120)}`;
  }
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]);
  for (const k of keys) {
    const d = firstDifference((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k], `${path}/${k}`);
    if (d) return d;
  }
  return "";
}
