// What a person hears from audio-only projects: the application plays into a
// PulseAudio server of the test's own whose only sink is a null sink, and the sink's
// monitor is recorded while an MP3, an M4A and a FLAC project play (created from
// dropped files, each played for the first time). A silent recording fails. Ten new
// MP3 projects are each played once, and the web process must live through all.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { processesBelow, type AppSession } from "./harness.mjs";
import { screenshotWithUpdates } from "./preview.mjs";
import { freshHome, launch, saveScreenshot, signIn, startE2eEnvironment, type E2eEnvironment, type Home } from "./support";

const RATE = 48000;
const SINK = "tessaline_test_output";
// The fixtures' tone: 440 Hz at a peak of 0.3 (an RMS level of -13.5 dBFS).
const TONE = "aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=12";
// The frequency of the music dropped on a video project's timeline (Hz).
const MUSIC_HZ = 1000;
// A window this loud or louder is sound; silence reads far below it.
const AUDIBLE_DBFS = -45;

let env: E2eEnvironment;
let home: Home;
let sound: SoundServer;
let media: string;

const step = (what: string) => console.log(`[audio e2e] ${new Date().toISOString()} ${what}`);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// ---- the sound server ----

interface SoundServer {
  /** PULSE_SERVER for the application. */
  server: string;
  /** Records the null sink's monitor while `during` runs: signed 16-bit stereo frames at RATE. */
  record(during: () => Promise<void>): Promise<Int16Array>;
  stop(): Promise<void>;
}

