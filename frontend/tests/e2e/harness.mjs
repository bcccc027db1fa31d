// Drives the desktop application's test build end to end: a private X server
// (Xvfb), WebKitWebDriver on a loopback port, and a W3C WebDriver session whose
// browser is the test build (it accepts automation when TESSALINE_TEST_AUTOMATION is
// set). Each run gets fresh XDG directories, so stored sessions and preferences
// start empty unless a test keeps the directories for a second launch.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function collect(child, name) {
  const lines = [];
  for (const stream of [child.stdout, child.stderr]) {
    stream?.setEncoding("utf8");
    stream?.on("data", (d) => {
      for (const l of d.split("\n")) if (l) lines.push(`[${name}] ${l}`);
      if (lines.length > 2000) lines.splice(0, lines.length - 2000);
    });
  }
  return lines;
}

// One process's /proc/<pid>/stat: its name, state ("Z" once it has ended and waits
// to be reaped), parent and minor page faults; null when it is gone.
function readStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const close = stat.lastIndexOf(")");
    const fields = stat.slice(close + 2).split(" ");
    return { pid: Number(pid), comm: stat.slice(stat.indexOf("(") + 1, close), state: fields[0], ppid: Number(fields[1]), minflt: Number(fields[7]) };
  } catch {
    return null;
  }
}

const live = (stat) => stat !== null && stat.state !== "Z" && stat.state !== "X";

/** The processes below `pid` (below a WebKitWebDriver: the application and its helper processes), from /proc. */
export function processesBelow(pid) {
  const stats = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readStat(entry);
    if (stat) stats.set(stat.pid, stat);
  }
  const below = [];
  for (const stat of stats.values()) {
    for (let up = stat.ppid; up !== undefined && up > 1; up = stats.get(up)?.ppid) {
      if (up === pid) {
        below.push(stat);
        break;
      }
    }
  }
  return below;
}

async function stopChild(child, graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  if ((await Promise.race([exited.then(() => true), sleep(graceMs).then(() => false)])) === false) {
    child.kill("SIGKILL");
    await exited;
  }
}

// Starts Xvfb on a display it picks itself; resolves to {display, stop}.
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    child.stdio[3].setEncoding("utf8");
    child.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
    setTimeout(() => reject(new Error("Xvfb did not start within 10 s")), 10_000);
  });
  return { display, stop: () => stopChild(child) };
}

// Fresh XDG directories for one installation of the application.
export async function freshHome() {
  const root = await mkdtemp(join(tmpdir(), "tessaline-e2e-"));
  const dirs = {
    root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_RUNTIME_DIR: join(root, "run"),
    HOME: join(root, "home"),
  };
  for (const [k, v] of Object.entries(dirs)) if (k !== "root") await mkdir(v, { recursive: true, mode: 0o700 });
  // The web process may still be writing its caches for a moment after the app ended.
  return { ...dirs, remove: () => rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }) };
}

export class WebDriverError extends Error {}

/** What an error of a session whose page's web process crashed says (scripts/test.sh looks for it). */
export const WEB_PROCESS_CRASHED = "[the page's web process crashed]";

