// Shared set-up of the end-to-end tests: one X server and the stand-in services for
// a test file, a fresh installation (XDG folders) per launch unless kept.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { AppSession, freshHome, secondLaunch, startXvfb } from "./harness.mjs";
import { controlClient, startLocalServices } from "../fakes/local-services.mjs";

export const TEST_APP = process.env.TESSALINE_TEST_APP ?? "";
export const OUTPUT_DIR =
  process.env.TESSALINE_E2E_OUTPUT ?? fileURLToPath(new URL("../../node_modules/.tmp/e2e-output", import.meta.url));

// Another run on this machine may hold the stand-ins' fixed ports for a while.
const PORT_WAIT_MS = 300_000;

export const TEST_USER = { email: "ada@example.com", password: "correct-horse", displayName: "Ada Lovelace" };
export const NOT_AUTHENTICATED = "No user is currently authenticated. Please log in.";

export interface E2eEnvironment {
  display: string;
  backendUrl: string;
  backend: ReturnType<typeof controlClient>;
  jobService: ReturnType<typeof controlClient>;
  close(): Promise<void>;
}

export async function startE2eEnvironment(): Promise<E2eEnvironment> {
  if (!TEST_APP || !existsSync(TEST_APP)) throw new Error(`TESSALINE_TEST_APP must name the built tessaline-test-app (got "${TEST_APP}")`);
  const xvfb = await startXvfb();
  let services;
  try {
    services = await startLocalServices({
    backend: { quiet: true, users: [TEST_USER], waitForPortMs: PORT_WAIT_MS },
    jobService: { quiet: true, waitForPortMs: PORT_WAIT_MS },
  });
  } catch (e) {
    await xvfb.stop();
    throw e;
  }
  return {
    display: xvfb.display,
    backendUrl: services.backend.url,
    backend: controlClient(services.backend.url),
    jobService: controlClient(services.jobService.url),
    async close() {
      await services.close();
      await xvfb.stop();
    },
  };
}

export type Home = Awaited<ReturnType<typeof freshHome>>;

export function appEnv(env: E2eEnvironment, home: Home, extra: Record<string, string> = {}) {
  const { root: _root, remove: _remove, ...dirs } = home;
  return {
    ...dirs,
    DISPLAY: env.display,
    TESSALINE_TEST_UPDATER_ENDPOINT: `${env.backendUrl}/storage/v1/object/public/app-updates/latest.json`,
    GDK_BACKEND: "x11",
    ...extra,
  };
}

export async function launch(env: E2eEnvironment, home: Home, extra: Record<string, string> = {}, args: string[] = []) {
  return AppSession.start({ app: TEST_APP, env: appEnv(env, home, extra), args });
}

export function launchAgain(env: E2eEnvironment, home: Home, args: string[]) {
  return secondLaunch(TEST_APP, appEnv(env, home), args);
}

export { freshHome };

export function saveScreenshot(name: string, png: Buffer): string {
  const file = join(OUTPUT_DIR, name);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, png);
  return file;
}

/** Where a test keeps a file for a person to look at. */
export function outputFile(name: string): string {
  const file = join(OUTPUT_DIR, name);
  mkdirSync(dirname(file), { recursive: true });
  return file;
}

/** A file chooser as it opened, as the test build's `plugin:test|answer_dialog` reports it. */
export interface ChooserShown {
  action: "open" | "save" | "folder";
  folder: string | null;
  name?: string | null;
  selected: string | null;
  multiple: boolean;
  filters: string[];
  filter: string | null;
}

/** Signs the test user in through the sign-in form; resolves with the user's id once the projects page shows. */
export async function signIn(app: AppSession, env: E2eEnvironment): Promise<string> {
  await app.type(await app.find("input[type=email]"), TEST_USER.email);
  await app.type(await app.find("input[type=password]"), TEST_USER.password);
  await app.click(await app.findByText("Sign in"));
  await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 20_000, what: "the projects page" });
  const { sessions } = (await env.backend.get("sessions")) as { sessions: { userId: string; active: boolean }[] };
  return sessions.find((s) => s.active)!.userId;
}

export interface StoredProject {
  record: { metadata: { id: string } } & Record<string, unknown>;
  media: ({ id: string } & Record<string, unknown>)[];
}

/**
 * Stores projects, their media and the user's subtitle-job track mapping through the page's own
 * native calls, as an earlier session of the app would have left them.
 */
export async function storeProjects(app: AppSession, userId: string, projects: StoredProject[], subtitleTrackMap: Record<string, unknown>) {
  await app.evaluate(
    `const [projects, mapping, userId] = a;
     for (const { record, media } of projects) {
       await window.__TESSALINE__.invoke("save_project_record", { projectId: record.metadata.id, project: record });
       for (const m of media) await window.__TESSALINE__.invoke("save_media_metadata", { projectId: record.metadata.id, mediaId: m.id, metadata: m });
     }
     await window.__TESSALINE__.invoke("set_preference", { key: "tessaline:subtitle-jobs:" + userId, value: JSON.stringify({ state: mapping, version: 0 }) });`,
    [
      projects,
      { activeJobs: [], subtitleTrackMap, autoUpdateTranslationByProject: {}, pendingTranslations: {}, failedTranslations: {} },
      userId,
    ],
  );
}
