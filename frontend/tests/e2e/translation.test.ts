// Translation and re-segmentation in the real application against the stand-in job
// service ("[fr] " + text, or a French text of its own for the first group): a
// transcription job on espeak-ng speech is applied to the open project and its pending
// translation follows; the native segmentation engine cuts and fits the cues, the
// native proxy carries the translate calls.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { TEST_USER, freshHome, launch, startE2eEnvironment, type E2eEnvironment } from "./support";
import { installEditorCore } from "./editorCore.mjs";

let env: E2eEnvironment;
let media: string;
beforeAll(async () => {
  env = await startE2eEnvironment();
  media = mkdtempSync(join(tmpdir(), "tessaline-translation-"));
}, 360_000);
afterAll(async () => {
  rmSync(media, { recursive: true, force: true });
  await env?.close();
});

const TRANSCRIPT =
  "Good morning and welcome to the weekly planning meeting. We will start with the budget review for the coming quarter. " +
  "After that the design team presents the new prototype. Questions are welcome at the end.";

/** The translator's French for the first group, with the spaces of French typography. */
const FRENCH =
  "Bonjour à tous ! Bienvenue à la réunion « planification » de la semaine : 3 + 4 = 7 points, 100 % en ligne ; prêts ?";

/** Speech by espeak-ng, 16 kHz mono, padded to 8 s. */
function speech(): string {
  const raw = join(media, "raw.wav");
  const out = join(media, "talk.wav");
  execFileSync("espeak-ng", ["-w", raw, "Good morning and welcome."]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-i", raw, "-af", "apad", "-t", "8", "-ar", "16000", "-ac", "1", out]);
  return out;
}

async function signIn(): Promise<{ access_token: string; user: { id: string } }> {
  const res = await fetch(`${env.backendUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "Content-Type": "application/json", apikey: "tessaline-local-anon-key" },
    body: JSON.stringify({ email: TEST_USER.email, password: TEST_USER.password }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status} ${await res.text()}`);
  return res.json();
}

interface Summary {
  names: string[];
  source: { content: string; start: number; end: number; group: string }[];
  translation: { content: string; start: number; end: number; group: string }[];
  mapping: { translationTrackId?: string; translationLanguage?: string; cacheLanguages: string[] };
}

const SUMMARY = `
  const editor = window.__TESSALINE_EDITOR__;
  const S = window.__TESSALINE_SUBTITLES__;
  const projectId = editor.project.getActive().metadata.id;
  const mapping = Object.values(S.useSubtitleJobStore.getState().subtitleTrackMap).find((m) => m.projectId === projectId);
  const tracks = editor.timeline.getTracks();
  const cues = (id) => (tracks.find((t) => t.id === id)?.elements ?? []).map((c) => ({
    content: c.content, start: Math.round(c.startTime * 1000), end: Math.round((c.startTime + c.duration) * 1000), group: c.clauseGroupId,
  }));
  const summary = {
    names: tracks.filter((t) => t.type === "text").map((t) => t.name),
    source: cues(mapping.trackId),
    translation: cues(mapping.translationTrackId),
    mapping: {
      translationTrackId: mapping.translationTrackId,
      translationLanguage: mapping.translationLanguage,
      cacheLanguages: (mapping.translationCache ?? []).map((e) => e.targetLanguage),
    },
  };
`;

test("a translation track paired with its source, a failing group reported, re-segmentation keeping the translation", async () => {
  const home = await freshHome();
  await env.jobService.reset();
  const session = await signIn();
  const app = await launch(env, home);
  try {
    await installEditorCore(app, session.user.id);
    const file = speech();
    await env.jobService.post("script", { states: ["processing", "completed"], words: TRANSCRIPT, translations: { 0: FRENCH } });
    await app.evaluate(
      `
      const editor = window.__TESSALINE_EDITOR__;
      const S = window.__TESSALINE_SUBTITLES__;
      S.useAuthStore.setState({ user: a[0].user, session: a[0], isAuthenticated: true });
      await S.whenSubtitleJobsHydrated();
      await editor.library.loadAllProjects();
      const projectId = await editor.project.createNewProject({ name: "Planning" });
      const item = await editor.media.addMediaAsset({
        projectId,
        asset: { name: "talk.wav", type: "audio", sourcePath: a[1], sourceStatus: "resolved", file: new File([], "talk.wav") },
      });
      await editor.project.saveCurrentProject();
      // Chosen when the project was made: French, run once the job is applied.
      S.useSubtitleJobStore.getState().setPendingTranslation(projectId, "fr");
      await window.__TESSALINE_PIPELINE__.startSubtitleGeneration({
        projectId, mediaId: item.id, filePath: a[1], sourceLanguage: "en", mediaFilename: "talk.wav" });
      return true;
    `,
      [session, file],
    );
    await app.waitFor(
      () =>
        app.script(`const id = window.__TESSALINE_EDITOR__.project.getActive().metadata.id;
          const m = Object.values(window.__TESSALINE_JOBS__.getState().subtitleTrackMap).find((x) => x.projectId === id);
          return !!m?.translationTrackId && !window.__TESSALINE_JOBS__.getState().pendingTranslations[id];`),
      { timeoutMs: 60_000, what: "the job's subtitles and their French translation" },
    );

    // Into French: one "Translation" track right after the source, cue for cue.
    const fr = (await app.evaluate(`${SUMMARY} return summary;`)) as Summary;
    expect(fr.names.slice(fr.names.indexOf("Subtitles"), fr.names.indexOf("Subtitles") + 2)).toEqual(["Subtitles", "Translation"]);
    expect(fr.mapping).toMatchObject({ translationLanguage: "fr", cacheLanguages: ["fr"] });
    expect(fr.mapping.translationTrackId).toBeTruthy();
    expect(fr.translation.map((c) => [c.start, c.end, c.group])).toEqual(fr.source.map((c) => [c.start, c.end, c.group]));
    const groupText = (cues: Summary["translation"], group: string) =>
      cues.filter((c) => c.group === group).map((c) => c.content).join(" ");
    const groups = [...new Set(fr.source.map((c) => c.group))];
    expect(groups.length).toBe(4);
    // The French text is cut into cues that read as the translator wrote it.
    expect(fr.translation.filter((c) => c.group === groups[0]).length).toBeGreaterThan(1);
    expect(groupText(fr.translation, groups[0]!)).toBe(FRENCH);
    for (const g of groups.slice(1)) expect(groupText(fr.translation, g).startsWith("[fr] ")).toBe(true);

    // Re-segmenting from 42 to 30 characters: more cues, the translation kept and re-fitted.
    const reseg = (await app.evaluate(
      `const T = window.__TESSALINE_SUBTITLES__;
       T.useSegmentationSettingsStore.getState().setCharsPerLineOverride("en", 30);
       const processed = await T.reSegmentProject(window.__TESSALINE_EDITOR__.project.getActive().metadata.id);
       ${SUMMARY} return { processed, ...summary };`,
    )) as Summary & { processed: number };
    expect(reseg.processed).toBe(1);
    expect(reseg.source.length).toBeGreaterThan(fr.source.length);
    expect(Math.max(...reseg.source.map((c) => c.content.length))).toBeLessThanOrEqual(30);
    expect(reseg.mapping).toMatchObject({ translationTrackId: fr.mapping.translationTrackId, translationLanguage: "fr" });
    expect(reseg.translation.map((c) => [c.start, c.end, c.group])).toEqual(reseg.source.map((c) => [c.start, c.end, c.group]));
    for (const g of groups) expect(groupText(reseg.translation, g)).toBe(groupText(fr.translation, g));

    // Into German with the second group failing every time: the others applied, the error's text.
    await env.jobService.post("script", { failGroups: [1] });
    const de = (await app.evaluate(
      `let error = null;
       try { await window.__TESSALINE_SUBTITLES__.translateSubtitles(window.__TESSALINE_EDITOR__.project.getActive().metadata.id, "de"); }
       catch (e) { error = { name: e.name, message: e.message, failed: e.failedGroupIndices }; }
       ${SUMMARY} return { error, ...summary };`,
    )) as Summary & { error: { name: string; message: string; failed: number[] } | null };
    expect(de.error).toEqual({
      name: "PartialTranslationError",
      message: "Translation partially completed: 3 of 4 groups succeeded. 1 groups failed.",
      failed: [1],
    });
    expect(de.mapping.translationLanguage).toBe("de");
    expect(de.mapping.cacheLanguages).toEqual(["fr", "de"]);
    expect(groupText(de.translation, groups[1]!)).toBe("");
    for (const g of [groups[0]!, groups[2]!, groups[3]!]) expect(groupText(de.translation, g).startsWith("[de] ")).toBe(true);
    const translateCalls = (await env.jobService.log()).filter((r: { path: string }) => r.path === "/translation/translate");
    // One request for French, one for German and three single retries of the failing group.
    expect(translateCalls.length).toBe(5);
  } finally {
    await app.close();
    await home.remove();
  }
}, 90_000);
