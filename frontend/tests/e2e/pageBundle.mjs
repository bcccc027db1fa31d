// Test entries built from the front-end's sources into one script each for the
// application's page (once per run and entry), then evaluated there over WebDriver.
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
const bundles = new Map();

/** The script of `tests/e2e/<entry>` as an IIFE that sets `window[name]`'s exports. */
export function pageScript(entry, name) {
  let bundle = bundles.get(entry);
  if (!bundle) {
    bundle = (async () => {
      const out = await build({
        configFile: false,
        root,
        logLevel: "error",
        mode: "test",
        // The production JSX runtime, as the page's own React is built for production.
        oxc: { jsx: { runtime: "automatic", development: false } },
        resolve: { alias: { "@": `${root}/src` } },
        define: { "process.env.NODE_ENV": JSON.stringify("production") },
        build: {
          write: false,
          minify: false,
          lib: { entry: `${root}/tests/e2e/${entry}`, formats: ["iife"], name, fileName: () => `${name}.js` },
        },
      });
      const outputs = Array.isArray(out) ? out : [out];
      const chunk = outputs.flatMap((o) => o.output).find((o) => o.type === "chunk");
      if (!chunk?.code) throw new Error(`the bundle of ${entry} has no script`);
      return chunk.code;
    })();
    bundles.set(entry, bundle);
  }
  return bundle;
}
