// Set-up shared by the editor benchmarks in the application's test build: the
// stand-in services, Xvfb, the app signed in through its own sign-in page, and a
// stored project of 5,000 subtitle cues, each with its translation, listed on the
// projects page.
//
// The project is made by an editor core evaluated in the page before sign-in (as
// the storage benchmark does) and saved through the real native storage together
// with the subtitle track mapping that pairs the translation track; the page is then
// reloaded, so the application itself reads everything back.
import { AppSession, freshHome, processesBelow, startXvfb } from "../tests/e2e/harness.mjs";
import { installEditorCore } from "../tests/e2e/editorCore.mjs";
import { startLocalServices } from "../tests/fakes/local-services.mjs";
import { SENTENCES } from "../tests/support/sourdoughTranscript.mjs";

export const USER = { email: "bench@example.com", password: "bench-password", displayName: "Bench" };

const MAKE_PROJECT = `
  const [count, sentences, userId] = a;
  const editor = window.__TESSALINE_EDITOR__;
  const { useAuthStore, useSubtitleJobStore, whenSubtitleJobsHydrated } = window.__TESSALINE_SUBTITLES__;
  // The job store is kept per user: the mapping is written under the bench user.
  useAuthStore.getState().setUser({ id: userId });
  await whenSubtitleJobsHydrated();
  await editor.library.loadAllProjects();
  const id = await editor.project.createNewProject({ name: "Sourdough marathon " + count });
  const base = window.__TESSALINE_CUE_DEFAULTS__;
  const src = [], tr = [];
  for (let i = 0; i < count; i++) {
    const [s, t] = sentences[i % sentences.length];
    const group = "g" + Math.floor(i / 2);
    src.push({ ...base, id: "s" + count + "-" + i, name: "Subtitle", content: s, startTime: i * 2.5, duration: 2.4, clauseGroupId: group,
      transform: { scale: 1, position: { x: 0, y: 378 }, rotate: 0 } });
    tr.push({ ...base, id: "t" + count + "-" + i, name: "Translation", content: t, startTime: i * 2.5, duration: 2.4, clauseGroupId: group,
      transform: { scale: 1, position: { x: 0, y: 454 }, rotate: 0 } });
  }
  const text = (tid, name, elements) => ({ id: tid, name, type: "text", hidden: false, elements });
  editor.timeline.updateTracks([text("subs" + count, "Subtitles", src), text("trans" + count, "Translation", tr), ...editor.timeline.getTracks()]);
  editor.save.stop();
  if (!(await editor.project.saveCurrentProject())) throw new Error("the project could not be saved");
  // Each project's tracks are its own: the ids carry the project's.
  useSubtitleJobStore.getState().setSubtitleTrackMapping(id + ":media-1", {
    projectId: id, mediaId: "media-1", jobId: "job-" + count, trackId: "subs" + count, mediaFingerprint: "f",
    sourceLanguage: "en", translationTrackId: "trans" + count, translationLanguage: "fr",
  });
  return id;
`;

async function signIn(app) {
  await app.type(await app.find("input[type=email]", { timeoutMs: 20_000 }), USER.email);
  await app.type(await app.find("input[type=password]"), USER.password);
  await app.click(await app.findByText("Sign in"));
  await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 20_000, what: "the projects page" });
}

/** Waits until the element matching `css` is drawn where a click at its centre lands on it. */
export async function whenClickable(app, css, timeoutMs = 20_000) {
  await app.waitFor(
    () =>
      app.script(
        `const el = document.querySelector(arguments[0]);
         if (!el) return false;
         const r = el.getBoundingClientRect();
         const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
         return !!top && el.contains(top);`,
        [css],
      ),
    { timeoutMs, what: `${css} to be clickable` },
  );
  return app.find(css);
}

/**
 * Everything up to the projects page listing the long project (or one project per
 * count, when `cues` is a list: a benchmark can then interleave a long and a short
 * project in one session). Resolves to { app, projectId, projectIds, display, close }
 * (display: the X display the application runs on).
 */
export async function openLongProjectSession({ app: binary, cues = 5000 }) {
  const counts = Array.isArray(cues) ? cues : [cues];
  const services = await startLocalServices({ backend: { quiet: true, users: [USER] }, jobService: { quiet: true } });
  const xvfb = await startXvfb();
  const home = await freshHome();
  const { root: _r, remove, ...dirs } = home;
  let app;
  const close = async () => {
    await app?.close();
    await xvfb.stop();
    await services.close();
    await remove().catch(() => {});
  };
  try {
    const signedIn = await fetch(`${services.backend.url}/auth/v1/token?grant_type=password`, {
      method: "POST",
      headers: { "Content-Type": "application/json", apikey: "tessaline-local-anon-key" },
      body: JSON.stringify(USER),
    }).then((r) => r.json());
    const userId = signedIn.user.id;
    app = await AppSession.start({
      app: binary,
      env: {
        ...dirs,
        DISPLAY: xvfb.display,
        GDK_BACKEND: "x11",
        TESSALINE_TEST_UPDATER_ENDPOINT: `${services.backend.url}/storage/v1/object/public/app-updates/latest.json`,
      },
    });
    await installEditorCore(app, userId);
    const projectIds = [];
    for (const count of counts) {
      projectIds.push(await app.evaluate(MAKE_PROJECT, [count, SENTENCES, userId]));
      const id = projectIds.at(-1);
      await app.waitFor(
        async () => String(await app.invoke("get_preference", { key: `tessaline:subtitle-jobs:${userId}` })).includes(`"${id}:media-1"`),
        { what: "the stored track mapping" },
      );
    }
    const projectId = projectIds[0];
    // A fresh page: only the application's own code from here on.
    await app.cmd("POST", "/refresh", {});
    await app.waitFor(() => app.script("return document.readyState === 'complete' && !!document.querySelector('#root') && !window.__TESSALINE_EDITOR__;"), { what: "the reloaded page" });
    await signIn(app);
    for (const id of projectIds) await whenClickable(app, `[data-testid=project-item][data-project-id="${id}"] a`);
    return { app, projectId, projectIds, display: xvfb.display, close };
  } catch (e) {
    await close();
    throw e;
  }
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((s.length * p) / 100) - 1))];
};

/**
 * The minor page faults taken so far by the session's web processes (the descendants
 * of its WebKitWebDriver named WebKitWebProcess), read from /proc: each is a first
 * touch of a page of new memory.
 */
export function webProcessFaults(app) {
  return processesBelow(app.driver.pid)
    .filter((p) => p.comm.startsWith("WebKitWebProces"))
    .reduce((sum, p) => sum + p.minflt, 0);
}

/** What a first touch of a new page costs in the page's engine: a fresh buffer written once, then again. */
export const FIRST_TOUCH = `
  const bytes = 32 << 20, page = 4096;
  const t0 = performance.now();
  const buf = new Uint8Array(bytes);
  for (let i = 0; i < bytes; i += page) buf[i] = 1;
  const fresh = performance.now() - t0;
  const t1 = performance.now();
  for (let i = 0; i < bytes; i += page) buf[i] = 2;
  const again = performance.now() - t1;
  return { usPerPage: ((fresh - again) * 1000) / (bytes / page), fresh, again };
`;
