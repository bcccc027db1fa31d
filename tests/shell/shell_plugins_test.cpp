// The shell's plugin commands end to end, under a private X server with a window
// manager: grants, the file-system scope with dialog picks, the real GTK dialogs
// (answered by the test build), the asset server, media without a user gesture,
// keys, full screen, close requests, drops, and the updater with restart.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>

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

// Runs a real build of the desktop application as a child process and judges it from outside. Each
// test writes a JavaScript body and starts the app with it; afterwards it reads the script's
// return value as JSON, and the log when something fails. Where test and page must take turns, the
// page signals through plugin:test|ready, which fills the file named in TESSALINE_TEST_READY, and
// the test answers by creating a file under the home folder that the page polls by asset URL. The
// page's answers are compared once the child has exited with 0.
const std::string kTestApp = TESSALINE_SHELL_TEST_APP;
#ifndef TESSALINE_DRAG_SOURCE
#error "the drop test needs the drag source (tests/shell/CMakeLists.txt)"
#endif


// The app's directories plus a home folder of its own.
struct Fixture {
  // The order of these members matters: C++ initialises them as declared, and dirs, home and
  // outside are built from tmp. Moving tmp below them would make them read an object that does not
  // exist yet. Destruction runs the other way, so tmp goes last.
  TempDir tmp;
  AppDirs dirs{tmp.path()};
  VirtualDisplay display;
  fs::path home = tmp / "home";
  fs::path outside = tmp / "outside";  // neither home nor the app's folders
  Fixture() {
    // Both folders have to exist before an app starts. Tests put files in them, and the dialogs
    // are expected to open in home when the page names no folder.
    fs::create_directories(home);
    fs::create_directories(outside);
  }
  // The two fixed variables are set after the caller's, so a test cannot replace HOME or
  // XDG_CONFIG_HOME through extra. Pointing them into tmp keeps the settings of the person running
  // the tests from changing what the app does.
  std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    extra["HOME"] = home.string();
    extra["XDG_CONFIG_HOME"] = (tmp / "config").string();
    return extra;
  }
  // The simple path for scripts that need no help from the test while they run. It blocks until
  // the app ends and then returns what the script returned. The checks inside are EXPECTs, so a
  // failed run still returns a value and the caller's own checks go on. Tests that must act during
  // the run call start_app themselves.
  Json run(const std::string& script, const std::string& tag, std::map<std::string, std::optional<std::string>> extra = {},
           const std::string& app = kTestApp) {
    auto child = start_app(app, dirs, display.name(), script, tag, env(std::move(extra)));
    // The limit is 90 seconds times kSlow. An empty result has no exit code to compare, so
    // value_or(-1) below makes it differ from 0 and fail.
    auto rc = child->wait(90s * kSlow);
    std::string log = slurp(dirs.root / (tag + ".log"));
    EXPECT_EQ(rc.value_or(-1), 0) << log;
    std::string out = slurp(dirs.root / (tag + ".json"));
    // With exceptions turned off, an empty or cut-off file gives a discarded value. The next check
    // can then report the raw text and the log, where a parse exception would show neither.
    Json r = Json::parse(out, nullptr, false);
    EXPECT_FALSE(r.is_discarded()) << out << "\n" << log;
    // An object with a scriptError member counts as a failed script, so no test script may use
    // that key for its own results.
    EXPECT_FALSE(r.is_object() && r.contains("scriptError")) << out << "\n" << log;
    return r;
  }
};

// Each script starts with this prelude. settle turns a promise into data, { ok: value } or { err:
// reason }, so a refused command is recorded and the script goes on to the next step. Without it,
// the first expected refusal would end the script. A command that gives back nothing is expected
// as {"ok": null}.
const char* kSettle = "const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));\n"
                      "const t = window.__TESSALINE__;\n"
                      "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n";

// The ASSERT leaves only this helper, so the calling test carries on after a missing picture. The
// size floor of 2000 bytes catches an empty or broken image. The copy goes to the system's
// temporary folder under a fixed name, where a later run overwrites it.
void keep_screenshot(const fs::path& shot, const std::string& name) {
  ASSERT_TRUE(fs::exists(shot)) << shot;
  EXPECT_GT(fs::file_size(shot), 2000u);
  fs::path kept = fs::temp_directory_path() / ("tessaline-" + name + ".png");
  fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);
  std::printf("screenshot of the %s: %s\n", name.c_str(), kept.c_str());
}

// JSON text is also a valid JavaScript literal, so dump() does the quoting and the script bodies
// can stay raw strings that read P.name. dump() throws on text that is not UTF-8, so file names
// with such bytes cannot be passed this way.
std::string with_paths(const Json& paths, const std::string& body) {
  return std::string(kSettle) + "const P = " + paths.dump() + ";\n" + body;
}

