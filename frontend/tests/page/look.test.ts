// The page's look in Chromium: both theme tables, the panel and top-bar classes, the
// body, the theme toggle, and the bundled fonts.
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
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

// variable: [light, dark]
const THEME: Record<string, [string, string]> = {
  "--background": ["#f5f5f7", "#0b0d12"],
  "--foreground": ["#0f172a", "#e5e7eb"],
  "--card": ["#fff", "#12151c"],
  "--popover": ["#fff", "#12151c"],
  "--popover-hover": ["#efeff3", "#171a22"],
  "--primary": ["#2563eb", "#3b82f6"],
  "--primary-foreground": ["#fff", "#fff"],
  "--secondary": ["#eff6ff", "#3b82f61a"],
  "--secondary-border": ["#2563eb2e", "#3b82f640"],
  "--secondary-foreground": ["#1d4ed8", "#60a5fa"],
  "--muted": ["#efeff3", "#171a22"],
  "--accent": ["#efeff3", "#171a22"],
  "--muted-foreground": ["#6b7280", "#9ca3af"],
  "--destructive": ["#df2020", "#f87171"],
  "--constructive": ["#1fb754", "#2edc6b"],
  "--constructive-foreground": ["#fff", "#0b0d12"],
  "--border": ["#e2e4ea", "#232734"],
  "--input": ["#e2e4ea", "#232734"],
  "--ring": ["#2563eb", "#3b82f6"],
  "--cue-ring": ["#2563eb14", "#3b82f626"],
  "--glass-bg": ["#fff9", "#12151c99"],
  "--glass-border": ["#0000000f", "#ffffff0f"],
  "--waveform": ["#94a3b8", "#4b5563"],
  "--track-bg": ["#e5e7eb", "#1c2230"],
  "--track-foreground": ["#0f172a", "#e5e7eb"],
  // Foregrounds of card, popover and accent equal --foreground.
  "--card-foreground": ["#0f172a", "#e5e7eb"],
  "--popover-foreground": ["#0f172a", "#e5e7eb"],
  "--accent-foreground": ["#0f172a", "#e5e7eb"],
};
const SHADOW_THUMB = ["0 1px 2px #0f172a1f", "0 1px 3px #00000080"];
const ACCENT_RGB = ["37,99,235", "59,130,246"];

// Every variable as the browser resolves it, next to the table's value resolved the
// same way (so "#fff" and "#ffffff" compare equal).
function readTheme(page: Page, table: Record<string, string>, shadow: string) {
  return page.evaluate(
    ({ table, shadow }) => {
      const probe = document.createElement("div");
      document.body.appendChild(probe);
      const resolve = (prop: "color" | "boxShadow", value: string) => {
        probe.style[prop] = "";
        probe.style[prop] = value;
        return getComputedStyle(probe)[prop];
      };
      const actual: Record<string, string> = {};
      const expected: Record<string, string> = {};
      for (const [name, value] of Object.entries(table)) {
        actual[name] = resolve("color", `var(${name})`);
        expected[name] = resolve("color", value);
      }
      actual["--shadow-thumb"] = resolve("boxShadow", "var(--shadow-thumb)");
      expected["--shadow-thumb"] = resolve("boxShadow", shadow);
      const root = getComputedStyle(document.documentElement);
      actual["--accent-rgb"] = root.getPropertyValue("--accent-rgb").replace(/\s+/g, "");
      probe.remove();
      return { actual, expected };
    },
    { table, shadow },
  );
}

function panelAndBars(page: Page) {
  return page.evaluate(() => {
    const panel = document.createElement("div");
    panel.className = "panel";
    const inner = document.createElement("div");
    inner.style.color = "var(--secondary)";
    inner.style.borderColor = "var(--secondary-border)";
    panel.appendChild(inner);
    const bar = document.createElement("header");
    bar.className = "topbar-glass";
    document.body.append(panel, bar);
    const p = getComputedStyle(panel);
    const b = getComputedStyle(bar);
    const body = getComputedStyle(document.body);
    const out = {
      panelBackground: p.backgroundColor,
      panelSecondary: getComputedStyle(inner).color,
      panelSecondaryBorder: getComputedStyle(inner).borderTopColor,
      barBackdrop: b.backdropFilter || (b as unknown as { webkitBackdropFilter: string }).webkitBackdropFilter,
      barBorderBottom: `${b.borderBottomWidth} ${b.borderBottomStyle}`,
      barBackground: b.backgroundColor,
      bodyBackground: body.backgroundColor,
      bodyColor: body.color,
      bodyFont: body.fontFamily,
      bodyFeatures: body.fontFeatureSettings,
      colorScheme: getComputedStyle(document.documentElement).colorScheme,
      rootClass: document.documentElement.className,
    };
    panel.remove();
    bar.remove();
    return out;
  });
}

