// The desktop application end to end, under a private X server: the window and the
// embedded page, the command bridge (JSON small and large, errors, raw bytes, concurrency), events
// from native threads, the page's security rules, single instance with deep links,
// persistence of website data, and the fatal start-up path without a display.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "shell/harness.hpp"
#include "support/test_host.hpp"

#ifndef TESSALINE_SHELL_TEST_APP
#error "the shell tests need the desktop application (configure with TESSALINE_BUILD_SHELL=ON)"
#endif

namespace {

using namespace tessaline;
using namespace tessaline::shell_testing;
using tessaline::testing::TempDir;
using namespace std::chrono_literals;

const std::string kTestApp = TESSALINE_SHELL_TEST_APP;
const std::string kApp = TESSALINE_SHELL_APP;

// Runs the test build once with `script` (through `launcher`, a command and its
// arguments that start it, when given); returns the page's result.
Json run_page(const AppDirs& dirs, const VirtualDisplay& display, const std::string& script, const std::string& tag,
              std::map<std::string, std::optional<std::string>> extra = {}, std::vector<std::string> launcher = {}) {
  std::string command = kTestApp;
  if (!launcher.empty()) {
    command = launcher.front();
    launcher.erase(launcher.begin());
    launcher.push_back(kTestApp);
  }
  auto app = start_app(command, dirs, display.name(), script, tag, std::move(extra), launcher);
  auto rc = app->wait(60s * kSlow);
  std::string log = slurp(dirs.root / (tag + ".log"));
  EXPECT_TRUE(rc.has_value()) << "the application did not finish; log:\n" << log;
  EXPECT_EQ(rc.value_or(-1), 0) << log;
  std::string out = slurp(dirs.root / (tag + ".json"));
  EXPECT_FALSE(out.empty()) << "no result from the page; log:\n" << log;
  Json result = Json::parse(out, nullptr, false);
  EXPECT_FALSE(result.is_discarded()) << out;
  EXPECT_FALSE(result.contains("scriptError")) << out << "\n" << log;
  return result;
}

TEST(Shell, PageShowsAndCallsCommandsThroughTheBridge) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  fs::path shot = tmp / "window.png";
  Json r = run_page(dirs, display, R"JS(
    const t = window.__TESSALINE__;
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const out = {};
    out.ping = await settle(t.invoke("ping"));
    out.platform = await settle(t.invoke("get_platform"));
    out.unknown = await settle(t.invoke("no_such_command", {}));
    out.badArgs = await settle(t.invoke("set_current_user", { userId: 5 }));
    out.signIn = await settle(t.invoke("set_current_user", { userId: "user-1" }));
    out.structured = await settle(t.invoke("plugin:test|fail"));
    out.refusedPlugin = await settle(t.invoke("plugin:window|set_title", { title: "x" }));
    out.missingPlugin = await settle(t.invoke("plugin:nope|thing"));
    out.deepLinkNow = await settle(t.invoke("plugin:deep-link|get_current"));

    const big = await t.invoke("plugin:test|bytes", { length: 4 * 1024 * 1024 });
    const view = new Uint8Array(big);
    out.big = { isArrayBuffer: big instanceof ArrayBuffer, length: big.byteLength,
                sample: [view[0], view[250], view[251], view[4194303]] };
    const empty = await t.invoke("plugin:test|bytes", { length: 0 });
    out.empty = { isArrayBuffer: empty instanceof ArrayBuffer, length: empty.byteLength };

    // Overlapping calls all settle, each with its own answer.
    const many = await Promise.all(Array.from({ length: 300 }, (_, i) =>
      i % 3 === 0 ? t.invoke("plugin:test|bytes", { length: i }).then((b) => b.byteLength === i)
                  : t.invoke("ping").then((v) => v === "pong")));
    out.concurrent = many.every(Boolean);

    // Events emitted from a native thread, in order; unlisten stops delivery.
    const got = [];
    const unlisten = await t.listen("test-tick", (e) => got.push(e.payload.i));
    await t.invoke("plugin:test|emit", { event: "test-tick", count: 500 });
    for (let i = 0; i < 1000 && got.length < 500; i++) await new Promise((r) => setTimeout(r, 20));
    out.events = { count: got.length, ordered: got.every((v, i) => v === i) };
    unlisten();
    await t.invoke("plugin:test|emit", { event: "test-tick", count: 5 });
    await new Promise((r) => setTimeout(r, 300));
    out.afterUnlisten = got.length;

    out.page = { title: document.title, h1: document.querySelector("h1").textContent,
                 status: document.getElementById("status").textContent };
    out.window = await t.invoke("plugin:test|window");
    return out;
  )JS", "page", {{"TESSALINE_TEST_SNAPSHOT", shot.string()}});

