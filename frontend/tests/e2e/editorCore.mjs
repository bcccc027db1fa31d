// The editor core as one script for the application's page: built from the
// front-end's sources once per run, then evaluated in the page over WebDriver.
import { pageScript } from "./pageBundle.mjs";

export function editorCoreScript() {
  return pageScript("editorCoreEntry.ts", "TessalineEditorCore");
}

/** Signs the native side in as `userId` and puts an editor core on the page. */
export async function installEditorCore(app, userId) {
  await app.invoke("set_current_user", { userId });
  await app.script(`${await editorCoreScript()}\nreturn true;`);
}