TEST(ShellPlugins, GrantsScopesAndDialogs) {
  Fixture f;
  // The app's data folder, made in advance with one folder inside it. Because sub exists, a
  // refused write to sub/x.txt can only come from the scope rule and not from a missing folder.
  fs::path data = f.dirs.root / "data" / "com.tessaline.desktop";
  fs::create_directories(data / "sub");
  fs::path exported = f.outside / "export.srt";
  // The extension is in capitals on purpose: the open dialog's filter says "mp4", and this file
  // must still be selectable under it.
  fs::path media = f.outside / "clips" / "Clip.MP4";
  fs::create_directories(media.parent_path());
  spit(media, "not really a video");
  // "moved" points into clips/gone, which is not created. The nearest folder that does exist is
  // clips, and that is where the open dialog has to start.
  Json paths = {{"data", data.string()}, {"exported", exported.string()}, {"outside", f.outside.string()},
                {"media", media.string()}, {"mediaDir", media.parent_path().string()},
                {"moved", (f.outside / "clips" / "gone" / "old.mp4").string()},
                {"saveShot", (f.tmp / "save.png").string()}, {"openShot", (f.tmp / "open.png").string()},
                {"confirmShot", (f.tmp / "confirm.png").string()}};
  // For each dialog the script keeps the promise without awaiting it, lets
  // plugin:test|answer_dialog act on the open dialog, and then awaits the promise. Awaiting the
  // dialog first would hang, since nothing else would answer it. The steps also depend on their
  // order: the export path must be tried before the save dialog grants it.
  Json r = f.run(with_paths(paths, R"JS(
    const out = {};
    out.setTitle = await settle(t.invoke("plugin:window|set_title", { title: "x" }));
    out.hide = await settle(t.invoke("plugin:window|hide"));
    out.removeDir = await settle(t.invoke("plugin:fs|remove_dir", { path: P.data }));
    // Granted commands without behaviour here all settle with one text.
    out.defaults = {};
    for (const c of ["app|version", "fs|read_file", "path|join", "menu|new", "tray|new", "window|title",
                     "image|new", "webview|get_all_webviews", "updater|install", "dialog|message"])
      out.defaults[c] = await settle(t.invoke("plugin:" + c, { anything: [1, 2] }));
    const id = await t.invoke("plugin:event|listen", { event: "x://y" });
    out.unlisten = await settle(t.invoke("plugin:event|unlisten", { event: "x://y", eventId: id }));
    out.openJs = await settle(t.invoke("plugin:shell|open", { path: "javascript:alert(1)" }));
    out.openFile = await settle(t.invoke("plugin:shell|open", { path: "file:///etc/passwd" }));
    out.openWeb = await settle(t.invoke("plugin:shell|open", { path: "https://example.com/help" }));
    // Links holding a raw control character, through both of the page's openers.
    out.controls = {};
    for (const url of ["https://example.com/\nSet-Cookie: a=b", "https://example.com/\r\nX: y",
                       "http://example.com/\u0007", "mailto:a@example.com\tb", "tel:+1\u00005",
                       "https://example.com/\u001b[2J", "https://example.com/\u007f"])
      out.controls[JSON.stringify(url)] = [await settle(t.invoke("plugin:shell|open", { path: url })),
                                           await settle(t.invoke("open_external_url", { url }))];
    out.opened = await t.invoke("plugin:test|opened");

    // The app's folders: the folder itself and one level inside.
    out.inData = await settle(t.invoke("plugin:fs|write_text_file", { path: P.data + "/notes.txt", contents: "héllo" }));
    out.twoDeep = await settle(t.invoke("plugin:fs|write_text_file", { path: P.data + "/sub/x.txt", contents: "x" }));
    out.dotdot = await settle(t.invoke("plugin:fs|write_text_file", { path: P.data + "/../escape.txt", contents: "x" }));
    out.nul = await settle(t.invoke("plugin:fs|write_text_file", { path: P.data + "/a\u0000b.txt", contents: "x" }));
    // An export: refused before the save dialog picks it, written after.
    out.beforePick = await settle(t.invoke("plugin:fs|write_text_file", { path: P.exported, contents: "1" }));
    // The dialogs get their settings as the page sends them: {options: {...}}.
    const save = settle(t.invoke("plugin:dialog|save", { options: { defaultPath: "subtitles.srt",
        filters: [{ name: "SubRip", extensions: ["srt"] }] } }));
    out.saveDialog = await t.invoke("plugin:test|answer_dialog",
        { accept: true, path: P.outside, name: "export.srt", screenshot: P.saveShot });
    out.save = await save;
    out.afterPick = await settle(t.invoke("plugin:fs|write_text_file",
        { path: P.exported, contents: "1\n00:00:01,000 --> 00:00:02,000\nHi\n" }));

    // Open: starts at the nearest folder of a moved file's old path; filters ignore case.
    const open = settle(t.invoke("plugin:dialog|open", { options: { defaultPath: P.moved, multiple: true,
        filters: [{ name: "Video / Audio", extensions: ["mp4", "wav"] }] } }));
    out.openDialog = await t.invoke("plugin:test|answer_dialog",
        { accept: true, path: P.media, screenshot: P.openShot });
    out.open = await open;
    const cancelled = settle(t.invoke("plugin:dialog|open", { options: { directory: true, multiple: true } }));
    out.cancelledDialog = await t.invoke("plugin:test|answer_dialog", { accept: false });
    out.cancelled = await cancelled;
    // A call without `options` is read from its top level.
    const folder = settle(t.invoke("plugin:dialog|open", { directory: true, multiple: true, defaultPath: P.outside }));
    out.folderDialog = await t.invoke("plugin:test|answer_dialog", { accept: true, path: P.mediaDir });
    out.folder = await folder;
    out.inPickedFolder = await settle(t.invoke("plugin:fs|write_text_file", { path: P.mediaDir + "/n.txt", contents: "n" }));

    // Confirm: OK, Escape, and Enter (Cancel is the default).
    const ask = () => settle(t.invoke("plugin:dialog|confirm", { message: "You have unsaved changes. Exit and lose those changes?",
        title: "Unsaved changes", kind: "warning", okButtonLabel: "Exit", cancelButtonLabel: "Stay" }));
    let c = ask();
    out.confirmDialog = await t.invoke("plugin:test|answer_dialog", { accept: true, screenshot: P.confirmShot });
    out.confirmOk = await c;
    c = ask();
    await t.invoke("plugin:test|answer_dialog", { key: "Escape" });
    out.confirmEscape = await c;
    c = ask();
    await t.invoke("plugin:test|answer_dialog", { key: "Return" });
    out.confirmEnter = await c;
    return out;
  )JS"), "grants");

  auto err = [](const Json& v) { return v.contains("err") ? v["err"].get<std::string>() : std::string("(no error)"); };
  // Commands that are not granted fail with a "not allowed on window" text. The granted ones
  // without behaviour, checked in the loop below, fail with a different text, so the two cases
  // cannot be mixed up.
  EXPECT_EQ(err(r["setTitle"]), "window.set_title not allowed on window \"main\"");
  EXPECT_EQ(err(r["hide"]), "window.hide not allowed on window \"main\"");
  EXPECT_EQ(err(r["removeDir"]), "fs.remove_dir not allowed on window \"main\"");
  for (auto& [cmd, v] : r["defaults"].items())
    EXPECT_EQ(err(v), "plugin:" + cmd + " is not available in this application") << cmd;
  EXPECT_EQ(r["unlisten"], Json({{"ok", nullptr}}));
  EXPECT_TRUE(r["openJs"].contains("err"));
  EXPECT_TRUE(r["openFile"].contains("err"));
  EXPECT_EQ(r["openWeb"], Json({{"ok", nullptr}}));
  // Each of the seven links is stored under its JSON-quoted form, which keeps control characters
  // readable as keys. Checking the count first means the loop below cannot pass by having nothing
  // to look at.
  ASSERT_EQ(r["controls"].size(), 7u) << r["controls"];
  // Each entry is a pair in the order the script asked: plugin:shell|open first, then
  // open_external_url. The two openers refuse the same link with different texts.
  for (auto& [url, answers] : r["controls"].items())
    EXPECT_EQ(answers, Json::array({{{"err", "Only http, https, mailto and tel URLs can be opened"}},
                                    {{"err", "Unsupported external URL scheme"}}}))
        << url;
  // The exact list matters: of everything tried above, only the plain https link reached the
  // opener. A refusal that still opened its link would add an entry here.
  EXPECT_EQ(r["opened"], Json::array({"https://example.com/help"}));

  EXPECT_EQ(r["inData"], Json({{"ok", nullptr}}));
  // The é travels from the page through the command to the disk as the two UTF-8 bytes c3 a9, so
  // the file holds six bytes for five letters.
  EXPECT_EQ(slurp(data / "notes.txt"), "h\xc3\xa9llo");
  // The scope covers the folder and one level inside it: data/notes.txt was written, while
  // data/sub/x.txt is one level too deep.
  EXPECT_EQ(err(r["twoDeep"]), "forbidden path: " + (data / "sub" / "x.txt").string());
  EXPECT_TRUE(r["dotdot"].contains("err"));
  // data/../escape.txt would land beside the data folder. The disk is checked as well as the
  // answer, because an error reported after the write would still leave the file.
  EXPECT_FALSE(fs::exists(data.parent_path() / "escape.txt"));
  // C file functions stop at a NUL, so a path such as "a", NUL, "b.txt" would create a file named
  // "a". The command has to refuse it before it gets that far.
  EXPECT_NE(err(r["nul"]).find("expected a path without NUL characters"), std::string::npos) << r["nul"];
  EXPECT_FALSE(fs::exists(data / "a"));  // the name up to the NUL
  // The same command with the same path is refused here and accepted after the save dialog, so the
  // user's pick is what opens the path for writing.
  EXPECT_EQ(err(r["beforePick"]), "forbidden path: " + exported.string());
  // The dialog was offered subtitles.srt, but the answer typed export.srt in another folder. The
  // page must get the path that was chosen, not the one it proposed.
  EXPECT_EQ(r["save"], Json({{"ok", exported.string()}}));
  // Opened with the page's name and filter, in the home folder (no folder was given).
  EXPECT_EQ(r["saveDialog"]["shown"]["name"], "subtitles.srt") << r["saveDialog"];
  EXPECT_EQ(r["saveDialog"]["shown"]["filters"], Json::array({"SubRip"}));
  EXPECT_EQ(r["saveDialog"]["shown"]["filter"], "SubRip");
  EXPECT_EQ(r["saveDialog"]["shown"]["folder"], f.home.string());
  EXPECT_EQ(r["afterPick"], Json({{"ok", nullptr}}));
  EXPECT_EQ(slurp(exported), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");

  // The old path was clips/gone/old.mp4. Since gone does not exist, the dialog climbs one step and
  // starts in clips.
  EXPECT_EQ(r["openDialog"]["shown"]["folder"], media.parent_path().string()) << r["openDialog"];
  EXPECT_EQ(r["openDialog"]["shown"]["multiple"], true);
  EXPECT_EQ(r["openDialog"]["shown"]["filters"], Json::array({"Video / Audio"}));
  // With multiple set, the result is an array even for a single file.
  EXPECT_EQ(r["open"], Json({{"ok", Json::array({media.string()})}}));
  EXPECT_EQ(r["cancelledDialog"]["shown"]["action"], "folder");
  EXPECT_EQ(r["cancelledDialog"]["shown"]["folder"], f.home.string());
  // Cancelling is a normal outcome and arrives as null, not as an error. Page code has to test for
  // null and cannot rely on a rejected promise.
  EXPECT_EQ(r["cancelled"], Json({{"ok", nullptr}}));
  // This call passed its settings without the options wrapper. The folder shown is the defaultPath
  // from that call, which proves the top-level form was read; otherwise the dialog would have
  // opened in home.
  EXPECT_EQ(r["folderDialog"]["shown"]["folder"], f.outside.string());
  EXPECT_EQ(r["folder"], Json({{"ok", Json::array({media.parent_path().string()})}}));
  // mediaDir lies outside the app's folders and home, so this write works because the user picked
  // the folder just before.
  EXPECT_EQ(r["inPickedFolder"], Json({{"ok", nullptr}}));

  EXPECT_EQ(r["confirmDialog"]["title"], "Unsaved changes");
  EXPECT_EQ(r["confirmOk"], Json({{"ok", true}}));
  EXPECT_EQ(r["confirmEscape"], Json({{"ok", false}}));
  EXPECT_EQ(r["confirmEnter"], Json({{"ok", false}}));

  keep_screenshot(f.tmp / "save.png", "save-dialog");
  keep_screenshot(f.tmp / "open.png", "open-dialog");
  keep_screenshot(f.tmp / "confirm.png", "confirm-dialog");
}

// A confirmation whose message has no place to break (a long path, a pasted token)
// wraps anywhere: the dialog and both its buttons stay on the screen, however long it is.
TEST(ShellPlugins, ConfirmWithAnUnbrokenMessageFitsTheScreen) {
  Fixture f;
  Json paths = {{"shot", (f.tmp / "long-confirm.png").string()}};
  // The first message has 4082 characters (17 + 140 × 29 + 5) and no usable gap in the long name;
  // the second is 30000 letters without any. The script compares the shown text with the message
  // in the page and then deletes it from the result. The object is already in out, so the deletion
  // keeps the returned JSON and any failure output short.
  Json r = f.run(with_paths(paths, R"JS(
    const out = [];
    const messages = [
      "Relink /home/ada/" + "Interview_Recording_Final_v2_".repeat(140) + ".mp4?",
      "x".repeat(30000),
    ];
    for (const [i, message] of messages.entries()) {
      const c = settle(t.invoke("plugin:dialog|confirm", { message, title: "Size mismatch", kind: "warning",
          okButtonLabel: "Relink anyway", cancelButtonLabel: "Cancel" }));
      const shown = await t.invoke("plugin:test|answer_dialog", i === 0 ? { accept: true, measure: true, screenshot: P.shot } : { accept: true, measure: true });
      out.push({ length: message.length, intact: shown.text === message, shown, answer: await c });
      delete shown.text;
    }
    return out;
  )JS"), "long-confirm");
  ASSERT_TRUE(r.is_array()) << r;
  // True when the inner rectangle lies wholly within the outer one; shared edges are allowed. On a
  // screen 1920 wide, x = 0 with width 1920 passes and x = 1 fails. A size of zero is rejected,
  // because a widget that was given no room would otherwise count as fitting.
  auto inside = [](const Json& inner, const Json& outer) {
    int x = inner["x"], y = inner["y"], w = inner["width"], h = inner["height"];
    int ox = outer["x"], oy = outer["y"], ow = outer["width"], oh = outer["height"];
    return w > 0 && h > 0 && x >= ox && y >= oy && x + w <= ox + ow && y + h <= oy + oh;
  };
  for (const Json& c : r) {
    const Json& shown = c["shown"];
    // The dialog has to fit by wrapping the message, not by cutting it.
    EXPECT_TRUE(c["intact"]) << c["length"];
    EXPECT_EQ(c["answer"], Json({{"ok", true}})) << c["length"];
    EXPECT_TRUE(inside(shown["box"], shown["screen"])) << c["length"] << " " << shown;
    // Both tests are needed for each button: one can be on the screen and still lie outside the
    // dialog's own box, where it could not be seen.
    for (const char* b : {"okBox", "cancelBox"}) {
      EXPECT_TRUE(inside(shown[b], shown["screen"])) << b << " " << c["length"] << " " << shown;
      EXPECT_TRUE(inside(shown[b], shown["box"])) << b << " " << c["length"] << " " << shown;
    }
  }
  keep_screenshot(f.tmp / "long-confirm.png", "confirm-dialog-long-message");
}

// Runs xdotool on the test's display; its output.
std::string xdotool(const VirtualDisplay& display, const std::string& args) {
  // args may hold several xdotool commands in a row, and one process carries them out in order.
  // Pauses written as xdotool's own sleep therefore fall exactly between the mouse steps. Error
  // output is merged in so a caller can see it.
  std::string cmd = "DISPLAY=" + display.name() + " xdotool " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // Reading to the end of the output also waits for xdotool, so on return the clicks and pauses
    // in args have been carried out.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The mean brightness (0 black .. 1 white) of a PNG, by ImageMagick.
// `crop`: an ImageMagick geometry ("WxH+X+Y") to measure only that part.
double brightness(const fs::path& png, const std::string& crop = "") {
  // -crop keeps the old canvas offset, and +repage drops it so that the mean covers just the
  // cropped part. The picture is turned to gray first, which gives one number for brightness.
  // Error text is thrown away, so a failed command leaves the output empty.
  std::string cmd = "convert '" + png.string() + "' " + (crop.empty() ? "" : "-crop " + crop + " +repage ") +
                    "-colorspace gray -format '%[fx:mean]' info: 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // -1 means nothing was measured, for example because ImageMagick is not installed. It lies below
  // any real brightness, so a check for "dark enough" needs a check for >= 0 beside it.
  return out.empty() ? -1 : std::atof(out.c_str());
}

// GTK draws the dialogs (and a <select>'s pop-up) in the colour scheme the page
// declares on its root element, and follows its changes.
TEST(ShellPlugins, DialogsFollowThePagesColourScheme) {
  Fixture f;
  Json paths = {{"dark", (f.tmp / "dark.png").string()}, {"light", (f.tmp / "light.png").string()}};
  // A changed colorScheme reaches GTK some time after the style is set, so until() polls up to 100
  // times with 20 ms between, about two seconds. The dialog opens after that wait; opened at once,
  // it could still be drawn in the previous scheme.
  Json r = f.run(with_paths(paths, R"JS(
    const out = {};
    const preferDark = async () => (await t.invoke("plugin:test|window")).preferDark;
    const until = async (want) => { for (let i = 0; i < 100 && (await preferDark()) !== want; i++) await sleep(20); return preferDark(); };
    out.initially = await preferDark();
    document.documentElement.style.colorScheme = "dark";
    out.dark = await until(true);
    let open = t.invoke("plugin:dialog|save", { options: { defaultPath: "x.srt" } });
    await t.invoke("plugin:test|answer_dialog", { accept: false, screenshot: P.dark });
    await open;
    document.documentElement.style.colorScheme = "light";
    out.light = await until(false);
    open = t.invoke("plugin:dialog|save", { options: { defaultPath: "x.srt" } });
    await t.invoke("plugin:test|answer_dialog", { accept: false, screenshot: P.light });
    await open;
    return out;
  )JS"), "scheme");
  // The run has to begin in the light scheme, or the wait for dark would have no change to
  // observe.
  EXPECT_EQ(r["initially"], false);
  EXPECT_EQ(r["dark"], true);
  EXPECT_EQ(r["light"], false);
  double dark = brightness(f.tmp / "dark.png"), light = brightness(f.tmp / "light.png");
  // Checked before the upper bound, because the -1 of a failed measurement would satisfy "less
  // than 0.35".
  EXPECT_GE(dark, 0) << "ImageMagick is needed (scripts/setup.sh installs it)";
  EXPECT_LT(dark, 0.35) << "the dialog in the dark scheme";
  EXPECT_GT(light, 0.75) << "the dialog in the light scheme";
  keep_screenshot(f.tmp / "dark.png", "save-dialog-dark");

  // A <select>'s pop-up, opened by a real click on the page in the dark scheme.
  fs::path ready = f.tmp / "ready";
  // This file must be under home, because the page waits for it through an asset URL and the asset
  // server answers 403 for the outside folder. The ready file has no such need, as the page does
  // not fetch it.
  fs::path done = f.home / "done";
  Json where = {{"done", done.string()}};
  // Started directly and not through run(), because the test has to click and take a picture while
  // the page is still open.
  auto child = start_app(kTestApp, f.dirs, f.display.name(), with_paths(where, R"JS(
    document.documentElement.style.colorScheme = "dark";
    document.body.style.background = "#0b0d12";
    const select = document.createElement("select");
    select.style.cssText = "position: fixed; left: 100px; top: 100px; width: 240px; height: 32px";
    for (const name of ["English", "French", "German", "Japanese", "Thai"]) select.add(new Option(name));
    document.body.append(select);
    for (let i = 0; i < 100 && !(await t.invoke("plugin:test|window")).preferDark; i++) await sleep(20);
    const w = await t.invoke("plugin:test|window");
    await t.invoke("plugin:test|ready", { text: JSON.stringify(w.page) });
    while ((await fetch(t.assetUrl(P.done)).then((r) => r.status, () => 0)) !== 200) await sleep(50);
    return true;
  )JS"), "select", f.env({{"TESSALINE_TEST_READY", ready.string()}}));
  // Looks every 50 ms, up to 1200 times, which is 60 seconds before kSlow is applied. The check
  // that follows tells a signal from a timeout.
  for (int i = 0; i < 1200 * kSlow && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << slurp(f.dirs.root / "select.log");
  Json page = Json::parse(slurp(ready));
  // The centre of the field: it is placed at 100, 100 and measures 240 by 32, so 100 + 120 = 220
  // and 100 + 16 = 116. page holds the page's position on the screen, and xdotool needs screen
  // coordinates.
  int x = page["x"].get<int>() + 220, y = page["y"].get<int>() + 116;
  // The pause before the click lets the pointer's arrival be handled, and the one after it gives
  // the pop-up time to open before the picture is taken.
  xdotool(f.display, "mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.3 click 1 sleep 1.5");
  fs::path popup = f.tmp / "select-popup.png";
  // The picture is cut from the root window because a pop-up is a window of its own and would be
  // missing from a picture of the app's window. The cut starts 60 pixels into the page, so the
  // field at 100 to 132 appears at 40 to 72. The measured part starts at 80, below the field,
  // where the options are.
  ASSERT_EQ(quiet("import -display " + f.display.name() + " -window root -crop 400x300+" +
                  std::to_string(page["x"].get<int>() + 60) + "+" + std::to_string(page["y"].get<int>() + 60) + " +repage '" +
                  popup.string() + "'"), 0);
  xdotool(f.display, "key Escape");
  // The page's loop ends when its fetch of this file answers 200, so the app stays open until the
  // pictures are taken.
  spit(done, "done");
  EXPECT_EQ(child->wait(60s * kSlow).value_or(-1), 0) << slurp(f.dirs.root / "select.log");
  keep_screenshot(popup, "select-popup-dark");
  // The options below the field (the pop-up opens over the page at the field).
  EXPECT_LT(brightness(popup, "200x90+50+80"), 0.35) << "the pop-up in the dark scheme";
}

// A raw HTTP/1.1 exchange with the asset server; the status code.
int raw_status(int port, const std::string& request) {
  // A bare socket is used because fetch sets the Host header and the request target itself, while
  // these tests need to send wrong ones.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  ::send(fd, request.data(), request.size(), 0);
  char buf[256] = {};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  close(fd);
  // A status line starts like "HTTP/1.1 200": nine characters up to and including the space, then
  // three digits, which makes twelve. Fewer bytes, a closed connection (0) or an error (-1) give
  // no status. atoi below starts at byte 9 and stops after the digits, and the zero-filled buffer,
  // read one byte short, ends the text.
  if (n < 12) return -1;
  return std::atoi(buf + 9);
}

TEST(ShellPlugins, AssetServerMediaKeysFullScreenAndDrops) {
  Fixture f;
  // Four seconds of sound, so that the later seek to 3.0 lands inside the file.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 " + (f.home / "tone.wav").string() +
                         " synth 4 sine 440 vol 0.5 >/dev/null 2>&1").c_str()), 0);
  // Sixteen bytes whose characters are their own offsets in hex, which makes the range answers
  // easy to check: bytes 2 to 5 read "2345".
  spit(f.home / "bytes.bin", std::string("0123456789abcdef"));
  // The byte ff is not valid in UTF-8, so this name cannot go to the page as JSON. It is requested
  // from this side as raw-%FF.txt.
  spit(f.home / std::string("raw-\xff.txt"), "raw name");
  spit(f.outside / "dropped.txt", "dropped");
  // Names with "%": each must come back with its own bytes (decoded once, not twice).
  const std::vector<std::string> percent_names = {"pct%41.bin", "pctA.bin", "pct%.bin", "a b#?%\xc3\xa9.bin",
                                                  "100%25.bin", "%00.bin"};
  // Each file holds its own name, so a wrong file is noticed and not just a missing one. Decoded
  // twice, pct%41.bin would become pctA.bin, which also exists and would answer 200 with the wrong
  // bytes.
  for (const auto& name : percent_names) spit(f.home / name, "bytes of " + name);
  // A FIFO nobody writes to: asking for it must not hold the server.
  ASSERT_EQ(mkfifo((f.home / "pipe").c_str(), 0600), 0);
  fs::path ready = f.tmp / "ready";
  fs::path go = f.home / "go";  // the test's probes are done
  Json paths = {{"home", f.home.string()}, {"outside", f.outside.string()}, {"percent", percent_names}};
  // The script runs in two parts. It first makes its own requests and hands over an asset URL
  // through ready; then it waits for go while the test sends raw requests to the running server.
  // Drops, sound and full screen follow. The FIFO requests race against a five-second sleep, so a
  // stuck server shows up as timedOut and does not hang the script.
  auto child = start_app(kTestApp, f.dirs, f.display.name(), with_paths(paths, R"JS(
    const out = {};
    const get = async (url, headers) => {
      try { const r = await fetch(url, { headers }); return { status: r.status, range: r.headers.get("content-range"),
        body: r.status < 300 ? await r.text() : "" }; } catch (e) { return { failed: String(e) }; }
    };
    const bin = t.assetUrl(P.home + "/bytes.bin");
    out.percent = {};
    for (const name of P.percent) out.percent[name] = await get(t.assetUrl(P.home + "/" + name));
    out.fifo = await Promise.race([get(t.assetUrl(P.home + "/pipe")), sleep(5000).then(() => ({ timedOut: true }))]);
    out.afterFifo = await Promise.race([get(bin), sleep(5000).then(() => ({ timedOut: true }))]);
    out.whole = await get(bin);
    out.range = await get(bin, { Range: "bytes=2-5" });
    out.suffix = await get(bin, { Range: "bytes=-3" });
    out.past = await get(bin, { Range: "bytes=16-" });
    out.outside = await get(t.assetUrl(P.outside + "/dropped.txt"));
    out.dotdot = await get(t.assetUrl(P.home + "/../outside/dropped.txt"));
    const tampered = bin.replace(/\/[0-9a-f]{32}\//, "/00000000000000000000000000000000/");
    out.badToken = await get(tampered);
    await t.invoke("plugin:test|ready", { text: bin });
    while ((await get(t.assetUrl(P.home + "/go"))).status !== 200) await sleep(50);

    // Drops: each phase in order; dropped paths reachable before the event arrives.
    const drops = [];
    await t.listen("window://file-drop", async (e) => {
      const p = e.payload;
      if (p.type === "drop") p.reachable = (await get(t.assetUrl(p.paths[0]))).status;
      drops.push(p);
    });
    await t.invoke("plugin:test|drop", { phase: "enter", paths: [P.outside + "/dropped.txt"] });
    await t.invoke("plugin:test|drop", { phase: "over", x: 10, y: 20 });
    await t.invoke("plugin:test|drop", { phase: "leave" });
    await t.invoke("plugin:test|drop", { phase: "drop", paths: [P.outside + "/dropped.txt"], x: 30.5, y: 40 });
    for (let i = 0; i < 200 && drops.length < 4; i++) await sleep(20);
    out.drops = drops;

    // Sound without a user gesture: an unmuted <audio> by asset URL plays and seeks.
    const audio = new Audio(t.assetUrl(P.home + "/tone.wav"));
    out.play = await settle(audio.play().then(() => "playing"));
    for (let i = 0; i < 300 && audio.currentTime < 0.3; i++) await sleep(20);
    out.audio = { muted: audio.muted, paused: audio.paused, advanced: audio.currentTime >= 0.3 };
    const seeked = new Promise((r) => audio.addEventListener("seeked", r, { once: true }));
    audio.currentTime = 3.0;
    await Promise.race([seeked, sleep(5000)]);
    out.seekedTo = audio.currentTime;
    audio.pause();
    const ctx = new AudioContext();
    for (let i = 0; i < 100 && ctx.state !== "running"; i++) await sleep(20);
    out.audioContext = ctx.state;

    // Full screen on and off, with a resize event each way.
    const sizes = [];
    await t.listen("window://resized", (e) => sizes.push(e.payload));
    const waitFor = async (fn) => { for (let i = 0; i < 250 && !fn(); i++) await sleep(20); };
    out.setOn = await settle(t.invoke("plugin:window|set_fullscreen", { value: true }));
    await waitFor(() => sizes.some((s) => s.width === 1920));
    out.fullscreenOn = await t.invoke("plugin:window|is_fullscreen");
    await t.invoke("plugin:window|set_fullscreen", { value: false });
    await waitFor(() => sizes.length > 0 && sizes[sizes.length - 1].width === 1440);
    out.fullscreenOff = await t.invoke("plugin:window|is_fullscreen");
    out.sizes = sizes;
    out.badValue = await settle(t.invoke("plugin:window|set_fullscreen", { value: "yes" }));
    return out;
  )JS"), "assets", f.env({{"TESSALINE_TEST_READY", ready.string()}}));

  for (int i = 0; i < 1200 * kSlow && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << slurp(f.dirs.root / "assets.log");
  std::string url = slurp(ready);
  // http://127.0.0.1:PORT/TOKEN/<path>
  auto port_at = url.find(':', 7) + 1;
  int port = std::atoi(url.c_str() + port_at);
  // The token is the 32 characters after the first slash behind the port.
  std::string token = url.substr(url.find('/', port_at) + 1, 32);
  std::string host = "127.0.0.1:" + std::to_string(port);
  // The file path is absolute and brings its own leading slash, so none is added after the token.
  std::string bin_path = "/" + token + (f.home / "bytes.bin").string();
  std::string raw_path = "/" + token + (f.home).string() + "/raw-%FF.txt";
  EXPECT_EQ(raw_status(port, "GET " + bin_path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"), 200);
  EXPECT_EQ(raw_status(port, "GET " + raw_path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"), 200);
  // The Host header has to be the same address and port as in the asset URL. A foreign name is
  // refused even with the right port and token, and so is localhost in the next request, although
  // it means the same machine.
  EXPECT_EQ(raw_status(port, "GET " + bin_path + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                                 "\r\nConnection: close\r\n\r\n"), 403);
  EXPECT_EQ(raw_status(port, "GET " + bin_path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                 "\r\nConnection: close\r\n\r\n"), 403);
  EXPECT_EQ(raw_status(port, "GET " + (f.home / "bytes.bin").string() + " HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: close\r\n\r\n"), 403);  // no token
  // Absolute-form targets: only this server's own address is served.
  EXPECT_EQ(raw_status(port, "GET http://" + host + bin_path + " HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: close\r\n\r\n"), 200);
  // The Host header is correct in each of these requests, so the refusal must come from the
  // address in the request target. The last entry has the right address with the wrong port.
  for (const std::string& other : std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(port),
                                                           "localhost:" + std::to_string(port), "127.0.0.1:1"})
    EXPECT_EQ(raw_status(port, "GET http://" + other + bin_path + " HTTP/1.1\r\nHost: " + host +
                                   "\r\nConnection: close\r\n\r\n"), 403) << other;
  // Created after the last raw request: the page goes on as soon as it sees the file, and the
  // server lives only as long as the app.
  spit(go, "go");
  auto rc = child->wait(120s * kSlow);
  std::string log = slurp(f.dirs.root / "assets.log");
  ASSERT_EQ(rc.value_or(-1), 0) << log;
  Json r = Json::parse(slurp(f.dirs.root / "assets.json"), nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << log;

  EXPECT_EQ(r["whole"], Json({{"status", 200}, {"range", nullptr}, {"body", "0123456789abcdef"}}));
  EXPECT_EQ(r["range"], Json({{"status", 206}, {"range", "bytes 2-5/16"}, {"body", "2345"}}));
  // A suffix range counts from the end: the last 3 of 16 bytes are 13 to 15, "def".
  EXPECT_EQ(r["suffix"], Json({{"status", 206}, {"range", "bytes 13-15/16"}, {"body", "def"}}));
  // The range starts at 16 but the last byte is 15, so nothing can be sent and the answer is 416,
  // not an empty 206.
  EXPECT_EQ(r["past"]["status"], 416);
  EXPECT_EQ(r["outside"]["status"], 403);
  EXPECT_EQ(r["dotdot"]["status"], 403);
  // When fetch itself fails, get() returns an object with failed and no status. value() then gives
  // 0, which also differs from 200.
  EXPECT_NE(r["badToken"].value("status", 0), 200);  // refused (without CORS headers: a network error)
  for (const auto& name : percent_names)
    EXPECT_EQ(r["percent"][name], Json({{"status", 200}, {"range", nullptr}, {"body", "bytes of " + name}})) << name;
  // A FIFO has to be refused as not being a servable file. Opening it for reading would wait for a
  // writer that does not come; the next check shows the server still answers afterwards.
  EXPECT_EQ(r["fifo"]["status"], 404) << r["fifo"];
  EXPECT_EQ(r["afterFifo"]["status"], 200) << r["afterFifo"];

  // Ends the test here when an event is missing, since the checks below read the four entries by
  // position.
  ASSERT_EQ(r["drops"].size(), 4u) << r["drops"];
  EXPECT_EQ(r["drops"][0], Json({{"type", "enter"}, {"paths", {(f.outside / "dropped.txt").string()}}}));
  EXPECT_EQ(r["drops"][1], Json({{"type", "over"}, {"position", {{"x", 10.0}, {"y", 20.0}}}}));
  EXPECT_EQ(r["drops"][2], Json({{"type", "leave"}}));
  EXPECT_EQ(r["drops"][3]["type"], "drop");
  EXPECT_EQ(r["drops"][3]["position"], Json({{"x", 30.5}, {"y", 40.0}}));
  // The page fetched this path inside its drop handler. The same file answered 403 before, so the
  // drop itself gave access, and did so before the event arrived.
  EXPECT_EQ(r["drops"][3]["reachable"], 200);

  EXPECT_EQ(r["play"], Json({{"ok", "playing"}})) << log;
  // muted has to be false for this to prove anything, because browser engines commonly let muted
  // sound start without a user gesture.
  EXPECT_EQ(r["audio"], Json({{"muted", false}, {"paused", false}, {"advanced", true}}));
  // The sound keeps playing between the seek and the reading, so the position may be slightly past
  // 3.0.
  EXPECT_NEAR(r["seekedTo"].get<double>(), 3.0, 0.3);
  EXPECT_EQ(r["audioContext"], "running");


  EXPECT_EQ(r["setOn"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["fullscreenOn"], true);
  EXPECT_EQ(r["fullscreenOff"], false);
  // A window manager may resize in several steps, so the full-screen size may appear anywhere in
  // the list. Only the last entry is fixed: the window has to end at its former 1440 by 900.
  bool saw_full = false;
  for (const auto& s : r["sizes"]) saw_full = saw_full || (s["width"] == 1920 && s["height"] == 1200);
  EXPECT_TRUE(saw_full) << r["sizes"];
  ASSERT_FALSE(r["sizes"].empty());
  EXPECT_EQ(r["sizes"].back(), Json({{"width", 1440}, {"height", 900}}));
  // The text "yes" must be refused and not taken as true, which is what JavaScript's own rules
  // would make of it.
  EXPECT_TRUE(r["badValue"].contains("err"));
}

// A drag from another program over XDND: a small GTK drag source offers a file as
// text/uri-list, and the X server's pointer (xdotool) drags it onto the page, once
// out again and once to drop it.
TEST(ShellPlugins, FilesDraggedFromAnotherProgramOverXdnd) {
  Fixture f;
  fs::path file = f.outside / "dropped clip é.txt";  // a space and a non-ASCII byte in the URI
  spit(file, "dropped");
  fs::path ready = f.tmp / "ready";
  fs::path done = f.home / "done";
  Json paths = {{"file", file.string()}, {"done", done.string()}};
  // The page first asks for the file before any drag, to show that it is out of reach. It then
  // listens for drops and only afterwards reports where it lies on the screen, so no drag can
  // begin before the listener is in place.
  auto app = start_app(kTestApp, f.dirs, f.display.name(), with_paths(paths, R"JS(
    const status = async (url) => { try { return (await fetch(url)).status; } catch (e) { return String(e); } };
    const out = { before: await status(t.assetUrl(P.file)), events: [] };
    await t.listen("window://file-drop", async (e) => {
      const p = e.payload;
      if (p.type === "drop") p.reachable = await status(t.assetUrl(p.paths[0]));
      out.events.push(p);
    });
    const w = await t.invoke("plugin:test|window");
    await t.invoke("plugin:test|ready", { text: JSON.stringify(w.page) });
    while (await status(t.assetUrl(P.done)) !== 200) await sleep(50);
    return out;
  )JS"), "xdnd", f.env({{"TESSALINE_TEST_READY", ready.string()}}));
  for (int i = 0; i < 1200 * kSlow && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << slurp(f.dirs.root / "xdnd.log");
  Json page = Json::parse(slurp(ready));

  fs::path report = f.tmp / "source";
  // The source writes its window's place and size to the report, followed by how each drag ended.
  // WAYLAND_DISPLAY gets no value because GTK would prefer Wayland when it is set, and this test
  // needs the drag to go over X.
  Child source({TESSALINE_DRAG_SOURCE, report.string(), file.string()},
               {{"DISPLAY", f.display.name()}, {"WAYLAND_DISPLAY", std::nullopt}}, f.tmp / "source.log");
  for (int i = 0; i < 200 * kSlow && slurp(report).empty(); ++i) std::this_thread::sleep_for(50ms);
  std::istringstream geometry(slurp(report));
  int sx = 0, sy = 0, sw = 0, sh = 0;
  // These are four numbers: position, width and height. Without them the pointer would have
  // nothing to grab, so the test stops here and shows the source's log.
  ASSERT_TRUE(geometry >> sx >> sy >> sw >> sh) << slurp(f.tmp / "source.log");
  int from_x = sx + sw / 2, from_y = sy + sh / 2;
  int px = page["x"], py = page["y"], pw = page["width"], ph = page["height"];
  // The drop point: well inside the page and away from the source's window.
  int to_x = px + pw / 2 + 37, to_y = py + ph / 2 + 11;
  // If the point falls on the source's window, the drop would hit the source and not the page. It
  // is then moved to 40 pixels below that window's lower edge.
  if (to_x >= sx && to_x < sx + sw && to_y >= sy && to_y < sy + sh) to_y = sy + sh + 40;

  // Press on the source, move in steps (past GTK's drag threshold, then onto the page),
  // pausing so each XDND position is answered (longer in sanitizer builds).
  auto pause = [](double seconds) { return " sleep " + std::to_string(seconds * (kSlow > 1 ? 3 : 1)); };
  // Each piece begins with a space, so the pieces can be joined in any order into one xdotool
  // command line.
  auto to = [](int x, int y) { return " mousemove " + std::to_string(x) + " " + std::to_string(y); };
  auto press_and_move_to = [&](int x, int y) {
    // The button goes down at the centre of the source, and the pointer then travels in ten equal
    // steps. Multiplying before dividing keeps the integer steps even and makes the tenth land
    // exactly on the target: from 100 to 400 the first step is 130 and the last is 400.
    std::string steps = to(from_x, from_y) + pause(0.2) + " mousedown 1" + pause(0.1);
    for (int i = 1; i <= 10; ++i)
      steps += to(from_x + (x - from_x) * i / 10, from_y + (y - from_y) * i / 10) + pause(0.05);
    // One pixel aside and back again gives fresh motion at the target, so the last position the
    // page hears of is exactly x, y. The drop's position is later compared without any tolerance.
    return steps + to(x + 1, y) + pause(0.1) + to(x, y) + pause(0.3);
  };
  // Onto the page and back out, released over the source: the page sees it leave.
  xdotool(f.display, press_and_move_to(to_x, to_y) + to(from_x, from_y) + pause(0.3) + " mouseup 1" + pause(0.5));
  // Onto the page and released there: a drop.
  xdotool(f.display, press_and_move_to(to_x, to_y) + " mouseup 1" + pause(0.5));
  for (int i = 0; i < 100 * kSlow; ++i) {
    std::string r = slurp(report);
    if (std::count(r.begin(), r.end(), '\n') >= 4) break;  // geometry, failed, end, end
    std::this_thread::sleep_for(50ms);
  }
  // The page is let go only after the source has had time to report its ends; otherwise the app
  // could close during the second drag.
  spit(done, "done");
  auto rc = app->wait(60s * kSlow);
  std::string log = slurp(f.dirs.root / "xdnd.log");
  ASSERT_EQ(rc.value_or(-1), 0) << log;
  Json r = Json::parse(slurp(f.dirs.root / "xdnd.json"), nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << log;

  EXPECT_EQ(r["before"], 403);  // outside every scope until dragged in
  // Phases in order, repeated "over"s counted as one.
  std::vector<std::string> phases;
  // An event is skipped only when it is an "over" straight after another "over". So enter, over,
  // over, leave becomes enter, over, leave, while a doubled enter or drop stays in the list and
  // fails the comparison.
  for (const auto& e : r["events"])
    if (phases.empty() || phases.back() != e["type"] || e["type"] != "over") phases.push_back(e["type"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"}))
      << r["events"] << "\nsource: " << slurp(report);
  for (const auto& e : r["events"]) {
    // The file was offered as a URI, so the space and the é arrived in encoded form. The page has
    // to receive the plain path again.
    if (e["type"] == "enter" || e["type"] == "drop") EXPECT_EQ(e["paths"], Json({file.string()})) << e;
    if (e["type"] == "over") {
      // Positions are measured from the page's top left corner, so they run from 0 up to but not
      // including the page's width and height.
      EXPECT_GE(e["position"]["x"].get<double>(), 0) << e;
      EXPECT_LT(e["position"]["x"].get<double>(), pw) << e;
      EXPECT_GE(e["position"]["y"].get<double>(), 0) << e;
      EXPECT_LT(e["position"]["y"].get<double>(), ph) << e;
    }
  }
  ASSERT_FALSE(r["events"].empty());
  const Json& drop = r["events"].back();
  // The pointer was released at to_x, to_y on the screen; subtracting the page's origin gives the
  // position the page must see.
  EXPECT_EQ(drop["position"], Json({{"x", to_x - px}, {"y", to_y - py}})) << drop;
  EXPECT_EQ(drop["reachable"], 200);
  // The source heard that the first drag failed and the second was taken.
  std::istringstream lines(slurp(report));
  std::vector<std::string> ends;
  // The geometry line starts with a digit and is passed over. Six characters are enough to
  // recognise "failed" whatever follows it, and the shorter "end" is kept whole.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && !std::isdigit(static_cast<unsigned char>(line[0]))) ends.push_back(line.substr(0, 6));
  EXPECT_EQ(ends, (std::vector<std::string>{"failed", "end", "end"})) << slurp(report);
}

TEST(ShellPlugins, CloseRequestsArePreventedAwaitedAndPlainAfterUnlisten) {
  Fixture f;
  fs::path ready = f.tmp / "ready";
  // Prevented, then awaited and let through: the window goes after the handler ends.
  auto child = start_app(kTestApp, f.dirs, f.display.name(), std::string(kSettle) + R"JS(
    const log = [];
    const unlisten = await t.onCloseRequested(async (e) => { await sleep(100); log.push("prevented"); e.preventDefault(); });
    await t.invoke("plugin:window|close");
    for (let i = 0; i < 100 && log.length === 0; i++) await sleep(20);
    await sleep(200);
    log.push("alive:" + (await t.invoke("ping")));
    unlisten();
    await t.onCloseRequested(async () => {
      await sleep(200);
      log.push("awaited");
      await t.invoke("plugin:test|ready", { text: JSON.stringify(log) });
    });
    await t.invoke("plugin:window|close");
    await sleep(60000);  // the window closes before this ends
    return "not closed";
  )JS", "close", f.env({{"TESSALINE_TEST_READY", ready.string()}, {"TESSALINE_TEST_KEEP", "1"}}));
  // Waits longer than the 60 seconds the script sleeps after the close. If the window stayed open,
  // the script would return "not closed" and the check on close.json would say so, where a shorter
  // wait would only time out.
  auto rc = child->wait(90s * kSlow);
  ASSERT_EQ(rc.value_or(-1), 0) << slurp(f.dirs.root / "close.log");
  // The first handler calls preventDefault after sleeping 100 ms, so the shell has to wait for the
  // handler's end before deciding. The answer "pong" shows that the page outlived the first
  // request, and "awaited" that the second handler ran to its end. The list comes through the
  // ready file because this script does not live to return it.
  EXPECT_EQ(Json::parse(slurp(ready)), Json::array({"prevented", "alive:pong", "awaited"}));
  EXPECT_NE(slurp(f.dirs.root / "close.json"), "\"not closed\"");

  // No listener left: a plain close.
  fs::remove(ready);
  // Here the listener is removed again before the close, so the request has to go through without
  // asking the page.
  auto plain = start_app(kTestApp, f.dirs, f.display.name(), std::string(kSettle) + R"JS(
    const unlisten = await t.onCloseRequested(() => { throw "must not run"; });
    unlisten();
    await sleep(100);
    await t.invoke("plugin:window|close");
    await sleep(60000);
    return "not closed";
  )JS", "plain", f.env({{"TESSALINE_TEST_KEEP", "1"}}));
  ASSERT_EQ(plain->wait(90s * kSlow).value_or(-1), 0) << slurp(f.dirs.root / "plain.log");
  EXPECT_NE(slurp(f.dirs.root / "plain.json"), "\"not closed\"");
}

std::string sha256_hex(const std::string& data) {
  // The hash has 32 bytes and two hex digits are written for each, plus the closing zero that
  // sodium_bin2hex adds, so the text buffer needs 65.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

TEST(ShellPlugins, UpdaterInstallsOnlySignedPackagesAndRestartRunsTheNewFile) {
  // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, so any value
  // from 0 up will do.
  ASSERT_GE(sodium_init(), 0);
  Fixture f;
  // The program runs from a copy: the update replaces that file.
  fs::path app = f.tmp / "app" / "tessaline-test-app";
  fs::create_directories(app.parent_path());
  fs::copy_file(kTestApp, app);
  // Read before the app starts, since the update will replace the file. The text serves both as
  // the body of the packages and as the reference for "nothing changed".
  std::string original = slurp(app);

  fs::path keys = f.tmp / "keys";
  fs::create_directories(keys);
  // -W makes a key without a password; minisign would otherwise stop and ask for one. The app is
  // given only key a, so signatures made with key b are well formed but come from a key it does
  // not know.
  ASSERT_EQ(quiet("minisign -G -W -p " + (keys / "a.pub").string() + " -s " + (keys / "a.sec").string()), 0)
      << "minisign is needed (scripts/setup.sh installs it)";
  ASSERT_EQ(quiet("minisign -G -W -p " + (keys / "b.pub").string() + " -s " + (keys / "b.sec").string()), 0);
  std::string pubkey = b64(slurp(keys / "a.pub"));

  // Two packages: the program with a marker appended (still a valid executable).
  auto package = [&](const std::string& name, const std::string& marker) {
    // Bytes after the end of an ELF program are ignored when it is loaded. Each package therefore
    // still runs, but has a hash of its own that shows which file is in place.
    fs::path p = f.tmp / name;
    spit(p, original + marker);
    return p;
  };
  fs::path pkg1 = package("pkg1", "\nED package\n"), pkg2 = package("pkg2", "\nEd package\n");
  // Signed as the release step does: the version in the trusted comment.
  auto sign = [&](const fs::path& file, const char* key, bool legacy, const std::string& version) {
    // Key, form and version are part of the file name, because pkg1 is signed three times and a
    // later signature must not overwrite an earlier one.
    fs::path sig = file.string() + "." + key + (legacy ? ".legacy" : "") + version + ".minisig";
    // The version sits in the trusted comment, which minisign signs along with the file's
    // signature. That ties a package to its release. With -l the old form "Ed" is made, which
    // signs the file itself; the default "ED" signs a hash of it.
    std::string comment = "timestamp:1765000000\tfile:tessaline\tversion:" + version;
    EXPECT_EQ(quiet("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (keys / (std::string(key) + ".sec")).string() +
                    " -m " + file.string() + " -x " + sig.string() + " -t '" + comment + "'"), 0);
    return slurp(sig);
  };
  std::string good1 = sign(pkg1, "a", false, "1.4.0");
  std::string good2 = sign(pkg2, "a", true, "1.5.0");
  std::string other_key = sign(pkg1, "b", false, "1.4.0");
  std::string earlier = sign(pkg1, "a", false, "1.3.9");  // an earlier release's package
  std::string comment_changed = good1;
  // "version:1.4.0" has 13 characters and so does its replacement. Only the comment changes; the
  // signature over the file still matches the package.
  comment_changed.replace(comment_changed.find("version:1.4.0"), 13, "version:9.9.9");
  std::string tampered_pkg = slurp(pkg1);
  // Flips one bit of the "g" in "package" in the marker. The length stays the same and the program
  // would still run, so only the signature can tell the difference.
  tampered_pkg[tampered_pkg.size() - 3] ^= 1;

  // The manifest answers in turn: older; tampered package; other key; changed
  // trusted comment; an earlier release's package under a new label; good "ED" and then
  // a failure (the check after a good one fails); good "ED"; (after the restart) good "Ed".
  struct Step {
    std::string version, package, signature;
  };
  // The position in this list is the number of the check: 0 is the older version, 1 to 4 are the
  // four refused attempts, 5 the offer, 6 the failing check, 7 the real update and 8 the check
  // after the restart. An extra or missing check in the script shifts everything after it.
  std::vector<Step> steps = {{"1.3.5", slurp(pkg1), good1},     {"1.4.0", tampered_pkg, good1},
                             {"1.4.0", slurp(pkg1), other_key}, {"1.4.0", slurp(pkg1), comment_changed},
                             {"1.4.0", slurp(pkg1), earlier},   {"1.4.0", slurp(pkg1), good1},
                             {"", "", ""},                      {"1.4.0", slurp(pkg1), good1},
                             {"1.5.0", slurp(pkg2), good2}};
  // httplib runs its handlers on worker threads, so the counter needs a lock. The package handler
  // takes none, because the list itself does not change while the server runs.
  std::mutex mutex;
  std::size_t step = 0;
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // Checks beyond the end of the list keep getting the last manifest and do not read past it.
    const Step& s = steps[std::min(step, steps.size() - 1)];
    if (s.version.empty()) {
      ++step;
      res.status = 503;
      return;
    }
    // The package link carries the number of the step that announced it. The counter moves on
    // right after, so a download that asked for the current step would get the next step's
    // package: the manifest of step 1 must lead to /package/1 although step is 2 by then.
    Json m = {{"version", s.version}, {"notes", "Notes " + s.version}, {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"signature", b64(s.signature)}, {"url", base + "/package/" + std::to_string(step)}}}}}};
    ++step;
    res.set_content(m.dump(), "application/json");
  });
  server.Get(R"(/package/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::size_t i = std::stoul(req.matches[1]);
    res.set_content(steps.at(i).package, "application/octet-stream");
  });
  // Listening blocks, so it gets a thread. The port is already bound by then and is part of the
  // addresses given out; the loop below waits until the server answers before the app starts.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);

  fs::path ready = f.tmp / "ready";
  // The same script runs twice, before and after the restart, and tells the runs apart by a
  // localStorage entry. The first run cannot return its results because the restart ends it, so it
  // stores them there and the second run hands them over as first. The entry is written just
  // before the restart; without it the second run would begin from the start again.
  auto child = start_app(app.string(), f.dirs, f.display.name(), std::string(kSettle) + R"JS(
    const phase = localStorage.getItem("updater-phase");
    const events = [];
    await t.listen("updater://progress", (e) => events.push(e.payload.event));
    const install = () => settle(t.invoke("plugin:updater|download_and_install"));
    if (phase === null) {
      const out = { exe: await t.invoke("plugin:test|exe") };
      out.noCheckYet = await install();
      out.older = await settle(t.invoke("plugin:updater|check"));
      out.attempts = [];
      for (let i = 0; i < 4; i++) {
        out.attempts.push({ check: await settle(t.invoke("plugin:updater|check")), install: await install() });
        out.afterFailure = (await t.invoke("plugin:test|exe")).sha256;
      }
      out.offered = await settle(t.invoke("plugin:updater|check"));
      out.failedCheck = await settle(t.invoke("plugin:updater|check"));
      out.afterFailedCheck = await install();
      out.afterFailedCheckExe = (await t.invoke("plugin:test|exe")).sha256;
      out.check = await settle(t.invoke("plugin:updater|check"));
      out.install = await install();
      out.events = [...new Set(events)];
      localStorage.setItem("updater-phase", JSON.stringify(out));
      await t.invoke("plugin:process|restart");
      await sleep(60000);
      return "not restarted";
    }
    const out = { first: JSON.parse(phase), exe: await t.invoke("plugin:test|exe"),
                  argv: (await t.invoke("plugin:deep-link|get_current")) };
    out.check = await settle(t.invoke("plugin:updater|check"));
    out.install = await install();
    return out;
  )JS", "updater", f.env({{"TESSALINE_TEST_UPDATER_ENDPOINT", base + "/latest.json"},
                          {"TESSALINE_TEST_UPDATER_PUBKEY", pubkey}}));
  auto rc = child->wait(180s * kSlow);
  // The server is stopped and its thread joined before the first ASSERT below. An ASSERT leaves
  // the function, and destroying a thread that is still joinable would end the whole test program.
  server.stop();
  serving.join();
  std::string log = slurp(f.dirs.root / "updater.log");
  ASSERT_EQ(rc.value_or(-1), 0) << log;
  Json r = Json::parse(slurp(f.dirs.root / "updater.json"), nullptr, false);
  ASSERT_TRUE(r.is_object()) << log;
  const Json& first = r["first"];
  EXPECT_EQ(first["exe"]["sha256"], sha256_hex(original));
  EXPECT_TRUE(first["noCheckYet"].contains("err"));
  // 1.3.5 is below the running 1.3.6, so the check succeeds but has nothing to offer and answers
  // null.
  EXPECT_EQ(first["older"], Json({{"ok", nullptr}}));
  ASSERT_EQ(first["attempts"].size(), 4u);
  // Each of the four checks has to offer 1.4.0. This shows that the bad packages are turned away
  // by the install, where the signature is tested, and not by the check.
  for (const auto& a : first["attempts"]) {
    EXPECT_EQ(a["check"]["ok"]["version"], "1.4.0");
    EXPECT_TRUE(a["install"].contains("err")) << a;
  }
  // In this last attempt the package and its signature belong together and the key is right. Only
  // the version in the trusted comment, 1.3.9, disagrees with the manifest's 1.4.0.
  EXPECT_EQ(first["attempts"][3]["install"]["err"], "The update package was signed as version 1.3.9, not 1.4.0");
  EXPECT_EQ(first["afterFailure"], sha256_hex(original));  // nothing changed
  // A failed check withdraws what the check before it offered.
  EXPECT_EQ(first["offered"]["ok"]["version"], "1.4.0");
  EXPECT_TRUE(first["failedCheck"].contains("err")) << first["failedCheck"];
  // The check before the failing one had offered a good package. If that offer stayed in force,
  // this install would succeed and the program file would change.
  EXPECT_EQ(first["afterFailedCheck"], Json({{"err", "No update to install: check for an update first"}}));
  EXPECT_EQ(first["afterFailedCheckExe"], sha256_hex(original));
  EXPECT_EQ(first["check"], Json({{"ok", {{"version", "1.4.0"}, {"currentVersion", "1.3.6"},
                                          {"date", "2026-12-01T00:00:00Z"}, {"body", "Notes 1.4.0"}}}}));
  EXPECT_EQ(first["install"], Json({{"ok", nullptr}})) << log;
  // The script removes repeats and keeps the order of first appearance, so a download with many
  // Progress events still gives these three.
  EXPECT_EQ(first["events"], Json::array({"Started", "Progress", "Finished"}));

  // After the restart: the new file runs, from the same path, without arguments.
  EXPECT_EQ(r["exe"]["sha256"], sha256_hex(slurp(pkg1)));
  // The replacement has to land at the path the program was started from, since the restart runs
  // that same path.
  EXPECT_EQ(r["exe"]["path"], app.string());
  EXPECT_EQ(r["argv"], nullptr);
  EXPECT_EQ(r["install"], Json({{"ok", nullptr}})) << log;
  EXPECT_EQ(slurp(app), slurp(pkg2));  // the legacy "Ed" signature installs too
}

// A download that stalls fails within the stall bound, and quitting while one is
// under way (with a longer bound) ends the application at once.
TEST(ShellPlugins, UpdaterDownloadsThatStallFailAndDoNotHoldTheQuit) {
  Fixture f;
  // Read by the server's worker thread and set by the test at its end, hence atomic.
  std::atomic<bool> stopping{false};
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    // The download stalls before it is complete, so the signature does not come into play and any
    // text will do.
    Json m = {{"version", "1.4.0"}, {"platforms", {{"linux-x86_64", {{"signature", "unused"}, {"url", base + "/package"}}}}}};
    res.set_content(m.dump(), "application/json");
  });
  server.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends 1000 bytes and returns, so the download has really begun. The next
      // call comes with offset 1000 and falls into the loop below, where the connection stays open
      // without data.
      if (offset == 0) {
        std::string some(1000, 'x');
        sink.write(some.data(), some.size());
        return true;
      }
      // Nothing more until the test ends: a quit that waited for this would never come.
      for (int i = 0; i < 36000 && !stopping; ++i) std::this_thread::sleep_for(100ms);
      sink.done();
      return true;
    });
  });
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  // The bound is chosen for each run: 2 seconds to see the stall reported, 3600 to make sure it
  // plays no part in the quit.
  auto env = [&](const char* stall) {
    return f.env({{"TESSALINE_TEST_UPDATER_ENDPOINT", base + "/latest.json"}, {"TESSALINE_TEST_UPDATER_PUBKEY", "unused"},
                  {"TESSALINE_TEST_UPDATER_STALL_SECONDS", stall}});
  };

  Json r = f.run(std::string(kSettle) + R"JS(
    await t.invoke("plugin:updater|check");
    const install = await settle(t.invoke("plugin:updater|download_and_install"));
    return { install };
  )JS", "stall", env("2"));
  EXPECT_EQ(r["install"]["err"], "The update download stalled: nothing arrived for 2 s") << r;

  fs::path ready = f.tmp / "ready";
  // The install is started without awaiting it, and half a second later the page signals and
  // closes its window. An await would hold the script in the download and the close would not be
  // reached.
  auto child = start_app(kTestApp, f.dirs, f.display.name(), std::string(kSettle) + R"JS(
    await t.invoke("plugin:updater|check");
    t.invoke("plugin:updater|download_and_install");
    await sleep(500);
    await t.invoke("plugin:test|ready");
    await t.invoke("plugin:window|close");
    await sleep(3600000);
    return "not closed";
  )JS", "quit", [&] {
    auto e = env("3600");
    e["TESSALINE_TEST_READY"] = ready.string();
    e["TESSALINE_TEST_KEEP"] = "1";
    return e;
  }());
  for (int i = 0; i < 1200 * kSlow && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready)) << slurp(f.dirs.root / "quit.log");
  // The stall bound is an hour here, so ending with 0 within this wait shows that quitting does
  // not wait for the download.
  auto rc = child->wait(60s * kSlow);
  EXPECT_EQ(rc.value_or(-1), 0) << slurp(f.dirs.root / "quit.log");
  // Set before the server is stopped: the worker thread may still be in its waiting loop, and the
  // join below would otherwise wait for that loop to run out.
  stopping = true;
  server.stop();
  serving.join();
}

}  // namespace