  EXPECT_EQ(r["ping"], Json({{"ok", "pong"}}));
  EXPECT_EQ(r["platform"], Json({{"ok", "linux"}}));
  EXPECT_EQ(r["unknown"], Json({{"err", "command no_such_command not found"}}));
  EXPECT_EQ(r["badArgs"]["err"].get<std::string>().rfind("invalid args `userId` for command `set_current_user`", 0),
            0u)
      << r["badArgs"];
  EXPECT_EQ(r["signIn"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["structured"], Json({{"err", {{"code", "test_code"}, {"message", "test message"}}}}));
  EXPECT_TRUE(r["refusedPlugin"].contains("err")) << r["refusedPlugin"];
  EXPECT_NE(r["refusedPlugin"]["err"].get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_TRUE(r["missingPlugin"].contains("err"));
  EXPECT_EQ(r["deepLinkNow"], Json({{"ok", nullptr}}));

  EXPECT_EQ(r["big"], Json({{"isArrayBuffer", true}, {"length", 4194304}, {"sample", {0, 250, 0, 4194303 % 251}}}));
  EXPECT_EQ(r["empty"], Json({{"isArrayBuffer", true}, {"length", 0}}));
  EXPECT_EQ(r["concurrent"], true);
  EXPECT_EQ(r["events"], Json({{"count", 500}, {"ordered", true}}));
  EXPECT_EQ(r["afterUnlisten"], 500);

  EXPECT_EQ(r["page"]["title"], "Tessaline Desktop");
  EXPECT_EQ(r["page"]["h1"], "Tessaline");
  EXPECT_EQ(r["page"]["status"], "Native side ready (linux).");  // the page's ES module ran
  EXPECT_EQ(r["window"]["title"], "Tessaline");
  // The application's icon, in the sizes window lists ask for; the window class is the
  // desktop entry's whichever build runs.
  std::vector<int> sizes;
  for (const auto& icon : r["window"]["icons"]) sizes.push_back(icon["size"]);
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16})) << r["window"];
  ASSERT_FALSE(r["window"]["icons"].empty());
  EXPECT_EQ(r["window"]["icons"][0]["centre"], "#ffffffff");  // the white T
  EXPECT_EQ(r["window"]["icons"][0]["edge"], "#2563ebff");    // on the primary blue
  EXPECT_EQ(r["window"]["class"], "Tessaline");
  EXPECT_EQ(r["window"]["width"], 1440);
  EXPECT_EQ(r["window"]["height"], 900);

  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 5000u);
  // Keep the screenshot beside the test output for a human to look at.
  fs::path kept = fs::temp_directory_path() / "tessaline-shell-window.png";
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
  std::printf("screenshot of window \"main\": %s\n", kept.c_str());
}

