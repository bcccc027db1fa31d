// Page tests: the built front-end (made with the stand-ins' loopback addresses) served
// on loopback, in Debian's Chromium through playwright-core, with the fake native
// channel installed by an init script and the stand-in services running.
//
// The built page comes from the global set-up (tests/support/page-global-setup.ts).
import { inject } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { fakeNativeInitScript, type FakeCall, type FakeEvent, type FakeNativeOptions } from "../../src/test/fakeNative";
import { controlClient, startLocalServices } from "../fakes/local-services.mjs";
import { startStaticServer } from "./static-server.mjs";

export const CHROMIUM = process.env.TESSALINE_CHROMIUM ?? "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface PageEnvironment {
  browser: Browser;
  siteUrl: string;
  backend: ReturnType<typeof controlClient>;
  jobService: ReturnType<typeof controlClient>;
  backendUrl: string;
  close(): Promise<void>;
}

// Another run on this machine may hold the stand-ins' fixed ports for a while.
const PORT_WAIT_MS = 300_000;

export const TEST_USER = { email: "ada@example.com", password: "correct-horse", displayName: "Ada Lovelace" };

export async function startPageEnvironment(): Promise<PageEnvironment> {
  const dist = inject("pageDist");
  const services = await startLocalServices({
    backend: { quiet: true, users: [TEST_USER], waitForPortMs: PORT_WAIT_MS },
    jobService: { quiet: true, waitForPortMs: PORT_WAIT_MS },
  });
  const site = await startStaticServer(dist);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  return {
    browser,
    siteUrl: site.url,
    backendUrl: services.backend.url,
    backend: controlClient(services.backend.url),
    jobService: controlClient(services.jobService.url),
    async close() {
      await browser.close();
      await site.close();
      await services.close();
    },
  };
}

const isLoopback = (url: URL) => url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.hostname === "[::1]";

export interface AppPage {
  page: Page;
  context: BrowserContext;
  // Every request the page tried to send off this machine (they are aborted).
  offLoopback: string[];
  consoleLines: string[];
  calls(cmd?: string): Promise<FakeCall[]>;
  events(): Promise<FakeEvent[]>;
  preferences(): Promise<Record<string, string>>;
  currentUser(): Promise<string | null>;
  emit(event: string, payload: unknown): Promise<number>;
  fake<T>(body: string, ...args: unknown[]): Promise<T>;
  goto(path: string): Promise<void>;
}

// A fresh browser context (empty local storage) on the app, the fake native channel in it.
export async function openApp(
  env: PageEnvironment,
  options: {
    path?: string;
    native?: FakeNativeOptions;
    localStorage?: Record<string, string>;
    colorScheme?: "light" | "dark";
    userAgent?: string;
    /** Runs on the new context before the page loads (routes to hold a file back). */
    beforeLoad?: (context: BrowserContext) => Promise<void>;
    /** How far the first load must get before openApp resolves (default "load"). */
    waitUntil?: "load" | "commit";
  } = {},
): Promise<AppPage> {
  const context = await env.browser.newContext({
    viewport: { width: 1440, height: 900 },
    colorScheme: options.colorScheme ?? "light",
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  });
  const offLoopback: string[] = [];
  await context.route(
    (url) => (url.protocol === "http:" || url.protocol === "https:" || url.protocol === "ws:" || url.protocol === "wss:") && !isLoopback(url),
    (route) => {
      offLoopback.push(route.request().url());
      return route.abort("blockedbyclient");
    },
  );
  if (options.localStorage && Object.keys(options.localStorage).length) {
    // Only on the first load of the tab, so that a test's reload sees what the page stored.
    await context.addInitScript((entries: Record<string, string>) => {
      if (sessionStorage.getItem("__seeded__")) return;
      sessionStorage.setItem("__seeded__", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.localStorage);
  }
  await context.addInitScript({ content: fakeNativeInitScript(options.native ?? {}) });
  if (options.beforeLoad) await options.beforeLoad(context);
  const page = await context.newPage();
  const consoleLines: string[] = [];
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => consoleLines.push(`pageerror: ${e.message}`));

  const fake = <T>(body: string, ...args: unknown[]) =>
    page.evaluate(
      ([b, a]) => new Function("fake", "args", b as string)((window as unknown as { __TESSALINE_FAKE__: unknown }).__TESSALINE_FAKE__, a),
      [body, args] as const,
    ) as Promise<T>;
  const app: AppPage = {
    page,
    context,
    offLoopback,
    consoleLines,
    calls: (cmd) => fake<FakeCall[]>("return JSON.parse(JSON.stringify(args[0] ? fake.callsOf(args[0]) : fake.calls));", cmd ?? null),
    events: () => fake<FakeEvent[]>("return JSON.parse(JSON.stringify(fake.events));"),
    preferences: () => fake<Record<string, string>>("return { ...fake.preferences };"),
    currentUser: () => fake<string | null>("return fake.currentUser;"),
    emit: (event, payload) => fake<number>("return fake.emit(args[0], args[1]);", event, payload),
    fake,
    goto: async (path) => {
      await page.goto(`${env.siteUrl}${path}`);
    },
  };
  if (options.waitUntil === "commit") await page.goto(`${env.siteUrl}${options.path ?? "/"}`, { waitUntil: "commit" });
  else await app.goto(options.path ?? "/");
  return app;
}
