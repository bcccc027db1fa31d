// The account flow of the built page in Chromium, against the stand-in hosted
// backend and the fake native channel.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { openApp, startPageEnvironment, TEST_USER, type AppPage, type PageEnvironment } from "../support/page";

let env: PageEnvironment;
let app: AppPage | null = null;

beforeAll(async () => {
  env = await startPageEnvironment();
});
afterAll(async () => {
  await env?.close();
});
beforeEach(async () => {
  await env.backend.reset();
  await env.jobService.reset();
});
afterEach(async () => {
  // Nothing the page did may have left this machine.
  const off = app?.offLoopback ?? [];
  await app?.context.close();
  app = null;
  expect(off).toEqual([]);
});

const SCREENSHOT_DIR = process.env.TESSALINE_TEST_OUTPUT ?? join(tmpdir(), "tessaline-page-output");
const LAST_EMAIL = "tessaline.auth.last-email";
const REMEMBER = "tessaline.auth.remember-session";

async function open(options: Parameters<typeof openApp>[1] = {}) {
  app = await openApp(env, { path: "/auth", ...options });
  return app;
}

const visible = (page: Page, text: string) => page.getByText(text, { exact: true }).first().waitFor({ state: "visible", timeout: 10_000 });
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

async function signIn(page: Page, email: string, password: string) {
  await page.getByLabel("Email", { exact: true }).fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await button(page, "Sign in").click();
}

async function backendUserId(email: string) {
  const { sessions } = await env.backend.get("sessions");
  return sessions.find((s: { email: string }) => s.email === email)?.userId as string | undefined;
}

