// The shell's own plugin commands, as the page of window "main" calls them
// ("plugin:<plugin>|<command>"). Handlers run on the GTK main thread; slow work
// (file writes, downloads) moves to the core's workers and answers from there.
#include <gtk/gtk.h>

#include "shell/shell.hpp"
#include "util/external_url.hpp"

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

// Answers a copy of the payload's JSON object, or an empty object when the payload holds another
// kind of data or JSON that is not an object, such as a bare number. Handlers can so look up keys
// without testing the payload first. Iterators found in the result stay valid only while that copy
// lives, which is why callers keep it in a local.
Json args_of(const Payload& p) {
  const Json* j = std::get_if<Json>(&p);
  return j && j->is_object() ? *j : Json::object();
}

// The links the page may hand to the system (those of open_external_url).
bool is_openable_url(std::string_view url) { return external_url::is_openable(url); }

// A key that is absent and one with a value of another type, such as null or 5, both give the
// empty string, so one empty() test in the caller covers every case.
std::string string_arg(const Json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void register_event(Shell& shell) {
  auto& p = shell.plugins();
  // Page listeners live in the page; the shell only counts those it must know of.
  p.add_command("event", "listen", [](PluginCall call) {
    Json a = args_of(call.payload);
    std::string event = string_arg(a, "event");
    if (event.empty()) return call.respond(Reply::error("plugin:event|listen needs an `event` name"));
    // The answer is the id from add_listener; unlisten takes an id back as `eventId`, along with
    // the same event name.
    call.respond(Reply::json(Json(call.shell.add_listener(event))));
  });
  p.add_command("event", "unlisten", [](PluginCall call) {
    Json a = args_of(call.payload);
    std::string event = string_arg(a, "event");
    auto id = a.find("eventId");
    // The end test has to come before the type test, which dereferences the iterator. A fractional
    // number or a string of digits is refused here, before get<int>() would convert it.
    if (event.empty() || id == a.end() || !id->is_number_integer())
      return call.respond(Reply::error("plugin:event|unlisten needs an `event` name and an `eventId`"));
    call.shell.remove_listener(event, id->get<int>());
    call.respond(Reply::null());
  });
}

void register_window(Shell& shell) {
  auto& p = shell.plugins();
  // Wraps a handler that needs the GTK window. The window is looked up at each call, not at
  // registration, so a call made while there is none gets an error and GTK never sees a null
  // pointer. The wrapped body has to send the reply itself.
  auto with_window = [](auto body) {
    return [body](PluginCall call) {
      GtkWindow* w = call.shell.main_window();
      if (!w) return call.respond(Reply::error("window \"main\" does not exist"));
      body(call, w);
    };
  };
  // One command with two uses: without `closeRequest` it asks for a close, with it the page
  // settles a request made earlier. The key's presence alone decides, so {"closeRequest": null}
  // counts as an answer and is refused as no valid id.
  p.add_command("window", "close", [](PluginCall call) {
    Json a = args_of(call.payload);
    auto id = a.find("closeRequest");
    if (id != a.end()) {
      // The page's answer to a close request it did not prevent.
      if (!id->is_number_unsigned() || !call.shell.finish_close_request(id->get<std::uint64_t>()))
        return call.respond(Reply::error("no such close request"));
      return call.respond(Reply::null());
    }
    call.shell.request_close();
    call.respond(Reply::null());
  });
  p.add_command("window", "minimize", with_window([](PluginCall& call, GtkWindow* w) {
    gtk_window_iconify(w);
    call.respond(Reply::null());
  }));
  // Acts on the state GTK reports at the moment of the call. The window manager carries the change
  // out later, so the reply does not mean that the window has already changed.
  auto toggle = with_window([](PluginCall& call, GtkWindow* w) {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    call.respond(Reply::null());
  });
  p.add_command("window", "toggle_maximize", toggle);
  p.add_command("window", "internal_toggle_maximize", toggle);
  p.add_command("window", "is_maximized", with_window([](PluginCall& call, GtkWindow* w) {
    // GTK answers with a gboolean, which is an int; without the cast the page would receive 1 or 0
    // instead of true or false.
    call.respond(Reply::json(Json(static_cast<bool>(gtk_window_is_maximized(w)))));
  }));
  p.add_command("window", "start_dragging", with_window([](PluginCall& call, GtkWindow* w) {
    // A widget has no GdkWindow until it is realized. Each lookup passes a null on to the next, so
    // the single test of `pointer` covers a missing window, seat or pointer.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkSeat* seat = gw ? gdk_display_get_default_seat(gdk_window_get_display(gw)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return call.respond(Reply::error("start_dragging: no pointer"));
    GdkModifierType mask{};
    // The button is read from the device now, because the page's message arrives after the press
    // that caused it and the button may be up again by then.
    gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK))
      return call.respond(Reply::error("start_dragging: the primary mouse button is not held down"));
    gint x = 0, y = 0;
    // Root window coordinates, as gtk_window_begin_move_drag expects them. The button number 1
    // passed there is the one whose mask was tested above.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    call.respond(Reply::null());
  }));
  // Takes the wanted state instead of toggling, so repeating a call does not flip the window back.
  // A missing `value`, or 1 in place of true, is an error.
  p.add_command("window", "set_fullscreen", with_window([](PluginCall& call, GtkWindow* w) {
    Json a = args_of(call.payload);
    auto v = a.find("value");
    if (v == a.end() || !v->is_boolean()) return call.respond(Reply::error("set_fullscreen needs a boolean `value`"));
    if (v->get<bool>()) gtk_window_fullscreen(w);
    else gtk_window_unfullscreen(w);
    call.respond(Reply::null());
  }));
  p.add_command("window", "is_fullscreen", with_window([](PluginCall& call, GtkWindow*) {
    call.respond(Reply::json(Json(call.shell.is_fullscreen())));
  }));
}

