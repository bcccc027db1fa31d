// The test build of the desktop application: the same shell plus test hooks that
// the normal executable does not contain. Driven by environment variables set by
// the shell tests and benchmarks:
//   TESSALINE_TEST_SCRIPT    file with the body of an async JavaScript function, run
//                            in the page after its first load; its result (JSON) is
//                            written to TESSALINE_TEST_OUTPUT
//   TESSALINE_TEST_SNAPSHOT  PNG file for a snapshot of the page after the script
//   TESSALINE_TEST_READY     file created when the page calls plugin:test|ready
//   TESSALINE_TEST_KEEP      when set, the app keeps running after the script
//   TESSALINE_TEST_LATER_SCRIPT, TESSALINE_TEST_LATER_OUTPUT
//                            the same for every later load of the page (a reload, the
//                            page started again after its web process ended): each
//                            result is appended to the output as one line
//   TESSALINE_TEST_AUTOMATION when set, WebDriver sessions (WebKitWebDriver) may drive
//                            the main webview
//   TESSALINE_TEST_UPDATER_ENDPOINT, TESSALINE_TEST_UPDATER_PUBKEY
//                            the updater's manifest address (plain http allowed) and key
//   TESSALINE_TEST_UPDATER_STALL_SECONDS
//                            how long an update transfer may receive nothing
// and by the test plugin ("plugin:test|..."), granted only in this build.
#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "shell/shell.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::shell;

std::mutex g_opened_mutex;
std::vector<std::string> g_opened;
std::atomic<int> g_presents{0};
bool g_first_load_done = false;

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
  // Not once the shell is ending (a script cut short by the window's end answers then).
  if (!env("TESSALINE_TEST_KEEP") && gtk_main_level() > 0) gtk_main_quit();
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

// "tessaline-test://bytes/<n>": n bytes from memory (a 16 MiB pattern repeated), for
// benchmarks that compare the asset server with what WebKit takes from memory. A
// "Range: bytes=a-b" request gets b - a + 1 bytes.
void serve_test_bytes(WebKitURISchemeRequest* request, gpointer) {
  constexpr gsize kBlock = 16 * 1024 * 1024;
  static GBytes* block = [] {
    auto* p = static_cast<guint8*>(g_malloc(kBlock));
    for (gsize i = 0; i < kBlock; ++i) p[i] = static_cast<guint8>(i * 131 + 7);
    return g_bytes_new_take(p, kBlock);
  }();
  const char* path = webkit_uri_scheme_request_get_path(request);
  guint64 length = g_ascii_strtoull(path && *path == '/' ? path + 1 : "0", nullptr, 10);
  guint status = 200;
  SoupMessageHeaders* req = webkit_uri_scheme_request_get_http_headers(request);
  goffset first = 0, last = 0;
  SoupRange* ranges = nullptr;
  int n = 0;
  if (req && soup_message_headers_get_ranges(req, static_cast<goffset>(length), &ranges, &n)) {
    if (n == 1) {
      first = ranges[0].start;
      last = ranges[0].end;
      length = static_cast<guint64>(last - first + 1);
      status = 206;
    }
    soup_message_headers_free_ranges(req, ranges);
  }
  GInputStream* stream = g_memory_input_stream_new();
  for (guint64 left = length; left > 0;) {
    gsize n = static_cast<gsize>(std::min<guint64>(left, kBlock));
    GBytes* part = n == kBlock ? g_bytes_ref(block) : g_bytes_new_from_bytes(block, 0, n);
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), part);
    g_bytes_unref(part);
    left -= n;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  if (status == 206) soup_message_headers_set_content_range(headers, first, last, -1);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  return body.str();
}

std::string script_result(WebKitWebView* view, GAsyncResult* res) {
  GError* e = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, res, &e);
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
  return out;
}

// A later load's script: its result is appended to TESSALINE_TEST_LATER_OUTPUT.
void run_later_script(Shell& shell) {
  const char* path = env("TESSALINE_TEST_LATER_SCRIPT");
  if (!path) return;
  std::string source = read_text(path);
  webkit_web_view_call_async_javascript_function(
      shell.main_webview(), source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer) {
        std::string out = script_result(WEBKIT_WEB_VIEW(view), res);
        if (const char* o = env("TESSALINE_TEST_LATER_OUTPUT")) {
          std::ofstream file(o, std::ios::binary | std::ios::app);
          file << out << "\n";
        }
      },
      nullptr);
}