// Large JSON answers (a long project) travel in shared memory, small ones inside the
// message: through the page's real calls into the real storage, both arrive as the
// value that was stored, whatever characters the text holds.
TEST(Shell, LargeAndSmallJsonAnswersReachThePageUnchanged) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  Json r = run_page(dirs, display, R"JS(
    const t = window.__TESSALINE__;
    await t.invoke("set_current_user", { userId: "user-1" });
    const texts = ["plain ascii", "Le levain repose à température ambiante", "日本語の字幕", "emoji 😀 and \u2028",
                   "quote \" backslash \\ tab \t newline \n nul-free \u0001 control"];
    const record = (id, cues, content = (i) => texts[i % texts.length]) => ({
      id, name: "Project " + id,
      tracks: [{ id: "subs", type: "text", elements: Array.from({ length: cues }, (_, i) => ({
        id: "c" + i, content: content(i), startTime: i * 2.5, duration: 2.4, big: 2 ** 53 - i,
        transform: { scale: 1, position: { x: -i, y: 378.25 } } })) }],
    });
    // Below and above the size at which answers go through shared memory; mostly
    // ASCII, and mostly in another script.
    // Long arrays of alike objects are handed over with their shared fields written
    // once; odd members must still come out as they went in.
    const hostile = record("hostile", 900);
    hostile.tracks[0].elements.forEach((e, i) => {
      Object.assign(e, { fontFamily: "Arial", color: "#ffffff", style: { weight: "bold", shadow: { x: 1, y: i % 2 } },
                         words: Array.from({ length: 9 }, (_, w) => ({ text: "w" + w, kind: "word", conf: 0.5 })) });
      if (i === 7) delete e.color;
      if (i === 8) e.fontFamily = 1;
      if (i === 9) e.style = ["not", "an", "object"];
      if (i === 10) e.own = { only: "here" };
    });
    hostile.protoList = Array.from({ length: 20 }, (_, i) => JSON.parse(
      i === 3 ? '{"style": "same", "__proto__": {"polluted": true}}' : '{"style": "same", "n": ' + i + '}'));
    const saved = { small: record("small", 3), large: record("large", 4000), hostile,
                    japanese: record("japanese", 600, (i) => "パン生地は一晩寝かせます。".repeat(8) + i + "😀") };
    for (const [id, project] of Object.entries(saved)) await t.invoke("save_project_record", { projectId: id, project });
    const loaded = {};
    for (const id of Object.keys(saved)) loaded[id] = await t.invoke("load_project_record", { projectId: id });
    const all = await t.invoke("load_all_project_records");
    const missing = await t.invoke("load_project_record", { projectId: "absent" });
    const odd = loaded.hostile.tracks[0].elements;
    const proto = loaded.hostile.protoList[3];
    return { saved, loaded, all, missing, largeChars: JSON.stringify(loaded.large).length,
             japaneseChars: JSON.stringify(loaded.japanese).length,
             odd: { colorAbsent: !("color" in odd[7]), ownProto: Object.prototype.hasOwnProperty.call(proto, "__proto__"),
                    plainProto: Object.getPrototypeOf(proto) === Object.prototype, polluted: ({}).polluted !== undefined,
                    distinctWords: odd[0].words[0] !== odd[1].words[0],
                    distinctNested: odd[0].style !== odd[1].style && odd[0].style.shadow !== odd[1].style.shadow &&
                                    loaded.large.tracks[0].elements[0].transform !== loaded.large.tracks[0].elements[1].transform } };
  )JS", "json-answers");

  ASSERT_TRUE(r.contains("loaded")) << r;
  EXPECT_GT(r["largeChars"].get<std::size_t>(), 400'000u);
  EXPECT_GT(r["japaneseChars"].get<std::size_t>(), 64'000u);
  // (Compared whole, without printing half a megabyte when they differ.)
  for (const char* id : {"small", "large", "hostile", "japanese"}) EXPECT_TRUE(r["loaded"][id] == r["saved"][id]) << id;
  EXPECT_EQ(r["odd"], Json::parse(R"({"colorAbsent": true, "ownProto": true, "plainProto": true, "polluted": false,
                                      "distinctWords": true, "distinctNested": true})"));
  ASSERT_TRUE(r["all"].is_array()) << r["all"];
  EXPECT_EQ(r["all"].size(), 4u);
  for (const auto& project : r["all"])
    EXPECT_TRUE(project == r["saved"][project["id"].get<std::string>()]) << project["id"];
  EXPECT_TRUE(r["missing"].is_null());
}

// Every raw-byte answer travels in a memfd of its own: once it has been handed over,
// nothing of it stays open. With 256 descriptors allowed, a thousand answers in a row
// all arrive whole (each one kept open would have run the app out of descriptors,
// and its memory out of the pages of every frame).
TEST(Shell, AnswersInSharedMemoryAreLetGoOnceHandedOver) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  Json r = run_page(dirs, display, R"JS(
    const t = window.__TESSALINE__;
    const SIZE = 1 << 20;
    let whole = 0;
    const failures = [];
    for (let i = 0; i < 1000; i++) {
      try {
        const v = new Uint8Array(await t.invoke("plugin:test|bytes", { length: SIZE }));
        if (v.length === SIZE && v[251] === 0 && v[SIZE - 1] === (SIZE - 1) % 251) whole++;
      } catch (e) {
        if (failures.length < 3) failures.push(String(e));
      }
    }
    return { whole, failures };
  )JS", "shared-memory-answers", {}, {"prlimit", "--nofile=256:256"});

  EXPECT_EQ(r["whole"], 1000) << r;
  EXPECT_EQ(r["failures"], Json::array()) << r;
}

