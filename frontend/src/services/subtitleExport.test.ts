/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { WebVTTParser } from "webvtt-parser";
import { cue, openEditor, stopEditors } from "@/test/testEditor";
import type { TextElement, TextTrack } from "@/core/projectRecord";
import { useSubtitleJobStore, subtitleTrackMappingKey } from "@/core/subtitleJobStore";
import { useSubtitleDisplayStore } from "@/core/subtitleStyle";
import { buildCueEntries } from "@/core/cueEntries";
import {
  buildSrtText,
  buildVttText,
  exportSubtitles,
  formatSizeText,
  hasSubtitles,
  hasTranslations,
  type ExportCue,
} from "./subtitleExport";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const strip = { stripTrailingClausePunctuation: true };
const keep = { stripTrailingClausePunctuation: false };

function entries(cues: TextElement[], translations: TextElement[] = []): ExportCue[] {
  const tracks: TextTrack[] = [
    { id: "src", name: "S", type: "text", elements: cues, hidden: false },
    { id: "tr", name: "T", type: "text", elements: translations, hidden: false },
  ];
  return buildCueEntries(tracks, new Map([["src", "tr"]]));
}

const helloWorld = () => entries([cue("a", 1, 1.5, { content: "Hello," }), cue("b", 3, 1, { content: "World" })]);

describe("SRT and WebVTT text", () => {
  it("writes the golden texts byte for byte", () => {
    expect(buildSrtText(helloWorld(), "source", strip)).toBe(
      "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n",
    );
    expect(buildVttText(helloWorld(), "source", strip)).toBe(
      "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello\n\n2\n00:00:03.000 --> 00:00:04.000\nWorld\n",
    );
    expect(buildSrtText(helloWorld(), "source", keep)).toContain("\nHello,\n");
  });

  it("is empty without cues, WebVTT keeps its header", () => {
    expect(buildSrtText([], "source", strip)).toBe("");
    expect(buildVttText([], "source", strip)).toBe("WEBVTT\n");
  });

  it("rounds milliseconds instead of truncating", () => {
    const text = buildSrtText(entries([cue("a", 3661.0005, 1, { content: "x" })]), "source", strip);
    expect(text.split("\n")[1]).toBe("01:01:01,001 --> 01:01:02,001");
  });

  it.each([
    ["a blank cue", "   "],
    ["a lone comma with strip ending on", ","],
  ])("skips %s without a gap in the numbers", (_name, content) => {
    const cues = [cue("a", 0, 1, { content: "one" }), cue("b", 1, 1, { content }), cue("c", 2, 1, { content: "two" })];
    const lines = buildSrtText(entries(cues), "source", strip).split("\n");
    expect(lines).toEqual(["1", "00:00:00,000 --> 00:00:01,000", "one", "", "2", "00:00:02,000 --> 00:00:03,000", "two", ""]);
  });

  it.each([
    ["source", ["Bonjour", "Alone"]],
    ["translation", ["Hello", "Alone"]],
    ["bilingual", ["Bonjour\nHello", "Alone"]],
  ] as const)("writes the texts of mode %s", (mode, texts) => {
    const cues = entries(
      [cue("a", 0, 1, { content: "Bonjour", clauseGroupId: "g1" }), cue("b", 2, 1, { content: "Alone" })],
      [cue("t", 0, 1, { content: " Hello ", clauseGroupId: "g1" })],
    );
    const blocks = buildSrtText(cues, mode, strip).trimEnd().split("\n\n");
    expect(blocks.map((b) => b.split("\n").slice(2).join("\n"))).toEqual(texts);
  });

  it("sorts the cues of all subtitle tracks by start, equal starts in track order", () => {
    const tracks: TextTrack[] = [
      { id: "s1", name: "", type: "text", elements: [cue("late", 5, 1), cue("tie1", 2, 1)], hidden: false },
      { id: "s2", name: "", type: "text", elements: [cue("early", 1, 1), cue("tie2", 2, 1)], hidden: false },
    ];
    expect(buildCueEntries(tracks, new Map()).map((e) => [e.index, e.element.id])).toEqual([
      [1, "early"],
      [2, "tie1"],
      [3, "tie2"],
      [4, "late"],
    ]);
  });
});

