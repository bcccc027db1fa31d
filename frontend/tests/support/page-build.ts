// The page as the test build embeds it: the front-end made with `vite build --mode
// test` and the stand-in services' loopback addresses.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { FAKE_HOST, backendPort, jobServicePort } from "../fakes/settings.mjs";

const FRONTEND = fileURLToPath(new URL("../..", import.meta.url));

export function buildTestPage(): { dir: string; remove: () => void } {
  const given = process.env.TESSALINE_PAGE_DIST;
  if (given) {
    if (!existsSync(join(given, "index.html"))) throw new Error(`TESSALINE_PAGE_DIST has no index.html: ${given}`);
    return { dir: given, remove: () => {} };
  }
  const out = mkdtempSync(join(tmpdir(), "tessaline-page-dist-"));
  execFileSync(join(FRONTEND, "node_modules/.bin/vite"), ["build", "--mode", "test", "--logLevel", "error"], {
    cwd: FRONTEND,
    env: {
      ...process.env,
      TESSALINE_FRONTEND_OUT_DIR: out,
      VITE_HOSTED_BACKEND_URL: `http://${FAKE_HOST}:${backendPort()}`,
      VITE_HOSTED_BACKEND_ANON_KEY: "tessaline-local-anon-key",
      VITE_JOB_SERVICE_URL: `http://${FAKE_HOST}:${jobServicePort()}`,
    },
    stdio: ["ignore", "inherit", "inherit"],
  });
  return { dir: out, remove: () => rmSync(out, { recursive: true, force: true }) };
}