void run_script(Shell& shell) {
  if (std::exchange(g_first_load_done, true)) return run_later_script(shell);
  const char* path = env("TESSALINE_TEST_SCRIPT");
  if (!path) return;
  if (WebKitWebContext* web = webkit_web_view_get_context(shell.main_webview())) {
    webkit_web_context_register_uri_scheme(web, "tessaline-test", serve_test_bytes, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tessaline-test");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tessaline-test");
  }
  std::string source = read_text(path);
  webkit_web_view_call_async_javascript_function(
      shell.main_webview(), source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shell*>(data);
        std::string out = script_result(WEBKIT_WEB_VIEW(view), res);
        if (const char* o = env("TESSALINE_TEST_OUTPUT")) write_text(o, out);
        snapshot_then_finish(*s);
      },
      &shell);
}

GtkWidget* open_dialog(Shell& shell) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    auto* widget = GTK_WIDGET(w->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_mapped(widget) && GTK_WINDOW(widget) != shell.main_window())
      found = widget;
  }
  g_list_free(all);
  return found;
}

// Answers the dialog that is open (waiting for it to appear):
//   {accept: bool, path?: file or folder to choose, name?: file name to save as,
//    key?: "Escape" | "Return" instead of a button, screenshot?: PNG path}
// and answers {title, and for a question: text, ok and cancel (the buttons' labels);
// for a file chooser: shown (how it opened, chooser_state) and, once a path was
// chosen, folder}.
struct DialogAnswer {
  Shell* shell;
  Json args;
  Responder respond;
  int ticks = 0;
  int phase = 0;  // 0 waiting, 1 shown (drawing), 2 path chosen, waiting for the chooser
  Json shown;     // a file chooser as it opened (see chooser_state)
};

// A file chooser as the user first sees it: {action, folder, name (save), selected,
// multiple, filters: [names], filter: the active one's name}.
Json chooser_state(GtkFileChooser* chooser) {
  auto text = [](gchar* s) {
    Json j = s ? Json(s) : Json();
    g_free(s);
    return j;
  };
  GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
  Json state = {{"action", action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "save"
                           : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "folder"
                                                                             : "open"},
                {"folder", text(gtk_file_chooser_get_current_folder(chooser))},
                {"selected", text(gtk_file_chooser_get_filename(chooser))},
                {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))}};
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) state["name"] = text(gtk_file_chooser_get_current_name(chooser));
  Json names = Json::array();
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = filters; f; f = f->next) names.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)) ?: "");
  g_slist_free(filters);
  state["filters"] = names;
  GtkFileFilter* active = gtk_file_chooser_get_filter(chooser);
  state["filter"] = active && gtk_file_filter_get_name(active) ? Json(gtk_file_filter_get_name(active)) : Json();
  return state;
}