async function startSoundServer(dir: string): Promise<SoundServer> {
  const run = join(dir, "run");
  const socket = join(dir, "native");
  for (const d of [run, join(dir, "home")]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const own = { ...process.env, HOME: join(dir, "home"), PULSE_RUNTIME_PATH: run, XDG_RUNTIME_DIR: run };
  const server = `unix:${socket}`;
  const daemon = spawn(
    "pulseaudio",
    [
      "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr", "--log-level=warning",
      "-L", `module-null-sink sink_name=${SINK} rate=${RATE} channels=2`,
      "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    ],
    { env: own, stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  daemon.stderr?.setEncoding("utf8").on("data", (d: string) => (log = (log + d).slice(-4000)));
  const client = { ...own, PULSE_SERVER: server };
  for (let i = 0; ; i++) {
    try {
      execFileSync("pactl", ["info"], { env: client, stdio: "ignore", timeout: 5000 });
      break;
    } catch {
      if (i > 100 || daemon.exitCode !== null) throw new Error(`the sound server did not start:\n${log}`);
      await sleep(100);
    }
  }
  return {
    server,
    async record(during) {
      const parec = spawn("parec", [`--device=${SINK}.monitor`, "--format=s16le", `--rate=${RATE}`, "--channels=2", "--latency-msec=20"], {
        env: client,
        stdio: ["ignore", "pipe", "pipe"],
      });
      const chunks: Buffer[] = [];
      parec.stdout.on("data", (c: Buffer) => chunks.push(c));
      try {
        await during();
      } finally {
        await stop(parec);
      }
      const all = Buffer.concat(chunks);
      return new Int16Array(all.buffer, all.byteOffset, Math.floor(all.byteLength / 2));
    },
    stop: () => stop(daemon),
  };
}

async function stop(child: ChildProcess) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await Promise.race([ended, sleep(3000).then(() => child.kill("SIGKILL"))]);
}

/** RMS level (dBFS, full scale 1.0) of each 100 ms of a recording. */
function levels(samples: Int16Array): number[] {
  const window = (RATE / 10) * 2;
  const out: number[] = [];
  for (let i = 0; i + window <= samples.length; i += window) {
    let sum = 0;
    for (let j = i; j < i + window; j++) sum += (samples[j]! / 32768) ** 2;
    out.push(10 * Math.log10(Math.max(sum / window, 1e-12)));
  }
  return out;
}

/** Level (dBFS) of one frequency in each 100 ms of a recording (Goertzel, left channel). */
function toneLevels(samples: Int16Array, hz: number): number[] {
  const n = RATE / 10;
  const k = (2 * Math.cos((2 * Math.PI * hz) / RATE));
  const out: number[] = [];
  for (let start = 0; (start + n) * 2 <= samples.length; start += n) {
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; i++) {
      const s0 = samples[(start + i) * 2]! / 32768 + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // A sine of amplitude A gives power (A n / 2)^2: its RMS level in dBFS.
    const amplitude = (2 * Math.sqrt(Math.max(power, 0))) / n;
    out.push(20 * Math.log10(Math.max(amplitude / Math.SQRT2, 1e-6)));
  }
  return out;
}

// ---- the application ----

/** The web process below the application (its pid), or null when there is none. */
function webProcess(app: AppSession): number | null {
  const driver = (app as unknown as { driver: ChildProcess }).driver;
  const found = processesBelow(driver.pid!).find((p: { comm: string; state: string }) => p.comm.startsWith("WebKitWebProc") && p.state !== "Z");
  return found ? found.pid : null;
}

// A control that is still fading in is "not interactable" for a moment: clicked again until it takes.
const clickText = (app: AppSession, t: string) =>
  app.waitFor(async () => (await app.click(await app.findByText(t)), true), { timeoutMs: 60_000, what: `a click on ${JSON.stringify(t)}` });
const clickCss = (app: AppSession, css: string) =>
  app.waitFor(async () => (await app.click(await app.find(css)), true), { timeoutMs: 60_000, what: `a click on ${css}` });

// With many files listed the dialog scrolls its button out of sight: pressed in the page.
const pressCreate = (app: AppSession, label: string) =>
  app.evaluate(`[...document.querySelectorAll("[role=dialog] button")].find((b) => b.innerText.trim() === a[0]).click();`, [label]);

async function drop(app: AppSession, paths: string[]) {
  await app.invoke("plugin:test|drop", { phase: "enter", paths, x: 400, y: 300 });
  await app.invoke("plugin:test|drop", { phase: "drop", paths, x: 400, y: 300 });
}

const text = (app: AppSession, t: string, timeoutMs = 20_000) =>
  app.waitFor(async () => ((await app.bodyText()) as string).includes(t), { timeoutMs, what: JSON.stringify(t) });

/** Creates one project per file from the projects page, by dropping the files on the dialog. */
async function createProjects(app: AppSession, paths: string[]) {
  await clickText(app, "New project");
  await text(app, "Create new project");
  await drop(app, paths);
  await text(app, `Video/audio only. ${paths.length}/10 selected.`);
  await pressCreate(app, paths.length > 1 ? "Create projects" : "Create project");
  await app.waitFor(() => app.evaluate(`return !document.querySelector("[role=dialog]");`), { what: "the dialog to close" });
}

/**
 * The editor link of the listed project called `name`. A card has no link while its
 * project is queued, uploading or transcribing: twelve projects made at once go
 * through the stand-in job service together, and on a slow machine that takes minutes.
 */
async function editorLink(app: AppSession, name: string): Promise<string> {
  try {
    return await app.waitFor(
      () =>
        app.evaluate(
          `const item = [...document.querySelectorAll("[data-testid=project-item]")].find((i) => i.querySelector("[title]")?.getAttribute("title") === a[0]);
           return item?.querySelector("a[href^='/editor/']")?.getAttribute("href") ?? (item?.closest("a[href^='/editor/']")?.getAttribute("href") ?? null);`,
          [name],
        ) as Promise<string | null>,
      { timeoutMs: 300_000, what: `the project ${name}` },
    );
  } catch (e) {
    const listed = await app
      .evaluate(`return [...document.querySelectorAll("[data-testid=project-item]")].map((i) => i.innerText.replace(/\\s+/g, " ").trim());`)
      .catch(() => null);
    console.log(`[audio e2e] listed: ${JSON.stringify(listed)} at ${await app.path()}`);
    saveScreenshot(`no-project-${name}.png`, await app.screenshot());
    throw e;
  }
}

/**
 * Presses Play until the toolbar shows Pause: a video's player may still be loading
 * the file and refuse the first press.
 */
async function startPlaying(app: AppSession) {
  const playing = () => app.evaluate(`return !!document.querySelector('[title="Pause"]');`) as Promise<boolean>;
  await app.waitFor(
    async () => {
      if (await playing()) return true;
      await clickCss(app, '[title="Play"]');
      await sleep(1000);
      return playing();
    },
    { timeoutMs: 120_000, what: "playback to start" },
  );
}

const timeCode = (app: AppSession) =>
  app.evaluate(`return (document.querySelector('[data-testid="current-time"]') || document.querySelector('[title="Click to edit time"]'))?.textContent ?? null;`) as Promise<string | null>;

/**
 * Waits until `count` projects are listed and none is busy: the grid is in the order of
 * the last change, so cards move while transcripts land, and a click meant for one
 * card could meet another.
 */
const projectsSettled = (app: AppSession, count: number) =>
  app.waitFor(
    () => app.evaluate(`return document.querySelectorAll("[data-testid=project-item]").length === a[0] && !document.querySelector("[data-busy]");`, [count]),
    { timeoutMs: 300_000, what: `${count} listed projects with their transcripts` },
  );

/** Opens a listed project, plays it for `ms`, pauses and goes back to the projects page. */
async function playOnce(app: AppSession, name: string, ms: number, during: (play: () => Promise<void>) => Promise<void> = (play) => play()) {
  const link = await editorLink(app, name);
  await app.clickWhenReady(`a[href="${link}"]`);
  await app.waitFor(async () => (await app.path()) === link, { timeoutMs: 30_000, what: `the editor of ${name} to open` });
  await app.waitFor(() => app.evaluate(`return !!document.querySelector('[title="Play"]') && !document.querySelector('[title="Play"]').disabled;`), {
    timeoutMs: 120_000,
    what: `the editor of ${name}`,
  });
  const before = await timeCode(app);
  await during(async () => {
    await startPlaying(app);
    await sleep(ms);
  });
  const after = await timeCode(app);
  await clickCss(app, '[title="Pause"]');
  expect(after, `the playhead of ${name} moves`).not.toBe(before);
  await clickCss(app, '[aria-label="Exit project"]');
  await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 60_000, what: "the projects page" });
}

beforeAll(async () => {
  env = await startE2eEnvironment();
  home = await freshHome();
  sound = await startSoundServer(join(home.root, "pulse"));
  media = join(home.root, "media");
  mkdirSync(media, { recursive: true });
  const ffmpeg = (out: string, codec: string[]) =>
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", TONE, "-ac", "2", ...codec, join(media, out)]);
  ffmpeg("Podcast.mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]);
  ffmpeg("Interview.m4a", ["-c:a", "aac", "-b:a", "128k"]);
  ffmpeg("Lecture.flac", ["-c:a", "flac"]);
  for (let i = 2; i <= 10; i++) copyFileSync(join(media, "Podcast.mp3"), join(media, `Podcast ${i}.mp3`));
  // A video whose own sound (played by the player) is the 440 Hz tone, and music at
  // 1 kHz to drop on its timeline (played by the mixer).
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=12", "-f", "lavfi", "-i", TONE,
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", join(media, "Holiday.mp4")]);
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `aevalsrc=0.3*sin(2*PI*${MUSIC_HZ}*t):s=48000:d=12`, "-ac", "2",
    "-c:a", "libvorbis", join(media, "Music.ogg")]);
}, 360_000);