describe("pairing", () => {
  // t1, t2 and t4 carry no source link (translations made before they had one).
  it.each([
    ["by position within the group", "s2", "t2"],
    ["none for a source cue past the group's translations", "s3", undefined],
    ["by equal start without a group", "s4", "t4"],
    ["none for a group without translations", "s5", undefined],
  ])("pairs %s", (_name, sourceId, expected) => {
    const sources = [
      cue("s1", 0, 1, { clauseGroupId: "g" }),
      cue("s2", 1, 1, { clauseGroupId: "g" }),
      cue("s3", 2, 1, { clauseGroupId: "g" }),
      cue("s4", 4, 1),
      cue("s5", 6, 1, { clauseGroupId: "h" }),
    ];
    const translations = [
      cue("t2", 1.5, 1, { clauseGroupId: "g" }),
      cue("t1", 0, 1, { clauseGroupId: "g" }),
      cue("t4", 4, 1),
    ];
    const found = entries(sources, translations).find((e) => e.element.id === sourceId);
    expect(found?.translationElement?.id).toBe(expected);
  });

  it("a linked translation pairs with its own source cue only, wherever that cue has gone", () => {
    const sources = [
      cue("s1", 0, 1, { clauseGroupId: "g" }),
      cue("s2", 5, 1, { clauseGroupId: "g" }),
      cue("s3", 2, 1, { clauseGroupId: "g" }),
    ];
    const translations = [
      cue("t1", 0, 1, { clauseGroupId: "g", sourceCueId: "s1" }),
      cue("t2", 1, 1, { clauseGroupId: "g", sourceCueId: "s2" }),
      cue("t3", 2, 1, { clauseGroupId: "g", sourceCueId: "s3" }),
      cue("t9", 3, 1, { clauseGroupId: "g", sourceCueId: "gone" }),
    ];
    const pairs = Object.fromEntries(entries(sources, translations).map((e) => [e.element.id, e.translationElement?.id]));
    expect(pairs).toEqual({ s1: "t1", s2: "t2", s3: "t3" });
  });
});

