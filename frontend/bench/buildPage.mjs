// A test or benchmark page built the way the application's own page is: the app's
// Vite configuration, a production build.
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const FRONTEND = fileURLToPath(new URL("..", import.meta.url));

/** Builds the page whose HTML is `entry` (relative to frontend/) into `outDir`. */
export async function buildPage(entry, outDir) {
  await build({
    configFile: join(FRONTEND, "vite.config.ts"),
    root: FRONTEND,
    logLevel: "error",
    mode: "production",
    build: { outDir, emptyOutDir: true, rollupOptions: { input: join(FRONTEND, entry) } },
  });
}