gboolean answer_dialog_tick(gpointer data) {
  auto* a = static_cast<DialogAnswer*>(data);
  auto done = [&](Reply r) {
    a->respond(std::move(r));
    delete a;
    return G_SOURCE_REMOVE;
  };
  if (++a->ticks > 400) return done(Reply::error("no dialog appeared"));
  GtkWidget* dialog = open_dialog(*a->shell);
  if (!dialog) return G_SOURCE_CONTINUE;
  if (a->phase == 0) {  // give it time to draw
    a->phase = 1;
    a->ticks = 0;
    return G_SOURCE_CONTINUE;
  }
  if (a->phase == 1 && a->ticks < 10) return G_SOURCE_CONTINUE;
  Json title = gtk_window_get_title(GTK_WINDOW(dialog)) ? Json(gtk_window_get_title(GTK_WINDOW(dialog))) : Json();
  if (a->phase == 1) {
    Json info = {{"title", title}};
    if (GTK_IS_FILE_CHOOSER(dialog)) info["shown"] = a->shown = chooser_state(GTK_FILE_CHOOSER(dialog));
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      info["text"] = text ? text : "";
      g_free(text);
      // Asked with "measure": where the dialog and its buttons are on the screen, and the
      // screen's work area ({x, y, width, height} each).
      const bool measure = a->args.value("measure", false);
      GdkWindow* gw = gtk_widget_get_window(dialog);
      int ox = 0, oy = 0;
      gdk_window_get_origin(gw, &ox, &oy);
      auto rect = [](int x, int y, int w, int h) { return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; };
      if (measure) {
        info["box"] = rect(ox, oy, gdk_window_get_width(gw), gdk_window_get_height(gw));
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw), &area);
        info["screen"] = rect(area.x, area.y, area.width, area.height);
      }
      for (auto [response, key] : {std::pair{GTK_RESPONSE_OK, "ok"}, std::pair{GTK_RESPONSE_CANCEL, "cancel"}}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (button && GTK_IS_BUTTON(button) && gtk_button_get_label(GTK_BUTTON(button))) {
          info[key] = gtk_button_get_label(GTK_BUTTON(button));
          if (!measure) continue;
          int bx = 0, by = 0;
          gtk_widget_translate_coordinates(button, dialog, 0, 0, &bx, &by);
          info[std::string(key) + "Box"] =
              rect(ox + bx, oy + by, gtk_widget_get_allocated_width(button), gtk_widget_get_allocated_height(button));
        }
      }
    }
    std::string shot = a->args.value("screenshot", std::string());
    if (!shot.empty()) {
      GdkWindow* gw = gtk_widget_get_window(dialog);
      GdkPixbuf* pix = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
      if (pix) {
        gdk_pixbuf_save(pix, shot.c_str(), "png", nullptr, nullptr);
        g_object_unref(pix);
      }
    }
    std::string key = a->args.value("key", std::string());
    if (!key.empty()) {
      GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
      e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
      e->key.keyval = key == "Escape" ? GDK_KEY_Escape : GDK_KEY_Return;
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), e->key.keyval,
                                            &keys, &n) && n > 0)
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      e->key.time = GDK_CURRENT_TIME;
      gtk_main_do_event(e);
      gdk_event_free(e);
      return done(Reply::json(info));
    }
    bool accept = a->args.value("accept", false);
    if (GTK_IS_FILE_CHOOSER(dialog) && accept) {
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      std::string path = a->args.value("path", std::string());
      std::string name = a->args.value("name", std::string());
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (!path.empty()) gtk_file_chooser_set_current_folder(chooser, path.c_str());
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
      } else if (!path.empty()) {
        gtk_file_chooser_select_filename(chooser, path.c_str());
      }
      a->phase = 2;
      a->ticks = 0;
      return G_SOURCE_CONTINUE;
    }
    if (GTK_IS_FILE_CHOOSER(dialog)) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return done(Reply::json(info));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return done(Reply::json(info));
  }
  // phase 2: the chooser selects asynchronously once its folder is read
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (gtk_file_chooser_get_action(chooser) != GTK_FILE_CHOOSER_ACTION_SAVE) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    bool ready = names != nullptr;
    g_slist_free_full(names, g_free);
    if (!ready && a->ticks < 100) return G_SOURCE_CONTINUE;
  } else if (a->ticks < 4) {
    return G_SOURCE_CONTINUE;
  }
  char* folder = gtk_file_chooser_get_current_folder(chooser);
  Json info = {{"title", title}, {"folder", folder ? Json(folder) : Json()}, {"shown", a->shown}};
  g_free(folder);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return done(Reply::json(info));
}

std::string file_digest(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string data = s.str();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    hex += buf;
  }
  return hex;
}

