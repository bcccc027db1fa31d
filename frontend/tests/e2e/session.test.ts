// The test build accepts a WebDriver session on window "main": the page's own
// native channel answers, and a screenshot shows the window.
import { afterAll, beforeAll, expect, test } from "vitest";
import { freshHome, launch, startE2eEnvironment, type E2eEnvironment } from "./support";

let env: E2eEnvironment;
beforeAll(async () => {
  env = await startE2eEnvironment();
});
afterAll(async () => {
  await env?.close();
});

test("a WebDriver session drives the application's own page and channel", async () => {
  const home = await freshHome();
  const app = await launch(env, home);
  try {
    expect(await app.script("return location.origin;")).toBe("tessaline-app://localhost");
    expect(await app.invoke("get_platform")).toBe("linux");
    await expect(app.invoke("no_such_command")).rejects.toThrow("command no_such_command not found");
    const png = await app.screenshot();
    expect(png.subarray(1, 4).toString()).toBe("PNG");
  } finally {
    await app.close();
    await home.remove();
  }
});
