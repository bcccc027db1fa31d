// A suite around one of the test pages in tests/page/<name>/index.html: the page is
// built once with the application's Vite configuration into a temporary folder,
// served on loopback, and driven by one headless Chromium for the whole suite.
import { afterAll, beforeAll } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium, type Browser } from "playwright-core";
import { startStaticServer } from "./static-server.mjs";
import { CHROMIUM, CHROMIUM_ARGS } from "./page";

const FRONTEND = fileURLToPath(new URL("../..", import.meta.url));

export interface HarnessSuite {
  /** The served page's address. */
  readonly pageUrl: string;
  readonly browser: Browser;
}

export function harnessSuite(name: string): HarnessSuite {
  let dist = "";
  let site: { url: string; close(): Promise<void> } | undefined;
  let browser: Browser | undefined;

  beforeAll(async () => {
    dist = mkdtempSync(join(tmpdir(), `tessaline-${name}-`));
    await build({
      configFile: join(FRONTEND, "vite.config.ts"),
      root: FRONTEND,
      logLevel: "error",
      build: {
        outDir: dist,
        emptyOutDir: true,
        rollupOptions: { input: join(FRONTEND, `tests/page/${name}/index.html`) },
      },
    });
    site = await startStaticServer(dist);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await site?.close();
    if (dist) rmSync(dist, { recursive: true, force: true });
  });

  return {
    get pageUrl() {
      if (!site) throw new Error("the test page is not served yet");
      return `${site.url}/tests/page/${name}/index.html`;
    },
    get browser() {
      if (!browser) throw new Error("Chromium is not started yet");
      return browser;
    },
  };
}
