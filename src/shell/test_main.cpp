// The test build of the desktop application: the same shell plus test hooks that
// the normal executable does not contain. Driven by environment variables set by
// the shell tests and benchmarks:
//   TESSALINE_TEST_SCRIPT    file with the body of an async JavaScript function, run
//                            in the page after its first load; its result (JSON) is
//                            written to TESSALINE_TEST_OUTPUT
//   TESSALINE_TEST_SNAPSHOT  PNG file for a snapshot of the page after the script
//   TESSALINE_TEST_READY     file created when the page calls plugin:test|ready
//   TESSALINE_TEST_KEEP      when set, the app keeps running after the script
//   TESSALINE_TEST_AUTOMATION when set, WebDriver sessions (WebKitWebDriver) may drive
//                            the main webview
// and by the test plugin ("plugin:test|..."), granted only in this build.
#include <cairo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/shell.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::shell;

std::mutex g_opened_mutex;
std::vector<std::string> g_opened;
std::atomic<int> g_presents{0};
bool g_script_started = false;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void write_text(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Json args_of(const Payload& p) {
  const Json* j = std::get_if<Json>(&p);
  return j && j->is_object() ? *j : Json::object();
}

void finish(Shell& shell) {
  if (!env("TESSALINE_TEST_KEEP")) gtk_main_quit();
}

void snapshot_then_finish(Shell& shell) {
  const char* png = env("TESSALINE_TEST_SNAPSHOT");
  if (!png) return finish(shell);
  webkit_web_view_get_snapshot(
      shell.main_webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shell*>(data);
        GError* e = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, &e);
        if (surface) {
          cairo_surface_write_to_png(surface, env("TESSALINE_TEST_SNAPSHOT"));
          cairo_surface_destroy(surface);
        } else {
          std::fprintf(stderr, "[test] snapshot failed: %s\n", e ? e->message : "?");
          if (e) g_error_free(e);
        }
        finish(*s);
      },
      &shell);
}

void run_script(Shell& shell) {
  const char* path = env("TESSALINE_TEST_SCRIPT");
  if (!path || g_script_started) return;
  g_script_started = true;
  std::ifstream in(path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  std::string source = body.str();
  webkit_web_view_call_async_javascript_function(
      shell.main_webview(), source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shell*>(data);
        GError* e = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &e);
        std::string out;
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          out = Json({{"scriptError", e ? e->message : "unknown"}}).dump();
          if (e) g_error_free(e);
        }
        if (const char* o = env("TESSALINE_TEST_OUTPUT")) write_text(o, out);
        snapshot_then_finish(*s);
      },
      &shell);
}

void add_test_plugin(Shell& shell) {
  auto& grants = shell.context().grants;
  for (const char* c : {"bytes", "emit", "ready", "window", "hide", "opened", "fail"}) grants.grant("test", c);
  auto& p = shell.plugins();
  p.add_plugin("test");

  // A raw-byte answer of `length` bytes (byte i is i % 251), made on a worker.
  p.add_command("test", "bytes", [](PluginCall call) {
    auto length = static_cast<std::size_t>(args_of(call.payload).value("length", 0));
    call.shell.core().runtime().spawn([length, respond = std::move(call.respond)] {
      // The pattern is made once per length, so benchmarks measure the transfer.
      static std::mutex mutex;
      static std::vector<std::uint8_t> pattern;
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(mutex);
        if (pattern.size() != length) {
          pattern.resize(length);
          for (std::size_t i = 0; i < length; ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
        }
        bytes = pattern;
      }
      respond(Reply::raw(std::move(bytes)));
    });
  });
  // Emits `count` events named `event` from a new native thread, payload {"i": n}.
  p.add_command("test", "emit", [](PluginCall call) {
    Json a = args_of(call.payload);
    std::string event = a.value("event", std::string("test-event"));
    int count = a.value("count", 1);
    Host* host = &call.shell.host();
    std::thread([host, event, count] {
      for (int i = 0; i < count; ++i) host->emit(event, Json({{"i", i}}).dump());
    }).detach();
    call.respond(Reply::null());
  });
  p.add_command("test", "fail", [](PluginCall call) {
    call.respond(Reply::error_value(OrderedJson{{"code", "test_code"}, {"message", "test message"}}));
  });
  p.add_command("test", "ready", [](PluginCall call) {
    if (const char* r = env("TESSALINE_TEST_READY")) write_text(r, "ready");
    call.respond(Reply::null());
  });
  p.add_command("test", "window", [](PluginCall call) {
    GtkWindow* w = call.shell.main_window();
    Json state = {{"exists", w != nullptr},
                  {"visible", w && gtk_widget_get_visible(GTK_WIDGET(w))},
                  {"presents", g_presents.load()},
                  {"title", w ? gtk_window_get_title(w) : ""}};
    if (w) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      state["width"] = width;
      state["height"] = height;
    }
    call.respond(Reply::json(state));
  });
  p.add_command("test", "hide", [](PluginCall call) {
    if (GtkWindow* w = call.shell.main_window()) gtk_widget_hide(GTK_WIDGET(w));
    call.respond(Reply::null());
  });
  p.add_command("test", "opened", [](PluginCall call) {
    std::lock_guard lock(g_opened_mutex);
    call.respond(Reply::json(Json(g_opened)));
  });

  // Count presentations of window "main" (second launches).
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Shell*>(data);
        if (!s->main_window()) return G_SOURCE_CONTINUE;
        g_signal_connect(s->main_window(), "show", G_CALLBACK(+[](GtkWidget*, gpointer) { ++g_presents; }),
                         nullptr);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

}  // namespace

int main(int argc, char** argv) {
  static ShellOptions options;
  options.on_plugins = add_test_plugin;
  options.on_page_loaded = run_script;
  options.accept_automation = env("TESSALINE_TEST_AUTOMATION") != nullptr;
  options.open_url = [](const std::string& url) {
    std::lock_guard lock(g_opened_mutex);
    g_opened.push_back(url);
    return std::string();
  };
  return run(argc, argv, options);
}
