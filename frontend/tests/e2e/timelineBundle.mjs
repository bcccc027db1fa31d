// The timeline panel as one script for the application's page (built from the
// front-end's sources once per run; see timelineEntry.tsx for what it exposes).
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
let bundle = null;

export function timelineScript() {
  bundle ??= (async () => {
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
        lib: { entry: `${root}/tests/e2e/timelineEntry.tsx`, formats: ["iife"], name: "TessalineTimeline", fileName: () => "timeline.js" },
      },
    });
    const outputs = Array.isArray(out) ? out : [out];
    const chunk = outputs.flatMap((o) => o.output).find((o) => o.type === "chunk");
    if (!chunk?.code) throw new Error("the timeline bundle has no script");
    return chunk.code;
  })();
  return bundle;
}