// What the preview does while a video plays: frames pulled back to back as raw bytes
// (each a new buffer of a few MB) while the player's events stream in, with the
// page's collector made to run without pause (JSC_collectContinuously), so a value
// handed to the page that nothing keeps alive is freed before the page reads it
// (which ended the web process). Every event arrives whole and in order, and every
// frame is whole; a page that ended and was loaded again gives no result.
TEST(Shell, FramesAndEventsAtAHighRateKeepThePageAlive) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  Json r = run_page(dirs, display, R"JS(
    const t = window.__TESSALINE__;
    const FRAME = 8 + 1280 * 720 * 4, ROUNDS = 40, PER_ROUND = 500;
    const got = [];
    let misnamed = 0;
    const unlisten = await t.listen("test-frame-tick", (e) => {
      if (e.event !== "test-frame-tick") misnamed++;
      got.push(e.payload.i);
    });
    let frames = 0, broken = 0, stop = false;
    const pull = (async () => {
      while (!stop) {
        const b = await t.invoke("plugin:test|bytes", { length: FRAME });
        const v = new Uint8Array(b);
        if (b.byteLength === FRAME && v[251] === 0 && v[FRAME - 1] === (FRAME - 1) % 251) frames++;
        else broken++;
      }
    })();
    const runs = [];
    for (let round = 0; round < ROUNDS; round++) {
      const before = got.length;
      await t.invoke("plugin:test|emit", { event: "test-frame-tick", count: PER_ROUND });
      for (let i = 0; i < 1500 && got.length < before + PER_ROUND; i++) await new Promise((r) => setTimeout(r, 20));
      runs.push(got.slice(before).every((v, i) => v === i) && got.length === before + PER_ROUND);
    }
    stop = true;
    await pull;
    unlisten();
    return { events: got.length, inOrder: runs.filter((ok) => !ok).length, misnamed, frames, broken };
  )JS", "frames-and-events", {{"JSC_collectContinuously", "1"}});

  std::printf("frames and events: %s\n", r.dump().c_str());
  EXPECT_EQ(r["events"], 40 * 500) << r;
  EXPECT_EQ(r["inOrder"], 0) << r;  // rounds whose events came short or out of order
  EXPECT_EQ(r["misnamed"], 0) << r;
  EXPECT_EQ(r["broken"], 0) << r;
  EXPECT_GT(r.value("frames", 0), 0) << r;
}