// A W3C WebDriver session on WebKitWebDriver, whose browser is `app`.
export class AppSession {
  static async start({ app, env, args = [], readyTimeoutMs = 20_000 }) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: { ...process.env, ...env, TESSALINE_TEST_AUTOMATION: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const log = collect(driver, "driver");
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10_000;
    for (;;) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        await stopChild(driver);
        throw new Error(`WebKitWebDriver did not start:\n${log.join("\n")}`);
      }
      await sleep(50);
    }
    const s = new AppSession(base, driver, log);
    s.display = env?.DISPLAY ?? process.env.DISPLAY;
    try {
      const created = await s.request("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: app, args } } },
      });
      s.id = created.sessionId;
      await s.waitFor(() => s.script("return !!document.querySelector('#root') && document.readyState === 'complete';"), {
        timeoutMs: readyTimeoutMs,
        what: "the page to load",
      });
    } catch (e) {
      await s.close();
      throw new Error(`${e.message}\n${log.join("\n")}`);
    }
    return s;
  }

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
    this.id = null;
    this.display = undefined;
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : {};
    if (!res.ok || (json.value && json.value.error)) {
      const v = json.value ?? {};
      // A session ends with its page's web process; said so, for the run's summary.
      const crashed = v.error === "invalid session id" && this.log?.some((l) => l.includes("the web process ended (crashed)"));
      throw new WebDriverError(`${method} ${path}: ${v.error ?? res.status} ${v.message ?? text}${crashed ? ` ${WEB_PROCESS_CRASHED}` : ""}`);
    }
    return json.value;
  }

  cmd(method, path, body) {
    return this.request(method, `/session/${this.id}${path}`, body);
  }

  // Runs a function body in the page; with `async`, the body's promise is awaited.
  script(body, args = []) {
    return this.cmd("POST", "/execute/sync", { script: body, args });
  }

  // Runs `async (...args) => { body }` in the page and resolves with its value, or
  // rejects with the page's error text.
  async evaluate(body, args = []) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: true, v: v === undefined ? null : v }),
              (e) => done({ ok: false, e: typeof e === "string" ? e : (e && e.message) || String(e) }));`;
    const r = await this.cmd("POST", "/execute/async", { script: wrapped, args });
    if (!r.ok) throw new Error(r.e);
    return r.v;
  }

  async waitFor(check, { timeoutMs = 10_000, intervalMs = 100, what = "a condition" } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await check();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
      await sleep(intervalMs);
    }
  }

  // Reloads the page and resolves once a new document has taken the old one's place.
  // `location.reload()` only asks for it: on a busy machine the old document can still
  // answer for a while, so a wait for what the new page shows could be met by the old.
  async reload({ timeoutMs = 30_000 } = {}) {
    await this.evaluate("window.__tessalineBeforeReload = true; location.reload();");
    await this.waitFor(() => this.script("return window.__tessalineBeforeReload !== true && document.readyState !== 'loading';"), {
      timeoutMs,
      what: "the reloaded page",
    });
  }

  bodyText() {
    return this.script("return document.body ? document.body.innerText : '';");
  }

  path() {
    return this.script("return location.pathname;");
  }

  // The first element matching `css`, waiting for it to appear. Elements of the static
  // sign-in form that index.html shows until the page takes it over are not the
  // page's own (their buttons take no clicks): they are passed over.
  async find(css, { timeoutMs = 10_000 } = {}) {
    const v = await this.waitFor(
      () =>
        this.script(
          `return [...document.querySelectorAll(arguments[0])].find((e) => !e.closest("#boot-sign-in")) || null;`,
          [css],
        ),
      { timeoutMs, what: `an element matching ${css}` },
    );
    return Object.values(v)[0];
  }

  // The element that shows `text` exactly (buttons, links, labels), waiting for it
  // to appear.
  async findByText(text, { tags = "button, a, label, [role=menuitem], [role=button]", timeoutMs = 10_000 } = {}) {
    const el = await this.waitFor(
      () =>
        this.script(
          `const [t, tags] = arguments;
           return [...document.querySelectorAll(tags)].find((e) => e.innerText.trim() === t && e.getClientRects().length > 0 && !e.closest("#boot-sign-in")) || null;`,
          [text, tags],
        ),
      { timeoutMs, what: `a visible element with the text ${JSON.stringify(text)}` },
    );
    return Object.values(el)[0];
  }

  click(elementId) {
    return this.cmd("POST", `/element/${elementId}/click`, {});
  }

  // Clicks the first element matching `css` once it is laid out and the topmost
  // element at its centre (rows just re-rendered or re-sorted may not be for a frame).
  // A click the driver refuses as not interactable did not happen and is tried again.
  async clickWhenReady(css, { timeoutMs = 10_000 } = {}) {
    await this.waitFor(
      async () => {
        const el = await this.script(
          `const e = document.querySelector(arguments[0]);
           if (!e) return null;
           e.scrollIntoView({ block: "nearest" });
           const r = e.getBoundingClientRect();
           if (r.width === 0 || r.height === 0) return null;
           const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return top && (top === e || e.contains(top)) ? e : null;`,
          [css],
        );
        if (!el) return false;
        try {
          await this.click(Object.values(el)[0]);
          return true;
        } catch (e) {
          if (e instanceof WebDriverError && /not interactable|click intercepted/.test(e.message)) return false;
          throw e;
        }
      },
      { timeoutMs, what: `${css} to be ready for a click` },
    );
  }

  async type(elementId, text) {
    await this.cmd("POST", `/element/${elementId}/clear`, {});
    return this.cmd("POST", `/element/${elementId}/value`, { text });
  }

  // WebKitWebDriver's snapshot waits for the page's next presentation update; on a
  // busy machine it can wait for good. After `timeoutMs` the Xvfb display `display`
  // is grabbed instead (without a display the wait's failure is passed on).
  async screenshot({ timeoutMs = 20_000, display = this.display } = {}) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no snapshot within ${timeoutMs} ms`)), timeoutMs);
    });
    try {
      return Buffer.from(await Promise.race([this.cmd("GET", "/screenshot"), late]), "base64");
    } catch (error) {
      if (!display) throw error;
      return execFileSync("import", ["-display", display, "-window", "root", "png:-"]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Calls a command over the page's native channel.
  invoke(cmd, args = {}) {
    return this.evaluate("return await window.__TESSALINE__.invoke(a[0], a[1]);", [cmd, args]);
  }

  async close() {
    // The application is the driver's child, and the driver ends it a few hundred ms
    // after the session's deletion has been answered (an answer that is an error, "no
    // such window", as the session's window goes with it). A driver stopped before
    // then leaves the application running, and a launch in the same home meanwhile
    // would be handed to it by the single-instance guard. So the close waits for the
    // application to end (3 s) before it stops the driver; what is left after that is
    // named (reportLingering) and killed.
    const app = this.driver && this.driver.exitCode === null ? processesBelow(this.driver.pid).filter(live).map((p) => p.pid) : [];
    const alive = (pid) => live(readStat(pid));
    const ended = async (ms) => {
      const deadline = Date.now() + ms;
      while (app.some(alive) && Date.now() < deadline) await sleep(20);
      return !app.some(alive);
    };
    if (this.id) {
      try {
        // A command the driver never answered (a stuck snapshot) can hold the session.
        await Promise.race([
          this.request("DELETE", `/session/${this.id}`),
          new Promise((resolve) => setTimeout(resolve, 15_000).unref()),
        ]);
      } catch {
        // the answer to a deletion is an error as the window goes; the app may be gone
      }
      this.id = null;
      await ended(3000);
    }
    await stopChild(this.driver);
    if (await ended(500)) return;
    reportLingering(app.filter(alive));
    for (const pid of app.filter(alive)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended meanwhile
      }
    }
  }
}