describe("sign-in", () => {
  test("a wrong password shows the service's text; the right one reaches /projects as the activated user", async () => {
    const { page, calls } = await open();
    await visible(page, "Welcome back");
    await visible(page, "Sign in to continue to your projects");

    await signIn(page, TEST_USER.email, "wrong password");
    await visible(page, "Invalid login credentials");
    expect(page.url()).toMatch(/\/auth$/);

    await signIn(page, TEST_USER.email, TEST_USER.password);
    await page.waitForURL(/\/projects$/);
    await page.getByTestId("profile-initials").filter({ hasText: "AL" }).waitFor();

    const userId = await backendUserId(TEST_USER.email);
    const names = (await calls()).map((c) => c.cmd);
    const set = names.indexOf("set_current_user");
    expect(set).toBeGreaterThanOrEqual(0);
    expect(names.indexOf("migrate_legacy_storage_to_user", set)).toBeGreaterThan(set);
    expect((await calls("set_current_user")).every((c) => c.args.userId === userId)).toBe(true);
    expect(await app!.currentUser()).toBe(userId);
    expect(await page.evaluate((k) => localStorage.getItem(k), LAST_EMAIL)).toBe(TEST_USER.email);

    // Signing out clears the native user and comes back to the sign-in screen with the
    // last e-mail filled in.
    await page.getByRole("button", { name: "Open profile menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.waitForURL(/\/auth$/);
    expect(await app!.currentUser()).toBeNull();
    expect((await calls("clear_current_user")).length).toBeGreaterThan(0);
    await expect.poll(() => page.getByLabel("Email", { exact: true }).inputValue()).toBe(TEST_USER.email);
  });

  test("the form's own checks come before any request", async () => {
    const { page } = await open();
    await button(page, "Sign in").click();
    await visible(page, "Please enter a valid email");
    await visible(page, "Password is required");
    const log = await env.backend.log();
    expect(log.filter((r: { path: string }) => r.path.startsWith("/auth/v1/token"))).toEqual([]);
  });

  test("with Remember me off a reload signs out; with it on the session is restored", async () => {
    const { page } = await open();
    await page.getByLabel("Remember me").uncheck();
    await signIn(page, TEST_USER.email, TEST_USER.password);
    await page.waitForURL(/\/projects$/);
    expect(await page.evaluate((k) => localStorage.getItem(k), REMEMBER)).toBe("false");
    await page.reload();
    await page.waitForURL(/\/auth$/);
    await visible(page, "Welcome back");

    await page.getByLabel("Remember me").check();
    await signIn(page, TEST_USER.email, TEST_USER.password);
    await page.waitForURL(/\/projects$/);
    await page.reload();
    await page.getByTestId("profile-initials").filter({ hasText: "AL" }).waitFor();
    expect(page.url()).toMatch(/\/projects$/);
  });

  test("a backend that never answers keeps \"Loading...\" for at most 8 s, then the sign-in screen", async () => {
    const { page } = await open();
    // A session that is about to expire makes the client refresh it at start-up.
    await env.backend.post("settings", { tokenLifetimeSeconds: 20 });
    await signIn(page, TEST_USER.email, TEST_USER.password);
    await page.waitForURL(/\/projects$/);
    await env.backend.rules([{ path: "/auth/v1/**", hang: true }]);

    // How long the page itself showed "Loading...", by its own clock.
    await app!.context.addInitScript(() => {
      const w = window as unknown as { __loading: { shown?: number; gone?: number } };
      w.__loading = {};
      new MutationObserver(() => {
        const showing = document.body?.innerText.includes("Loading...") ?? false;
        if (showing && w.__loading.shown === undefined) w.__loading.shown = performance.now();
        if (!showing && w.__loading.shown !== undefined && w.__loading.gone === undefined) w.__loading.gone = performance.now();
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await page.reload();
    await page.waitForURL(/\/auth$/, { timeout: 15_000 });
    const { shown, gone } = await page.evaluate(() => (window as unknown as { __loading: { shown: number; gone: number } }).__loading);
    // The 8000 ms timer, plus the moment the page takes to show the next screen.
    expect(gone - shown).toBeLessThan(8_500);
    expect(gone - shown).toBeGreaterThan(6_000);
    await visible(page, "Welcome back");
    const hung = (await env.backend.log()).filter((r: { hung?: boolean }) => r.hung);
    expect(hung.length).toBeGreaterThan(0);
  }, 40_000);
});

describe("sign-up and password reset", () => {
  test("sign-up: texts, checks, the service's error, and the confirmation screen", async () => {
    const { page } = await open();
    await button(page, "Sign up").click();
    await visible(page, "Create your account");
    await visible(page, "Get started with Tessaline in seconds");
    await visible(page, "Or sign up with email");
    expect(await page.getByPlaceholder("Your name").count()).toBe(1);
    expect(await page.getByPlaceholder("At least 8 characters").count()).toBe(1);
    expect(await page.getByPlaceholder("Confirm your password").count()).toBe(1);

    await button(page, "Create account").click();
    for (const text of ["Name is required", "Please enter a valid email", "Password must be at least 8 characters", "Please confirm your password"])
      await visible(page, text);

    await page.getByLabel("Name", { exact: true }).fill("Mary Somerville");
    await page.getByLabel("Email", { exact: true }).fill(TEST_USER.email);
    await page.getByLabel("Password", { exact: true }).fill("long enough");
    await page.getByLabel("Confirm password", { exact: true }).fill("long enougH");
    await button(page, "Create account").click();
    await visible(page, "Passwords don't match");

    await page.getByLabel("Confirm password", { exact: true }).fill("long enough");
    await button(page, "Create account").click();
    await visible(page, "User already registered");

    await page.getByLabel("Email", { exact: true }).fill("mary@example.com");
    await button(page, "Create account").click();
    await visible(page, "Check your inbox");
    await visible(page, "We sent a confirmation link to verify your email and finish sign up.");
    const { messages } = await env.backend.get("outbox");
    expect(messages).toEqual([expect.objectContaining({ to: "mary@example.com", kind: "signup" })]);
    const signup = (await env.backend.log()).find((r: { path: string; status: number }) => r.path === "/auth/v1/signup" && r.status === 200);
    expect(signup.body.data).toEqual({ full_name: "Mary Somerville" });

    await button(page, "Back to sign in").click();
    await visible(page, "Welcome back");
  });

  test("password reset: texts, the e-mail check, and the confirmation naming the address", async () => {
    const { page } = await open({ localStorage: { [LAST_EMAIL]: "not-an-address" } });
    await button(page, "Forgot password?").click();
    await visible(page, "Reset your password");
    await visible(page, "Enter your email and we'll send you a reset link");
    expect(await page.getByLabel("Email", { exact: true }).inputValue()).toBe("not-an-address");
    await button(page, "Send reset link").click();
    await visible(page, "Please enter a valid email");

    await page.getByLabel("Email", { exact: true }).fill(TEST_USER.email);
    await button(page, "Send reset link").click();
    await visible(page, "Check your inbox");
    const text = await page.locator("body").innerText();
    expect(text.replace(/\s+/g, " ")).toContain(`If an account exists for ${TEST_USER.email}, we've sent a link to reset your password.`);
    await page.locator("b, strong").filter({ hasText: TEST_USER.email }).first().waitFor();
    const { messages } = await env.backend.get("outbox");
    expect(messages).toEqual([expect.objectContaining({ to: TEST_USER.email, kind: "recovery" })]);
    expect(new URL(messages[0].link).protocol).toBe("tessaline:");
  });
});

describe("deep links", () => {
  test("Google sign-in comes back as tessaline://auth/callback and the code is exchanged", async () => {
    const { page, calls, emit } = await open();
    await button(page, "Continue with Google").click();
    await expect.poll(async () => (await calls("open_external_url")).length).toBe(1);
    const [opened] = await calls("open_external_url");
    const authorize = new URL(String(opened!.args.url));
    expect(`${authorize.origin}${authorize.pathname}`).toBe(`${env.backendUrl}/auth/v1/authorize`);
    expect(authorize.searchParams.get("redirect_to")).toBe("tessaline://auth/callback");

    // Links that are not the callback, or carry no code, do nothing.
    await emit("deep-link://new-url", ["tessaline://elsewhere/path?code=abc", "tessaline://auth/callback", "not a url"]);
    // The system browser: the provider sends it straight back to the app.
    const res = await fetch(authorize, { redirect: "manual" });
    const callback = res.headers.get("location")!;
    expect(callback).toMatch(/^tessaline:\/\/auth\/callback\?code=/);
    expect(await emit("deep-link://new-url", [callback])).toBe(1);
    await page.waitForURL(/\/projects$/);
    await page.getByTestId("profile-initials").filter({ hasText: "GH" }).waitFor();
    const exchanges = (await env.backend.log()).filter((r: { path: string; query: { grant_type?: string } }) => r.path === "/auth/v1/token" && r.query.grant_type === "pkce");
    expect(exchanges).toHaveLength(1);
  });

  test("a reset link in the /auth/callback path form signs the user in", async () => {
    const { page, emit } = await open();
    await button(page, "Forgot password?").click();
    await page.getByLabel("Email", { exact: true }).fill(TEST_USER.email);
    await button(page, "Send reset link").click();
    await visible(page, "Check your inbox");
    const { messages } = await env.backend.get("outbox");
    const code = new URL(messages[0].link).searchParams.get("code");
    await emit("deep-link://new-url", [`tessaline://localhost/auth/callback?code=${code}`]);
    await page.waitForURL(/\/projects$/);
    expect(await app!.currentUser()).toBe(await backendUserId(TEST_USER.email));
  });
});

describe("the sign-in form before the scripts", () => {
  test("index.html shows it at once; the page takes it over with what was typed, where it was", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { page } = await open({
      path: "/",
      waitUntil: "commit",  // the held script holds the load event back too
      localStorage: { [LAST_EMAIL]: "last@example.com", [REMEMBER]: "false" },
      // The entry script waits until the test has typed into the static form.
      beforeLoad: (context) =>
        context.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
          await held;
          await route.continue();
        }),
    });
    const email = page.locator("#boot-sign-in #signin-email");
    await email.waitFor();
    expect(new URL(page.url()).pathname).toBe("/auth");
    expect(await email.inputValue()).toBe("last@example.com");
    expect(await page.locator("#boot-sign-in [role=checkbox]").getAttribute("aria-checked")).toBe("false");
    const before = await email.boundingBox();
    await email.fill("typed@example.com");
    const password = page.locator("#boot-sign-in #signin-password");
    await password.pressSequentially("secret-1");
    release();

    await page.locator("#boot-sign-in").waitFor({ state: "detached" });
    expect(await page.locator("#signin-email").count()).toBe(1);
    expect(await page.locator("#signin-email").inputValue()).toBe("typed@example.com");
    expect(await page.locator("#signin-password").inputValue()).toBe("secret-1");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("signin-password");
    expect(await page.getByRole("checkbox", { name: "Remember me" }).getAttribute("aria-checked")).toBe("false");
    // The same place on the screen: the static form is the page's own.
    const after = await page.locator("#signin-email").boundingBox();
    for (const k of ["x", "y", "width", "height"] as const) expect(Math.abs(after![k] - before![k])).toBeLessThanOrEqual(1);
    // And it signs in.
    await page.locator("#signin-password").fill(TEST_USER.password);
    await page.locator("#signin-email").fill(TEST_USER.email);
    await button(page, "Sign in").click();
    await page.waitForURL(/\/projects$/);
  });

  /** Kept by the page at the static form's first frame: when, and how many of the fonts it preloads had come. */
  const recordFirstFrame = () =>
    document.addEventListener("tessaline:sign-in-form-shown", () => {
      const fonts = [...document.querySelectorAll<HTMLLinkElement>('link[rel="preload"][as="font"]')];
      (window as unknown as { __firstFrame: unknown }).__firstFrame = {
        at: performance.now(),
        preloads: fonts.length,
        fetched: fonts.filter((l) => performance.getEntriesByName(l.href).length > 0).length,
      };
    });
  const firstFrameOf = (page: Page) =>
    page
      .waitForFunction(() => (window as unknown as { __firstFrame?: unknown }).__firstFrame)
      .then((h) => h.jsonValue() as Promise<{ at: number; preloads: number; fetched: number }>);

  interface Look {
    element: string;
    styles: Record<string, Record<string, string>>;
  }

  /** The computed styles of every element of the form (and of the page's root and body), their pseudo-elements' too. */
  const lookOf = (page: Page, scope: string) =>
    page.evaluate(async (scope) => {
      await document.fonts.ready;
      for (const animation of document.getAnimations()) animation.finish();
      const styleOf = (el: Element, pseudo: string | null) => {
        const computed = getComputedStyle(el, pseudo);
        const out: Record<string, string> = {};
        for (let i = 0; i < computed.length; i++) out[computed[i]!] = computed.getPropertyValue(computed[i]!);
        return out;
      };
      const elements = [document.documentElement, document.body, ...document.querySelectorAll(`${scope} header *, ${scope} main *`)];
      return elements.map((el, i) => {
        const styles: Record<string, Record<string, string>> = { "": styleOf(el, null), "::before": styleOf(el, "::before"), "::after": styleOf(el, "::after") };
        if (el instanceof HTMLInputElement) styles["::placeholder"] = styleOf(el, "::placeholder");
        return { element: `${i} ${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}`, styles };
      });
    }, scope) as Promise<Look[]>;

  const styleChanges = (before: Look[], after: Look[]) =>
    before.flatMap((b, i) =>
      Object.entries(b.styles).flatMap(([pseudo, style]) =>
        Object.entries(style)
          .filter(([prop, value]) => after[i]?.styles[pseudo]?.[prop] !== value)
          .map(([prop, value]) => `${b.element}${pseudo} ${prop}: ${value} -> ${after[i]?.styles[pseudo]?.[prop]}`),
      ),
    );
  /**
   * The boxes of the form's parts, rounded to whole pixels. (The page's own form draws
   * the theme button's icon of the theme and drops the hidden check mark, so their
   * insides are not compared; nor is the check box's invisible input.)
   */
  const boxesOf = (page: Page, scope: string) =>
    page.evaluate(
      (scope) =>
        [...document.querySelectorAll(`${scope} :is(header, main) :is(section, img, h1, p, form, label, button, input:not([aria-hidden=true]), [role=alert])`)].map((el) => {
          const r = el.getBoundingClientRect();
          return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} ${[r.x, r.y, r.width, r.height].map(Math.round).join(" ")}`;
        }),
      scope,
    );

  test.each([
    { theme: "light", stored: {} },
    { theme: "dark", stored: { theme: "dark", [LAST_EMAIL]: "last@example.com", [REMEMBER]: "false" } },
  ])("its first frame has every rule it uses ($theme): the whole stylesheet and the page's own form change no style and no box", async ({ theme, stored }) => {
    const hold = () => {
      let resolve!: () => void;
      const promise = new Promise<void>((r) => (resolve = r));
      return { promise, resolve };
    };
    const holds = { css: hold(), entry: hold() };
    const { page } = await open({
      path: "/",
      waitUntil: "commit",
      localStorage: stored,
      beforeLoad: async (context) => {
        await context.addInitScript(recordFirstFrame);
        await context.route(/\/assets\/[^/]+\.css$/, async (route) => {
          await holds.css.promise;
          await route.continue();
        });
        await context.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
          await holds.entry.promise;
          await route.continue();
        });
      },
    });
    await page.locator("#boot-sign-in #signin-email").waitFor();
    // The form comes once its fonts have (or, on a slow start, once the wait is over).
    const shown = await firstFrameOf(page);
    expect(shown.preloads).toBeGreaterThan(0);
    if (shown.at < 250) expect(shown.fetched).toBe(shown.preloads);
    const loaded = () => page.evaluate(() => [...document.styleSheets].filter((s) => s.href !== null).length);
    expect(await loaded()).toBe(0);
    const firstFrame = await lookOf(page, "#boot-sign-in");
    const firstBoxes = await boxesOf(page, "#boot-sign-in");
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await page.screenshot({ path: join(SCREENSHOT_DIR, `sign-in-first-frame-${theme}.png`) });
    await page.locator("#boot-sign-in #signin-email").focus();
    const focused = await lookOf(page, "#boot-sign-in");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());

    holds.css.resolve();
    await expect.poll(loaded, { timeout: 10_000 }).toBe(1);
    expect(styleChanges(firstFrame, await lookOf(page, "#boot-sign-in"))).toEqual([]);
    await page.locator("#boot-sign-in #signin-email").focus();
    expect(styleChanges(focused, await lookOf(page, "#boot-sign-in"))).toEqual([]);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());

    holds.entry.resolve();
    await page.locator("#boot-sign-in").waitFor({ state: "detached" });
    await page.evaluate(() => document.fonts.ready);
    expect(await boxesOf(page, "#root")).toEqual(firstBoxes);
    await page.screenshot({ path: join(SCREENSHOT_DIR, `sign-in-taken-over-${theme}.png`) });
  });

  test("the form waits for its fonts for 250 ms at most", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { page } = await open({
      path: "/",
      waitUntil: "commit",
      beforeLoad: async (context) => {
        await context.addInitScript(recordFirstFrame);
        await context.route(/\.woff2$/, async (route) => {
          await held;
          await route.continue();
        });
      },
    });
    await page.locator("#boot-sign-in #signin-email").waitFor();
    const shown = await firstFrameOf(page);
    release();
    expect(shown).toMatchObject({ fetched: 0 });
    expect(shown.preloads).toBeGreaterThan(0);
    expect(shown.at).toBeGreaterThanOrEqual(250);
  });

  test("a stored session shows no sign-in form before the scripts", async () => {
    const { page } = await open({ path: "/" });
    await signIn(page, TEST_USER.email, TEST_USER.password);
    await page.waitForURL(/\/projects$/);
    await page.reload();
    expect(await page.evaluate(() => document.getElementById("boot-sign-in"))).toBeNull();
    await page.waitForURL(/\/projects$/);
  });
});