void add_test_plugin(Shell& shell) {
  auto& grants = shell.context().grants;
  for (const char* c : {"bytes", "emit", "ready", "window", "hide", "opened", "fail", "drop", "answer_dialog",
                        "exe"})
    grants.grant("test", c);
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
    if (const char* r = env("TESSALINE_TEST_READY")) write_text(r, args_of(call.payload).value("text", std::string("ready")));
    call.respond(Reply::null());
  });
  p.add_command("test", "window", [](PluginCall call) {
    GtkWindow* w = call.shell.main_window();
    Json state = {{"exists", w != nullptr},
                  {"visible", w && gtk_widget_get_visible(GTK_WIDGET(w))},
                  {"presents", g_presents.load()},
                  {"title", w ? gtk_window_get_title(w) : ""}};
    if (w) {
      // The window's icons: their sizes, and two pixels of the largest (centre, edge).
      Json icons = Json::array();
      GList* list = gtk_window_get_icon_list(w);
      if (!list) list = gtk_window_get_default_icon_list();
      for (GList* i = list; i; i = i->next) {
        auto* pb = GDK_PIXBUF(i->data);
        Json icon = {{"size", gdk_pixbuf_get_width(pb)}};
        if (gdk_pixbuf_get_width(pb) == 256 && gdk_pixbuf_get_n_channels(pb) == 4) {
          const guchar* px = gdk_pixbuf_get_pixels(pb);
          int stride = gdk_pixbuf_get_rowstride(pb);
          auto at = [&](int x, int y) {
            const guchar* p = px + y * stride + x * 4;
            char hex[10];
            std::snprintf(hex, sizeof hex, "#%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
            return std::string(hex);
          };
          icon["centre"] = at(128, 128);
          icon["edge"] = at(128, 30);
        }
        icons.push_back(icon);
      }
      g_list_free(list);
      state["icons"] = icons;
      gboolean prefer_dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
      state["preferDark"] = static_cast<bool>(prefer_dark);
      state["class"] = gdk_get_program_class() ? gdk_get_program_class() : "";
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      state["width"] = width;
      state["height"] = height;
      // Where the page is on the screen (root coordinates of the webview).
      GtkWidget* view = GTK_WIDGET(call.shell.main_webview());
      if (GdkWindow* gw = view ? gtk_widget_get_window(view) : nullptr) {
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        GtkAllocation al;
        gtk_widget_get_allocation(view, &al);
        if (!gtk_widget_get_has_window(view)) {
          x += al.x;
          y += al.y;
        }
        state["page"] = {{"x", x}, {"y", y}, {"width", al.width}, {"height", al.height}};
      }
    }
    call.respond(Reply::json(state));
  });
  p.add_command("test", "hide", [](PluginCall call) {
    if (GtkWindow* w = call.shell.main_window()) gtk_widget_hide(GTK_WIDGET(w));
    call.respond(Reply::null());
  });
  // The shell's drop handling, one phase at a time: {phase, paths?, x?, y?}.
  p.add_command("test", "drop", [](PluginCall call) {
    Json a = args_of(call.payload);
    std::string phase = a.value("phase", std::string());
    std::vector<std::string> paths = a.value("paths", std::vector<std::string>());
    double x = a.value("x", 0.0), y = a.value("y", 0.0);
    if (phase == "enter") call.shell.drop_enter(paths);
    else if (phase == "over") call.shell.drop_over(x, y);
    else if (phase == "drop") call.shell.drop_drop(paths, x, y);
    else call.shell.drop_leave();
    call.respond(Reply::null());
  });
  p.add_command("test", "answer_dialog", [](PluginCall call) {
    auto* a = new DialogAnswer{&call.shell, args_of(call.payload), std::move(call.respond), 0, 0, Json()};
    g_timeout_add(25, answer_dialog_tick, a);
  });
  // The running program's file: its path at start and the SHA-256 of what runs now.
  p.add_command("test", "exe", [](PluginCall call) {
    call.respond(Reply::json(Json({{"path", call.shell.executable_at_start().string()},
                                   {"sha256", file_digest("/proc/self/exe")}})));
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
  options.updater_settings = [](PluginSettings& settings, updater::Transport& transport) {
    if (const char* e = env("TESSALINE_TEST_UPDATER_ENDPOINT")) settings.updater_endpoint = e;
    if (const char* k = env("TESSALINE_TEST_UPDATER_PUBKEY")) settings.updater_pubkey = k;
    if (const char* t = env("TESSALINE_TEST_UPDATER_STALL_SECONDS")) transport.stall_timeout = std::chrono::seconds(std::atoi(t));
    transport.allow_http = true;
  };
  options.open_url = [](const std::string& url) {
    std::lock_guard lock(g_opened_mutex);
    g_opened.push_back(url);
    return std::string();
  };
  return run(argc, argv, options);
}