// The open and save dialogs take their settings in one `options` object, as the
// page sends them ({options: {defaultPath, filters, ...}}); a call without one is
// read from the top level.
Json dialog_options(const Payload& p) {
  Json a = args_of(p);
  auto it = a.find("options");
  if (it != a.end() && it->is_object()) return *it;
  return a;
}

// The responder moves into the dialog function, which from then on owes the page its reply; these
// handlers must not use call.respond afterwards.
void register_dialog(Shell& shell) {
  auto& p = shell.plugins();
  p.add_command("dialog", "open", [](PluginCall call) {
    show_open_dialog(call.shell, dialog_options(call.payload), std::move(call.respond));
  });
  p.add_command("dialog", "save", [](PluginCall call) {
    show_save_dialog(call.shell, dialog_options(call.payload), std::move(call.respond));
  });
  // Confirm reads its settings from the top level of the arguments; an `options` object is not
  // unwrapped here.
  p.add_command("dialog", "confirm", [](PluginCall call) {
    show_confirm_dialog(call.shell, args_of(call.payload), std::move(call.respond));
  });
}

void register_fs(Shell& shell) {
  // The arguments are checked on the main thread, and the path is resolved, checked against the
  // scope and written on a worker. `call` is gone by the time the worker runs, so everything it
  // needs is captured.
  shell.plugins().add_command("fs", "write_text_file", [](PluginCall call) {
    Json a = args_of(call.payload);
    auto path = a.find("path");
    auto contents = a.find("contents");
    if (path == a.end() || !path->is_string() || contents == a.end() || !contents->is_string())
      return call.respond(Reply::error("write_text_file needs a string `path` and string `contents`"));
    std::string target = path->get<std::string>();
    // The system's file functions would end the path at a NUL and write another file.
    if (target.find('\0') != std::string::npos)
      return call.respond(Reply::error("invalid args `path` for command `plugin:fs|write_text_file`: invalid value: string " +
                                       dump_lossy(*path) + ", expected a path without NUL characters"));
    std::string text = contents->get<std::string>();
    PathScope* scope = &call.shell.fs_scope();
    call.shell.core().runtime().spawn([scope, target, text = std::move(text), respond = std::move(call.respond)] {
      // The scope check and the write both use this resolved path, so what was allowed is what
      // gets written. The path as the page gave it serves only for the error text.
      auto canonical = canonical_target(fs::path(target));
      if (!canonical) return respond(Reply::error(canonical.error()));
      if (!scope->allows(*canonical)) return respond(Reply::error("forbidden path: " + target));
      Status s = write_file_atomically(*canonical, text);
      respond(s ? Reply::null() : Reply::error(s.error()));
    });
  });
}

void register_shell_open(Shell& shell) {
  shell.plugins().add_command("shell", "open", [](PluginCall call) {
    // The URL comes in an argument named `path`. When it is missing, the empty string goes through
    // the same test as any other text.
    std::string url = string_arg(args_of(call.payload), "path");
    if (!is_openable_url(url))
      return call.respond(Reply::error("Only http, https, mailto and tel URLs can be opened"));
    Status s = call.shell.host().open_url(url);
    call.respond(s ? Reply::null() : Reply::error(s.error()));
  });
}

void register_process(Shell& shell) {
  shell.plugins().add_command("process", "restart", [](PluginCall call) {
    // The reply goes out before the restart is even queued, since nothing could answer the page
    // once the restart is under way.
    call.respond(Reply::null());
    Shell* s = &call.shell;
    // The idle callback runs after this handler has returned to the main loop. GLib takes a plain
    // function pointer, so the lambda can capture nothing and the shell travels as its data;
    // G_SOURCE_REMOVE makes it run once.
    g_idle_add([](gpointer data) -> gboolean {
      static_cast<Shell*>(data)->request_restart();
      return G_SOURCE_REMOVE;
    }, s);
  });
}