TEST(Shell, ServesTheEmbeddedFrontEndAsASecureOrigin) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  Json r = run_page(dirs, display, R"JS(
    const head = async (p) => { const r = await fetch(p); return { status: r.status,
        type: r.headers.get("content-type"), start: (await r.text()).slice(0, 15) }; };
    return {
      origin: location.origin, href: location.href, secure: isSecureContext,
      uuid: /^[0-9a-f-]{36}$/.test(crypto.randomUUID()), subtle: typeof crypto.subtle.digest,
      script: await head("/assets/main.js"), css: await head("/assets/index.css"),
      route: await head("/projects/123"), missing: await head("/assets/none.js"),
      root: await head("/"),
    };
  )JS", "scheme");
  EXPECT_EQ(r["href"], "tessaline-app://localhost/");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["uuid"], true);
  EXPECT_EQ(r["subtle"], "function");
  EXPECT_EQ(r["script"]["status"], 200);
  EXPECT_EQ(r["script"]["type"], "text/javascript");
  EXPECT_EQ(r["css"]["type"], "text/css");
  EXPECT_EQ(r["route"]["status"], 200);  // client-side routes fall back to the page
  EXPECT_EQ(r["route"]["start"], "<!doctype html>");
  EXPECT_EQ(r["root"]["start"], "<!doctype html>");
  EXPECT_EQ(r["missing"]["status"], 404);
}

TEST(Shell, OnlyTheMainFrameOfTheEmbeddedPageGetsTheBridge) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  Json r = run_page(dirs, display, R"JS(
    const t = window.__TESSALINE__;
    const frame = document.createElement("iframe");
    frame.src = "/index.html";
    await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
    const sameOriginFrame = typeof frame.contentWindow.__TESSALINE__;
    const sameOriginWebkit = typeof (frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers);

    // Navigating away from the embedded origin is refused; the page stays.
    location.href = "https://example.invalid/elsewhere";
    await new Promise((r) => setTimeout(r, 500));
    return { sameOriginFrame, sameOriginWebkit, stillHere: location.origin,
             stillWorks: await t.invoke("ping"), opened: await t.invoke("plugin:test|opened") };
  )JS", "frames");
  EXPECT_EQ(r["sameOriginFrame"], "undefined");
  EXPECT_EQ(r["sameOriginWebkit"], "undefined");
  EXPECT_EQ(r["stillHere"], "tessaline-app://localhost");
  EXPECT_EQ(r["stillWorks"], "pong");
  EXPECT_EQ(r["opened"], Json::array());  // not a user's click: nothing opened either
}

// The processes of WebKit (network, web) among this process's children, with whether
// each still runs. This process is made a subreaper, so what an application leaves
// running when it ends becomes a child of it.
// WebKit's processes started by `parent` (this test by default), of one `program`
// (its name as the kernel keeps it, at most 15 characters) or all: pid and whether
// it still runs.
std::vector<std::pair<pid_t, bool>> webkit_children(pid_t parent = getpid(), const char* program = nullptr) {
  std::vector<std::pair<pid_t, bool>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile fails the read (ESRCH).
    std::string stat(512, '\0');
    int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, stat.data(), stat.size() - 1) : -1;
    if (fd >= 0) close(fd);
    stat.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != parent) continue;
    if (stat.compare(open + 1, 6, "WebKit") != 0) continue;
    if (program && stat.compare(open + 1, std::strlen(program), program) != 0) continue;
    found.emplace_back(static_cast<pid_t>(std::stol(name)), state != 'Z');
  }
  return found;
}

