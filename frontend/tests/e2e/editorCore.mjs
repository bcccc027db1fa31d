// The editor core as one script for the application's page: built from the
// front-end's sources once per run, then evaluated in the page over WebDriver.
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("../..", import.meta.url));
let bundle = null;

export function editorCoreScript() {
  bundle ??= (async () => {
    const out = await build({
      configFile: false,
      root,
      logLevel: "error",
      mode: "test",
      resolve: { alias: { "@": `${root}/src` } },
      define: { "process.env.NODE_ENV": JSON.stringify("production") },
      build: {
        write: false,
        minify: false,
        lib: { entry: `${root}/tests/e2e/editorCoreEntry.ts`, formats: ["iife"], name: "TessalineEditorCore", fileName: () => "core.js" },
      },
    });
    const outputs = Array.isArray(out) ? out : [out];
    const chunk = outputs.flatMap((o) => o.output).find((o) => o.type === "chunk");
    if (!chunk) throw new Error("the editor core bundle has no script");
    return chunk.code;
  })();
  return bundle;
}

/** Signs the native side in as `userId` and puts an editor core on the page. */
export async function installEditorCore(app, userId) {
  await app.invoke("set_current_user", { userId });
  await app.script(`${await editorCoreScript()}\nreturn true;`);
}
