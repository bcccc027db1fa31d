// What the page does around its screens in Chromium: the window buttons drawn for a
// Windows user agent, and the context-menu rule.
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import { openApp, startPageEnvironment, type AppPage, type PageEnvironment } from "../support/page";

let env: PageEnvironment;
let app: AppPage | null = null;
beforeAll(async () => {
  env = await startPageEnvironment();
});
afterAll(async () => {
  await env?.close();
});
afterEach(async () => {
  const off = app?.offLoopback ?? [];
  await app?.context.close();
  app = null;
  expect(off).toEqual([]);
});

const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

test("a Windows user agent gets the page's own window buttons, which call the window commands", async () => {
  app = await openApp(env, { path: "/auth", userAgent: WINDOWS_UA, native: { answers: { "plugin:window|is_maximized": { result: false } } } });
  const { page } = app;
  const btn = (name: string) => page.getByRole("button", { name, exact: true });
  await btn("Maximize").waitFor();

  await btn("Minimize").click();
  await btn("Maximize").click();
  await expect.poll(async () => (await app!.calls()).map((c) => c.cmd).filter((c) => c !== "plugin:window|is_maximized" && c.startsWith("plugin:window|"))).toEqual([
    "plugin:window|minimize",
    "plugin:window|toggle_maximize",
  ]);

  // After a resize the maximised state is read again.
  await app.fake("fake.answer('plugin:window|is_maximized', true);");
  expect(await app.emit("window://resized", { width: 1440, height: 900 })).toBeGreaterThan(0);
  await btn("Restore").waitFor();

  await btn("Close").click();
  await expect.poll(async () => (await app!.calls("plugin:window|close")).length).toBe(1);
});

test("without a Windows user agent no window buttons are drawn", async () => {
  app = await openApp(env, { path: "/auth" });
  await app.page.getByText("Welcome back", { exact: true }).waitFor();
  for (const name of ["Minimize", "Maximize", "Restore", "Close"]) expect(await app.page.getByRole("button", { name, exact: true }).count()).toBe(0);
});

test("a right-click keeps the context menu only in text fields and what they contain", async () => {
  app = await openApp(env, { path: "/auth" });
  const { page } = app;
  await page.getByText("Welcome back", { exact: true }).waitFor();
  await page.evaluate(() => {
    const w = window as unknown as { __menus: Record<string, boolean> };
    w.__menus = {};
    const editable = document.createElement("div");
    editable.setAttribute("contenteditable", "true");
    editable.id = "probe-editable";
    editable.innerHTML = "<span id='probe-inside'>inside</span>";
    const off = document.createElement("div");
    off.setAttribute("contenteditable", "false");
    off.id = "probe-not-editable";
    off.textContent = "not editable";
    document.body.append(editable, off);
    // Recorded after the page's own handlers have run.
    window.addEventListener("contextmenu", (e) => {
      const t = e.target as Element;
      w.__menus[t.id || t.tagName.toLowerCase()] = !e.defaultPrevented;
    });
  });
  await page.locator("#signin-email").click({ button: "right" });
  await page.getByText("Welcome back", { exact: true }).click({ button: "right" });
  await page.locator("#probe-inside").click({ button: "right" });
  await page.locator("#probe-not-editable").click({ button: "right" });
  expect(await page.evaluate(() => (window as unknown as { __menus: Record<string, boolean> }).__menus)).toEqual({
    "signin-email": true,
    "probe-inside": true,
    "probe-not-editable": false,
    [await page.getByText("Welcome back", { exact: true }).evaluate((e) => e.id || e.tagName.toLowerCase())]: false,
  });
});