// Website data the page writes just before the application ends (the hosted backend's
// session tokens live in localStorage) is on disk once it has ended, whichever way it
// ends: its script done with the window open, the page closing the window, a close
// the page's close guard lets through (as a person's close of the window goes), and a
// restart, whose new process reads it at once. Nothing of WebKit is left running
// then: what is left is stopped before the next run reads, as the end of the session
// would stop it.
TEST(Shell, WebsiteDataSurvivesARestart) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp;
  VirtualDisplay display;
  // Each path's script writes at WRITE: megabytes first (WebKit's limit for an origin
  // is 5 MB), which the network process is still taking in when the application
  // ends, then the value that is read afterwards.
  const std::string prelude = R"JS(
    const t = window.__TESSALINE__;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  )JS";
  const std::string write = R"JS(
    const bulk = "x".repeat(200000);
    for (let i = 0; i < 10; i++) localStorage.setItem("tessaline:bulk-" + i, bulk + i);
    localStorage.setItem("tessaline:probe", VALUE);
  )JS";
  struct EndPath {
    std::string tag, script;
    bool keep = false;  // the script's end does not end the application
    std::vector<std::string> args = {};
  };
  const std::vector<EndPath> paths = {
      {"script-ends", "WRITE; return true;"},
      {"window-closed", R"JS(WRITE;
         await t.invoke("plugin:window|close"); await sleep(60000); return "not closed";)JS", true},
      {"close-guard", R"JS(WRITE;
         await t.onCloseRequested(async () => { await sleep(50); });
         await t.invoke("plugin:window|close"); await sleep(60000); return "not closed";)JS", true},
      // Started with a deep link, which the restarted process is not given: that one
      // answers what it reads at once.
      {"restart", R"JS(
         if (!(await t.invoke("plugin:deep-link|get_current")))
           return localStorage.getItem("tessaline:probe");
         WRITE;
         await t.invoke("plugin:process|restart"); await sleep(60000); return "not restarted";)JS", false,
       {"tessaline://restart"}},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.tag);
    AppDirs dirs(tmp / path.tag);
    const std::string value = "kept after " + path.tag;
    std::string written = write;
    written.replace(written.find("VALUE"), 5, Json(value).dump());
    std::string script = path.script;
    script.replace(script.find("WRITE;"), 6, written);
    script = prelude + script;
    std::map<std::string, std::optional<std::string>> extra;
    if (path.keep) extra["TESSALINE_TEST_KEEP"] = "1";
    auto app = start_app(kTestApp, dirs, display.name(), script, path.tag, extra, path.args);
    auto rc = app->wait(90s * kSlow);
    std::vector<pid_t> running;
    for (auto [pid, alive] : webkit_children())
      if (alive) running.push_back(pid), kill(pid, SIGSTOP);
    std::string log = slurp(dirs.root / (path.tag + ".log"));
    EXPECT_EQ(rc, 0) << log;
    EXPECT_TRUE(running.empty()) << running.size() << " WebKit processes still run after the application ended";
    if (path.tag == "restart") {
      EXPECT_EQ(Json::parse(slurp(dirs.root / "restart.json"), nullptr, false), value) << log;
    }
    Json r = run_page(dirs, display, R"JS(return localStorage.getItem("tessaline:probe");)JS", "read");
    EXPECT_EQ(r, value);
    for (auto [pid, alive] : webkit_children()) {
      if (alive) kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

// The lines of a file that a page appends its results to (the later loads' script).
std::vector<Json> result_lines(const fs::path& file) {
  std::vector<Json> lines;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

// When the web process of the page ends (a crash), the window shows the page again
// where it was (its route), with the command bridge, and the ended page's close guard
// holds nothing back. A page that ends again soon after is not started once more:
// the window says what happened and its "Reload" starts the application's page. The
// keyboard's Alt+F4, through the window manager as a person closes a window, then
// closes it.
TEST(Shell, APageWhoseWebProcessEndsComesBackAndTheWindowStillCloses) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  const fs::path later_script = tmp / "later.js", later = tmp / "later.jsonl";
  spit(later_script, R"JS(
    const t = window.__TESSALINE__;
    const result = { path: location.pathname, text: document.body.innerText.trim().slice(0, 300),
                     ping: t ? await t.invoke("ping") : null };
    const link = [...document.querySelectorAll("a")].find((a) => a.textContent === "Reload");
    if (link && t) {
      const r = link.getBoundingClientRect(), page = (await t.invoke("plugin:test|window")).page;
      result.reload = { x: Math.round(page.x + r.left + r.width / 2), y: Math.round(page.y + r.top + r.height / 2) };
    }
    // A guard that holds every close back, as the editor's does while it saves.
    if (location.pathname.startsWith("/editor/")) await t.onCloseRequested((e) => e.preventDefault());
    return result;
  )JS");
  auto app = start_app(kTestApp, dirs, display.name(), R"JS(
    const t = window.__TESSALINE__;
    await t.onCloseRequested((e) => e.preventDefault());
    history.pushState(null, "", "/editor/p1");  // a route of the page, as the editor's
    return location.pathname;
  )JS", "first", {{"TESSALINE_TEST_KEEP", "1"}, {"TESSALINE_TEST_LATER_SCRIPT", later_script.string()},
                  {"TESSALINE_TEST_LATER_OUTPUT", later.string()}});
  const fs::path log = tmp / "first.log";
  auto wait_for = [&](auto done, const char* what) {
    for (int i = 0; i < 1200 * kSlow && !done(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(done()) << "no " << what << "; log:\n" << slurp(log);
    return done();
  };
  auto end_web_process = [&] {
    auto web = webkit_children(app->pid(), "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u) << slurp(log);
    ASSERT_EQ(kill(web[0].first, SIGKILL), 0);
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(tmp / "first.json"); }, "first result"));
  EXPECT_EQ(Json::parse(slurp(tmp / "first.json"), nullptr, false), "/editor/p1");

  end_web_process();
  ASSERT_TRUE(wait_for([&] { return result_lines(later).size() >= 1; }, "page after the end"));
  Json back = result_lines(later)[0];
  EXPECT_EQ(back["path"], "/editor/p1") << back;
  EXPECT_EQ(back["ping"], "pong") << back;
  EXPECT_NE(back["text"].get<std::string>().find("Tessaline"), std::string::npos) << back;
  EXPECT_NE(slurp(log).find("[shell] the web process ended (crashed); loading the page again: "
                            "tessaline-app://localhost/editor/p1"),
            std::string::npos)
      << slurp(log);

  end_web_process();
  ASSERT_TRUE(wait_for([&] { return result_lines(later).size() >= 2; }, "message after the second end"));
  Json message = result_lines(later)[1];
  EXPECT_NE(message["text"].get<std::string>().find("Tessaline stopped working"), std::string::npos) << message;
  ASSERT_TRUE(message.contains("reload")) << message;
  quiet("DISPLAY=" + display.name() + " xdotool mousemove " + std::to_string(message["reload"]["x"].get<int>()) + " " +
        std::to_string(message["reload"]["y"].get<int>()) + " sleep 0.3 click 1");
  ASSERT_TRUE(wait_for([&] { return result_lines(later).size() >= 3; }, "page after the reload"));
  Json reloaded = result_lines(later)[2];
  EXPECT_EQ(reloaded["path"], "/") << reloaded;
  EXPECT_EQ(reloaded["ping"], "pong") << reloaded;

  quiet("DISPLAY=" + display.name() + " xdotool key --clearmodifiers alt+F4");
  EXPECT_EQ(app->wait(60s * kSlow), 0) << slurp(log);
}

