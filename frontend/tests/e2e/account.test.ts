// The account flow in the real application (its test build, whose front-end talks to
// the stand-in services), driven through WebKitWebDriver under Xvfb.
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import type { AppSession } from "./harness.mjs";
import {
  NOT_AUTHENTICATED,
  TEST_USER,
  freshHome,
  launch,
  launchAgain,
  saveScreenshot,
  signIn,
  startE2eEnvironment,
  type E2eEnvironment,
  type Home,
} from "./support";

let env: E2eEnvironment;
beforeAll(async () => {
  env = await startE2eEnvironment();
});
afterAll(async () => {
  await env?.close();
});
beforeEach(async () => {
  await env.backend.reset();
  await env.jobService.reset();
});

type Skip = { skip: (note?: string) => void };

// Runs `run` on a fresh installation. A test build that still embeds the bare command
// page instead of the front-end has no account screens: such a run is skipped, saying so.
async function withApp(ctx: Skip, run: (app: AppSession, home: Home) => Promise<void>, extra: Record<string, string> = {}) {
  const home = await freshHome();
  let app: AppSession | null = null;
  try {
    app = await launch(env, home, extra);
    if (await app.script(`return !!document.getElementById("call") && !!document.getElementById("status");`))
      ctx.skip("the test build embeds the bare command page, not the front-end");
    await run(app, home);
  } finally {
    await app?.close();
    await home.remove();
  }
}

const atPath = (app: AppSession, path: string) =>
  app.waitFor(async () => (await app.path()) === path, { timeoutMs: 15_000, what: `the page at ${path}` });

const initials = (app: AppSession) =>
  app.script(`const b = document.querySelector('[aria-label="Open profile menu"]'); return b ? b.innerText.trim() : null;`);

// The screen has settled: no spinner, fonts ready, two animation frames later.
const settled = (app: AppSession) =>
  app.evaluate(`await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
                await new Promise((r) => setTimeout(r, 300)); return true;`);

async function toggleTheme(app: AppSession, to: "dark" | "light") {
  await app.click(await app.find(`button[aria-label="${to === "dark" ? "Dark mode" : "Light mode"}"]`));
  await app.waitFor(() => app.script(`return document.documentElement.classList.contains(arguments[0]);`, [to]), {
    what: `the ${to} theme`,
  });
}

test("sign-in shows the initials on /projects; sign-out returns to /auth and per-user commands then fail", async (ctx) => {
  await withApp(ctx, async (app) => {
    await atPath(app, "/auth");
    await app.waitFor(() => app.script("return !!document.querySelector('input[type=email]');"), { what: "the sign-in form" });
    await settled(app);
    saveScreenshot("sign-in-light.png", await app.screenshot());
    await toggleTheme(app, "dark");
    await settled(app);
    saveScreenshot("sign-in-dark.png", await app.screenshot());
    await toggleTheme(app, "light");

    await app.type(await app.find("input[type=email]"), TEST_USER.email);
    await app.type(await app.find("input[type=password]"), TEST_USER.password);
    await app.click(await app.findByText("Sign in"));
    await atPath(app, "/projects");
    await app.waitFor(async () => (await initials(app)) === "AL", { what: "the initials AL" });
    expect(await app.invoke("load_all_project_records")).toEqual(expect.any(Array));
    await settled(app);
    saveScreenshot("projects-light.png", await app.screenshot());
    await toggleTheme(app, "dark");
    await settled(app);
    saveScreenshot("projects-dark.png", await app.screenshot());

    await app.click(await app.find('[aria-label="Open profile menu"]'));
    await app.click(await app.findByText("Sign out"));
    await atPath(app, "/auth");
    await expect(app.invoke("load_all_project_records")).rejects.toThrow(NOT_AUTHENTICATED);
    const { sessions } = await env.backend.get("sessions");
    expect(sessions.filter((s: { active: boolean }) => s.active)).toEqual([]);
  });
});

test("a second launch with the sign-in callback link signs the running application in", async (ctx) => {
  await withApp(ctx, async (app, home) => {
    await atPath(app, "/auth");
    await app.click(await app.findByText("Continue with Google"));
    const opened = (await app.waitFor(async () => {
      const urls = (await app.invoke("plugin:test|opened")) as string[];
      return urls.length ? urls : null;
    }, { what: "the system browser to be asked for the sign-in page" })) as string[];
    const authorize = new URL(opened[0]!);
    expect(`${authorize.origin}${authorize.pathname}`).toBe(`${env.backendUrl}/auth/v1/authorize`);

    // The browser signs in at the provider and is sent to the app's callback link,
    // which the system hands to a new process of the application.
    const res = await fetch(authorize, { redirect: "manual" });
    const callback = res.headers.get("location")!;
    expect(callback).toMatch(/^tessaline:\/\/auth\/callback\?code=/);
    const second = await launchAgain(env, home, [callback]);
    expect(second.code).toBe(0);
    await atPath(app, "/projects");
    await app.waitFor(async () => (await initials(app)) === "GH", { what: "the initials GH" });
  });
});

test("a sign-in link that starts the application signs it in", async (ctx) => {
  const home = await freshHome();
  let app: AppSession | null = null;
  try {
    app = await launch(env, home);
    if (await app.script(`return !!document.getElementById("call") && !!document.getElementById("status");`))
      ctx.skip("the test build embeds the bare command page, not the front-end");
    await atPath(app, "/auth");
    await app.click(await app.findByText("Continue with Google"));
    const opened = (await app.waitFor(async () => {
      const urls = (await app!.invoke("plugin:test|opened")) as string[];
      return urls.length ? urls : null;
    }, { what: "the system browser to be asked for the sign-in page" })) as string[];
    // The application is closed before the browser comes back with the link, so the
    // system starts it with the link as its argument.
    await app.close();
    app = null;
    const res = await fetch(new URL(opened[0]!), { redirect: "manual" });
    const callback = res.headers.get("location")!;
    expect(callback).toMatch(/^tessaline:\/\/auth\/callback\?code=/);
    app = await launch(env, home, {}, [callback]);
    await atPath(app, "/projects");
    await app.waitFor(async () => (await initials(app!)) === "GH", { what: "the initials GH" });
  } finally {
    await app?.close();
    await home.remove();
  }
});

test("an update in the manifest shows the update button with its version", async (ctx) => {
  await env.backend.post("manifest", {
    manifest: {
      version: "9.9.9",
      notes: "A newer build",
      pub_date: "2026-12-01T00:00:00Z",
      platforms: {
        "linux-x86_64": { url: `${env.backendUrl}/storage/v1/object/public/app-updates/tessaline-9.9.9`, signature: "unused" },
      },
    },
  });
  await withApp(ctx, async (app) => {
    const probe = await app.invoke("plugin:updater|check").then(
      () => null,
      (e: Error) => e.message,
    );
    if (probe && /not found/.test(probe)) ctx.skip(`the shell's updater is not there yet (${probe})`);
    // The update button sits in the projects page's header.
    await atPath(app, "/auth");
    await signIn(app, env);
    await app.waitFor(() => app.script(`return [...document.querySelectorAll("button")].some((b) => b.innerText.trim() === "Update v9.9.9");`), {
      timeoutMs: 15_000,
      what: 'the button "Update v9.9.9"',
    });
    const manifestRequests = (await env.backend.log()).filter((r: { path: string }) => r.path.endsWith("/app-updates/latest.json"));
    expect(manifestRequests.length).toBeGreaterThan(0);
  });
});