const rgb = (page: Page, value: string) =>
  page.evaluate((v) => {
    const d = document.createElement("div");
    d.style.color = v;
    document.body.appendChild(d);
    const c = getComputedStyle(d).color;
    d.remove();
    return c;
  }, value);

test("both theme tables, the panel, the top bar and the body; the toggle switches and remembers the theme", async () => {
  app = await openApp(env, { path: "/auth", colorScheme: "light" });
  const { page } = app;
  await page.getByRole("button", { name: "Dark mode", exact: true }).waitFor();

  for (const [index, mode] of (["light", "dark"] as const).entries()) {
    const table = Object.fromEntries(Object.entries(THEME).map(([k, v]) => [k, v[index]!]));
    const { actual, expected } = await readTheme(page, table, SHADOW_THUMB[index]!);
    expect({ mode, ...actual }).toEqual({ mode, ...expected, "--accent-rgb": ACCENT_RGB[index] });

    const look = await panelAndBars(page);
    expect(look.rootClass.split(/\s+/)).toContain(mode);
    expect(look.colorScheme).toBe(mode);
    expect(look.panelBackground).toBe(await rgb(page, mode === "light" ? "#fff" : "#12151c"));
    if (mode === "dark") {
      expect(look.panelSecondary).toBe(await rgb(page, "#3b82f61f"));
      expect(look.panelSecondaryBorder).toBe(await rgb(page, "#3b82f647"));
    }
    expect(look.barBackdrop.replace(/\s+/g, " ")).toMatch(/^blur\(12px\) saturate\((1\.4|140%)\)$/);
    expect(look.barBorderBottom).toBe("1px solid");
    expect(look.barBackground).toBe(expected["--glass-bg"]);
    expect(look.bodyBackground).toBe(expected["--background"]);
    expect(look.bodyColor).toBe(expected["--foreground"]);
    expect(look.bodyFont.split(",")[0]!.replace(/["']/g, "").trim()).toMatch(/^Inter/);
    for (const feature of ["cv11", "ss01", "ss03"]) expect(look.bodyFeatures).toContain(`"${feature}"`);

    if (mode === "light") await page.getByRole("button", { name: "Dark mode", exact: true }).click();
  }
  await page.getByRole("button", { name: "Light mode", exact: true }).waitFor();
  expect(await page.evaluate(() => localStorage.getItem("theme"))).toBe("dark");
  // The explicit choice outlives a reload under a light system theme.
  await page.reload();
  await page.getByRole("button", { name: "Light mode", exact: true }).waitFor();
  expect(await page.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
});

test("the system's dark preference is followed while the choice is \"system\"", async () => {
  app = await openApp(env, { path: "/auth", colorScheme: "dark" });
  await app.page.getByRole("button", { name: "Light mode", exact: true }).waitFor();
  await app.page.emulateMedia({ colorScheme: "light" });
  await app.page.getByRole("button", { name: "Dark mode", exact: true }).waitFor();
  expect(await app.page.evaluate(() => document.documentElement.className)).toMatch(/\blight\b/);
});

test("the bundled fonts load from the page's own files", async () => {
  app = await openApp(env, { path: "/auth" });
  // The whole stylesheet (the monospaced faces with it) comes with the scripts.
  await app.page.locator("#boot-sign-in").waitFor({ state: "detached" });
  const faces = await app.page.evaluate(async () => {
    await document.fonts.ready;
    const wanted = [
      ["Inter", "400"],
      ["Inter", "500"],
      ["Inter", "600"],
      ["Inter", "700"],
      ["JetBrains Mono", "400"],
      ["JetBrains Mono", "500"],
    ];
    const out: Record<string, boolean> = {};
    for (const [family, weight] of wanted) {
      const loaded = await document.fonts.load(`${weight} 16px "${family}"`, "Aa");
      out[`${family} ${weight}`] = loaded.some((f) => f.status === "loaded" && f.family.replace(/["']/g, "").startsWith(family!));
    }
    return out;
  });
  expect(faces).toEqual({
    "Inter 400": true,
    "Inter 500": true,
    "Inter 600": true,
    "Inter 700": true,
    "JetBrains Mono 400": true,
    "JetBrains Mono 500": true,
  });
  const fontFiles = await app.page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((e) => e.name)
      .filter((n) => /\.(woff2?|ttf)(\?|$)/.test(n)),
  );
  expect(fontFiles.length).toBeGreaterThan(0);
  for (const f of fontFiles) expect(new URL(f).origin).toBe(env.siteUrl);
});