TEST(Shell, WebsiteDataHoldingSessionTokensIsPrivate) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  fs::path data = dirs.root / "data" / "com.tessaline.desktop";
  fs::create_directories(data / "webview");
  for (const fs::path& p : {data, data / "webview"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  run_page(dirs, display, R"JS(localStorage.setItem("probe", "x"); return true;)JS", "private");
  for (const fs::path& p : {data, data / "webview"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
}

TEST(Shell, SecondLaunchPresentsTheWindowAndForwardsDeepLinks) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  const std::string url = "tessaline://auth/callback?code=x";
  fs::path ready = tmp / "ready";
  auto first = start_app(kTestApp, dirs, display.name(), R"JS(
    const t = window.__TESSALINE__;
    const links = [];
    await t.listen("deep-link://new-url", (e) => links.push(e.payload));
    await t.invoke("plugin:test|hide");
    await t.invoke("plugin:test|ready");
    for (let i = 0; i < 6000 && links.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    return { links, window: await t.invoke("plugin:test|window"),
             current: await t.invoke("plugin:deep-link|get_current") };
  )JS", "primary", {{"TESSALINE_TEST_READY", ready.string()}});
  for (int i = 0; i < 600 * kSlow && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << slurp(tmp / "primary.log");

  // Second launches need no display: they hand over their arguments and end.
  auto env = dirs.env();
  env["DISPLAY"] = std::nullopt;
  // The fastest of three launches, against the cost of starting the program at all
  // right now (a start that fails for want of a display runs the same start-up
  // steps): a busy machine slows both alike.
  auto fastest = [&](const std::vector<std::string>& argv, const std::string& tag, int expected) {
    long best = 1L << 30;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      Child c(argv, env, tmp / (tag + ".log"));
      EXPECT_EQ(c.wait(30s * kSlow), expected) << slurp(tmp / (tag + ".log"));
      best = std::min<long>(
          best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  long handover_ms = fastest({kApp}, "plain", 0);
  AppDirs other(tmp / "other");
  auto other_env = other.env();
  other_env["DISPLAY"] = std::nullopt;
  long baseline_ms = 1L << 30;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Child c({kApp}, other_env, tmp / "baseline.log");
    EXPECT_EQ(c.wait(30s * kSlow), 101);
    baseline_ms = std::min<long>(
        baseline_ms, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("second launch handed over in %ld ms (a bare start takes %ld ms)\n", handover_ms, baseline_ms);

  Child linked({kApp, url}, env, tmp / "linked.log");
  EXPECT_EQ(linked.wait(30s * kSlow), 0) << slurp(tmp / "linked.log");

  ASSERT_EQ(first->wait(60s * kSlow), 0) << slurp(tmp / "primary.log");
  Json r = Json::parse(slurp(tmp / "primary.json"));
  EXPECT_EQ(r["links"], Json::array({Json::array({url})}));
  EXPECT_EQ(r["current"], Json::array({url}));
  EXPECT_EQ(r["window"]["visible"], true);  // hidden by the page, shown again by the launch
  EXPECT_GE(r["window"]["presents"].get<int>(), 1);
}

TEST(Shell, StaleInstanceFilesDoNotBlockTheNextStart) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  // What a crashed instance leaves behind: the directory, the lock file and a socket path.
  fs::path dir = dirs.root / "runtime" / "com.tessaline.desktop";
  fs::create_directories(dir);
  spit(dir / "instance.lock", "");
  spit(dir / "instance.sock", "stale");
  Json r = run_page(dirs, display, R"JS(return await window.__TESSALINE__.invoke("ping");)JS", "restart");
  EXPECT_EQ(r, "pong");
}

TEST(Shell, WithoutADisplayStartUpFailsWithExitCode101) {
  TempDir tmp;
  AppDirs dirs(tmp.path());
  auto env = dirs.env();
  env["DISPLAY"] = std::nullopt;
  Child app({kApp}, env, tmp / "nodisplay.log");
  EXPECT_EQ(app.wait(20s * kSlow), 101);
  EXPECT_NE(slurp(tmp / "nodisplay.log").find("cannot open display"), std::string::npos)
      << slurp(tmp / "nodisplay.log");
}

}  // namespace