afterAll(async () => {
  await sound?.stop();
  await env?.close();
  await home?.remove().catch(() => {});
});

test("audio-only projects are heard, and the first play of new MP3 projects never ends the web process", async () => {
  const app = await launch(env, home, { PULSE_SERVER: sound.server });
  try {
    step("sign in");
    await signIn(app, env);
    await text(app, "Hi Ada, let's create your first project");
    await clickText(app, "Create your first project");
    await text(app, "Create new project");
    const mp3s = ["Podcast.mp3", ...Array.from({ length: 9 }, (_, i) => `Podcast ${i + 2}.mp3`)];
    await drop(app, mp3s.map((n) => join(media, n)));
    await text(app, "Video/audio only. 10/10 selected.");
    await pressCreate(app, "Create projects");
    await app.waitFor(() => app.evaluate(`return !document.querySelector("[role=dialog]");`), { what: "the dialog to close" });
    await createProjects(app, [join(media, "Interview.m4a"), join(media, "Lecture.flac")]);
    await projectsSettled(app, 12);
    const web = webProcess(app);
    expect(web).not.toBeNull();

    const heard: Record<string, number[]> = {};
    for (const name of ["Podcast", "Interview", "Lecture"]) {
      step(`play ${name}, recording`);
      const recording = await sound.record(() => playOnce(app, name, 4000, async (play) => {
        await sleep(300);
        await play();
        await sleep(300);
      }));
      heard[name] = levels(recording);
      if (name === "Podcast") saveScreenshot("audio-only-playing.png", await screenshotWithUpdates(app));
    }
    for (const [name, l] of Object.entries(heard)) {
      const loud = l.filter((v) => v > AUDIBLE_DBFS);
      const sorted = [...l].sort((a, b) => b - a);
      console.log(`[audio e2e] ${name}: ${l.length} windows of 100 ms, ${loud.length} audible; loudest ${sorted[0]?.toFixed(1)} dBFS, median of the loudest half ${sorted[Math.floor(l.length / 4)]?.toFixed(1)} dBFS`);
      // About 4 s of the tone are heard (the start takes a moment; the pause ends it).
      expect.soft(loud.length, `${name} is heard`).toBeGreaterThan(25);
    }

    step("music dropped on a video project's timeline");
    await createProjects(app, [join(media, "Holiday.mp4")]);
    await projectsSettled(app, 13);
    await app.clickWhenReady(`a[href="${await editorLink(app, "Holiday")}"]`);
    await app.waitFor(() => app.evaluate(`return !!document.querySelector('[title="Play"]') && !document.querySelector('[title="Play"]').disabled;`), {
      timeoutMs: 120_000,
      what: "the editor of Holiday",
    });
    await drop(app, [join(media, "Music.ogg")]);
    await app.waitFor(() => app.evaluate(`return [...document.querySelectorAll("[aria-label]")].some((e) => e.getAttribute("aria-label")?.startsWith("Music"));`), {
      timeoutMs: 120_000,
      what: "the music on the timeline",
    });
    const withMusic = await sound.record(async () => {
      await startPlaying(app);
      await sleep(4000);
    });
    await clickCss(app, '[title="Pause"]');
    saveScreenshot("video-with-dropped-music.png", await screenshotWithUpdates(app));
    const music = toneLevels(withMusic, MUSIC_HZ);
    const ownSound = toneLevels(withMusic, 440);
    console.log(`[audio e2e] Holiday with Music: 1 kHz audible in ${music.filter((v) => v > AUDIBLE_DBFS).length} of ${music.length} windows (loudest ${Math.max(...music).toFixed(1)} dBFS); 440 Hz in ${ownSound.filter((v) => v > AUDIBLE_DBFS).length}`);
    expect.soft(music.filter((v) => v > AUDIBLE_DBFS).length, "the dropped music is heard").toBeGreaterThan(25);
    await clickCss(app, '[aria-label="Exit project"]');
    await app.waitFor(async () => (await app.path()) === "/projects", { timeoutMs: 60_000, what: "the projects page" });

    step("the first play of nine more new MP3 projects");
    for (const name of mp3s.slice(1).map((n) => n.replace(/\.mp3$/, ""))) {
      await playOnce(app, name, 1500);
      expect.soft(webProcess(app), `the web process after playing ${name}`).toBe(web);
    }
    expect(app.log.filter((l: string) => l.includes("web process ended"))).toEqual([]);
  } catch (e) {
    const shown = await app.bodyText().catch(() => null);
    console.log(`[audio e2e] failed at ${await app.path().catch(() => null)}, the page shows: ${JSON.stringify(shown)}`);
    await app.screenshot().then((png: Buffer) => saveScreenshot("audio-failed.png", png), () => {});
    console.log(`[audio e2e] the application's last lines:\n${app.log.slice(-80).join("\n")}`);
    throw e;
  } finally {
    await app.close();
  }
}, 900_000);