// Processes still there after a close: named in the log and, where gdb is at hand,
// each thread's stack written beside the test's other output, so what they wait for
// can be read after the run.
function reportLingering(pids) {
  const out = process.env.TESSALINE_E2E_OUTPUT;
  for (const pid of pids) {
    const stat = readStat(pid);
    if (!stat) continue;
    let where = "";
    if (out && existsSync("/usr/bin/gdb")) {
      try {
        const stacks = execFileSync("/usr/bin/gdb", ["-batch", "-ex", "thread apply all bt 30", "-p", String(pid)], {
          timeout: 20_000,
          stdio: ["ignore", "pipe", "pipe"],
        }).toString();
        mkdirSync(out, { recursive: true });
        const file = join(out, `still-running-${pid}-${stat.comm.replace(/[^\w.-]/g, "")}.txt`);
        writeFileSync(file, stacks);
        where = `; its threads' stacks: ${file}`;
      } catch {
        // no stacks: the name alone
      }
    }
    console.log(`[harness] still running after the session was closed: ${pid} ${stat.comm} (${stat.state})${where}`);
  }
}

// Runs the test build once more as a second launch (the single-instance guard hands
// its arguments to the running one) and waits for it to exit.
export function secondLaunch(app, env, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(app, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    const log = collect(child, "second");
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the second launch did not exit within 10 s\n${log.join("\n")}`));
    }, 10_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve({ code, log });
    });
  });
}