describe("readers accept the escaped texts", () => {
  const tricky = () =>
    entries([
      cue("a", 0, 1, { content: "a --> b" }),
      cue("b", 1, 1, { content: "<i>not italic</i>" }),
      cue("c", 2, 1, { content: "Tom & Jerry" }),
      cue("d", 3, 1.25, { content: "first\n\n  \nsecond\r\nthird" }),
    ]);
  const expected = ["a --> b", "<i>not italic</i>", "Tom & Jerry", "first\nsecond\nthird"];

  it("webvtt-parser reads every cue with its text and no error", () => {
    const text = buildVttText(tricky(), "source", strip);
    expect(text).toContain("a --&gt; b\n");
    expect(text).toContain("&lt;i>not italic&lt;/i>");
    expect(text).toContain("Tom &amp; Jerry");
    const parsed = new WebVTTParser().parse(text, "metadata");
    expect(parsed.errors).toEqual([]);
    expect(parsed.cues.map((c) => c.id)).toEqual(["1", "2", "3", "4"]);
    expect(parsed.cues.map((c) => decodeEntities(c.text))).toEqual(expected);
    expect(parsed.cues[3]).toMatchObject({ startTime: 3, endTime: 4.25 });
  });

  it("ffprobe reads every SRT cue with its times", () => {
    const dir = mkdtempSync(join(tmpdir(), "tessaline-srt-"));
    try {
      const file = join(dir, "cues.srt");
      writeFileSync(file, buildSrtText(tricky(), "source", strip), "utf8");
      const out = execFileSync(
        "ffprobe",
        ["-v", "error", "-of", "json", "-show_packets", "-show_entries", "packet=pts_time,duration_time", file],
        { encoding: "utf8" },
      );
      const packets = (JSON.parse(out) as { packets: { pts_time: string; duration_time: string }[] }).packets;
      expect(packets.map((p) => [Number(p.pts_time), Number(p.duration_time)])).toEqual([
        [0, 1],
        [1, 1],
        [2, 1],
        [3, 1.25],
      ]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 30_000);
});

function decodeEntities(text: string): string {
  return text.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

it.each([
  [Number.NaN, "unknown"],
  [-1, "unknown"],
  [null, "unknown"],
  [0, "0 B"],
  [1023, "1023 B"],
  [1024, "1.0 KB"],
  [1536, "1.5 KB"],
  [1024 * 1024, "1.0 MB"],
  [5 * 1024 ** 3, "5.0 GB"],
])("size text of %s is %s", (bytes, text) => {
  expect(formatSizeText(bytes)).toBe(text);
});

describe("exportSubtitles", () => {
  beforeEach(() => {
    vi.mocked(toast.success).mockClear();
    vi.mocked(toast.error).mockClear();
    useSubtitleDisplayStore.setState({ stripTrailingClausePunctuation: true });
  });
  afterEach(() => stopEditors());

  async function withProject() {
    const { editor, fake } = await openEditor();
    const projectId = editor.project.getActive().metadata.id;
    editor.timeline.updateTracks([
      ...editor.timeline.getTracks(),
      { id: "src", name: "S", type: "text", elements: [], hidden: false },
      { id: "tr", name: "T", type: "text", elements: [], hidden: false },
    ]);
    useSubtitleJobStore.getState().setSubtitleTrackMapping(subtitleTrackMappingKey(projectId, "m1"), {
      projectId,
      mediaId: "m1",
      jobId: "j",
      trackId: "src",
      translationTrackId: "tr",
    } as never);
    return { editor, fake };
  }

  it("answers hasSubtitles and hasTranslations from the tracks", async () => {
    const { editor } = await withProject();
    expect([hasSubtitles(editor), hasTranslations(editor)]).toEqual([false, false]);
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: [cue("a", 0, 1)] });
    expect([hasSubtitles(editor), hasTranslations(editor)]).toEqual([true, false]);
    editor.timeline.replaceTextTrackElements({ trackId: "tr", elements: [cue("t", 0, 1)] });
    expect([hasSubtitles(editor), hasTranslations(editor)]).toEqual([true, true]);
  });

  it("saves through the dialog of the format and writes the text", async () => {
    const { editor, fake } = await withProject();
    editor.timeline.replaceTextTrackElements({ trackId: "src", elements: helloWorld().map((e) => e.element) });
    fake.answer("plugin:dialog|save", "/tmp/out.vtt");
    await expect(exportSubtitles({ format: "vtt", mode: "source" }, editor)).resolves.toBe("/tmp/out.vtt");
    expect(fake.callsOf("plugin:dialog|save")[0]!.args).toEqual({
      options: { defaultPath: "Test.vtt", filters: [{ name: "WebVTT Subtitle", extensions: ["vtt"] }] },
    });
    expect(fake.callsOf("plugin:fs|write_text_file")[0]!.args).toEqual({
      path: "/tmp/out.vtt",
      contents: buildVttText(helloWorld(), "source", strip),
    });
    expect(toast.success).toHaveBeenCalledWith("Subtitles exported");
  });

  it("does nothing when the dialog is cancelled", async () => {
    const { editor, fake } = await withProject();
    fake.answer("plugin:dialog|save", null);
    await expect(exportSubtitles({ format: "srt" }, editor)).resolves.toBeNull();
    expect(fake.callsOf("plugin:dialog|save")[0]!.args).toMatchObject({
      options: { defaultPath: "Test.srt", filters: [{ name: "SubRip Subtitle", extensions: ["srt"] }] },
    });
    expect(fake.callsOf("plugin:fs|write_text_file")).toEqual([]);
    expect([toast.success, toast.error].map((f) => vi.mocked(f).mock.calls.length)).toEqual([0, 0]);
  });

  it.each([
    ["the write's message", "Permission denied", "Permission denied"],
    ["Unknown error without one", {}, "Unknown error"],
  ])("reports a failed write with %s", async (_name, error, description) => {
    const { editor, fake } = await withProject();
    fake.answer("plugin:dialog|save", "/tmp/x.srt").fail("plugin:fs|write_text_file", error);
    await expect(exportSubtitles({ format: "srt" }, editor)).resolves.toBeNull();
    expect(toast.error).toHaveBeenCalledWith("Failed to export subtitles", { description });
    expect(toast.success).not.toHaveBeenCalled();
  });
});

it("keeps a file written by the builders readable as UTF-8 without a byte-order mark", () => {
  const dir = mkdtempSync(join(tmpdir(), "tessaline-vtt-"));
  try {
    const file = join(dir, "a.vtt");
    writeFileSync(file, buildVttText(entries([cue("a", 0, 1, { content: "Grüße 😀" })]), "source", strip), "utf8");
    const bytes = readFileSync(file);
    expect(bytes.subarray(0, 6).toString()).toBe("WEBVTT");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