void register_updater(Shell& shell) {
  auto& p = shell.plugins();
  // The workers capture what outlives the shell (the host, shared state), never the
  // shell itself: a transfer may still be ending while the process quits.
  p.add_command("updater", "check", [](PluginCall call) {
    Shell* shell = &call.shell;
    updater::Fetcher fetcher{shell->updater_transport()};
    std::string endpoint = shell->updater_settings().updater_endpoint;
    std::string current = shell->context().identity.version;
    // Only the latest check's answer is offered for install: a new check withdraws what
    // the one before offered, and a check that fails offers nothing.
    auto latest = shell->latest_update();
    std::uint64_t check = 0;
    {
      std::lock_guard lock(latest->mutex);
      // The number tells a worker whether its check is still the newest. If check 1 is still
      // fetching when check 2 starts, the counter stands at 2, and check 1 later finds 2 instead
      // of 1 and leaves the offer alone.
      check = ++latest->check;
      latest->update.reset();
    }
    shell->core().runtime().spawn([latest, check, fetcher, endpoint, current, respond = std::move(call.respond)] {
      auto text = fetcher.get_text(endpoint);
      if (!text) return respond(Reply::error(text.error()));
      // With exceptions turned off, a text that does not parse gives a discarded value, which is
      // turned into an error reply.
      Json manifest = Json::parse(*text, nullptr, false);
      if (manifest.is_discarded()) return respond(Reply::error("Invalid update manifest: not JSON"));
      // Two layers: the outer result holds an error or a successful reading, and the inner
      // optional is empty when there is nothing to install, which the page sees as null.
      auto update = updater::read_manifest(manifest, current);
      if (!update) return respond(Reply::error(update.error()));
      {
        std::lock_guard lock(latest->mutex);
        // Compared and stored under one lock, so no new check can slip in between. This comes
        // before the reply, so a page that asks for the install as soon as it is answered finds
        // the update in place.
        if (latest->check == check) latest->update = *update;
      }
      if (!*update) return respond(Reply::null());
      const auto& u = **update;
      respond(Reply::json(OrderedJson{
          {"version", u.version}, {"currentVersion", u.current_version}, {"date", u.date}, {"body", u.body}}));
    });
  });
  p.add_command("updater", "download_and_install", [](PluginCall call) {
    Shell* shell = &call.shell;
    std::optional<updater::Update> update;
    {
      auto latest = shell->latest_update();
      std::lock_guard lock(latest->mutex);
      // A copy, so a check that starts during the download cannot change what is being installed.
      // The offer itself is not cleared, so a failed install can be tried again without a new
      // check.
      update = latest->update;
    }
    if (!update) return call.respond(Reply::error("No update to install: check for an update first"));
    std::string key = shell->updater_settings().updater_pubkey;
    if (key.empty()) return call.respond(Reply::error("No update signing key is configured"));
    auto cache = shell->host().app_cache_dir();
    if (!cache) return call.respond(Reply::error(cache.error()));
    fs::path exe = shell->executable_at_start();
    if (exe.empty()) return call.respond(Reply::error("The running executable's path is unknown"));
    updater::Fetcher fetcher{shell->updater_transport()};
    fs::path dir = *cache / "updates";
    Host* host = &shell->host();
    shell->core().runtime().spawn([host, fetcher, u = *update, key, dir, exe, respond = std::move(call.respond)] {
      updater::InstallProgress progress;
      progress.started = [host](std::uint64_t length) {
        OrderedJson data = OrderedJson::object();
        // A length of 0 stands for unknown and is sent as null, while 5000 gives
        // {"event":"Started","data":{"contentLength":5000}}.
        data["contentLength"] = length > 0 ? OrderedJson(length) : OrderedJson(nullptr);
        host->emit("updater://progress", OrderedJson{{"event", "Started"}, {"data", data}}.dump());
      };
      progress.chunk = [host](std::uint64_t n) {
        host->emit("updater://progress", OrderedJson{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}.dump());
      };
      progress.finished = [host] { host->emit("updater://progress", OrderedJson{{"event", "Finished"}}.dump()); };
      Status installed = updater::download_and_install(u, key, dir, exe, fetcher, progress);
      respond(installed ? Reply::null() : Reply::error(installed.error()));
    });
  });
}

}  // namespace

// For "fs" and "read" this gives "plugin:fs|read is not available in this application". The views
// are copied into strings because joining with + needs a std::string.
std::string unsupported_command_text(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command) + " is not available in this application";
}

void register_shell_plugins(Shell& shell) {
  register_event(shell);
  register_window(shell);
  register_dialog(shell);
  register_fs(shell);
  register_shell_open(shell);
  register_updater(shell);
  register_process(shell);
  shell.plugins().add_command("deep-link", "get_current", [](PluginCall call) {
    auto urls = call.shell.current_deep_links();
    // No links gives null, not an empty array, so the page has to expect either null or a list
    // with at least one link.
    call.respond(urls.empty() ? Reply::null() : Reply::json(Json(urls)));
  });
}

}  // namespace tessaline::shell
