#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "lib/runtime.hpp"
#include "shell/page_json.hpp"
#include "shell/shell.hpp"
#include "util/external_url.hpp"
#include "shell/single_instance.hpp"
#include "util/file_io.hpp"
#include "util/text_buffers.hpp"
#include "util/utf8.hpp"

extern "C" const unsigned char tessaline_shell_bridge_js[];
extern "C" const unsigned long long tessaline_shell_bridge_js_size;
extern "C" const unsigned char tessaline_shell_web_extension[];
extern "C" const unsigned long long tessaline_shell_web_extension_size;
extern "C" const unsigned char tessaline_shell_icon_png[];
extern "C" const unsigned long long tessaline_shell_icon_png_size;

#ifdef TESSALINE_UBSAN_SUPPRESSIONS
// The sanitizer tree: UndefinedBehaviorSanitizer reads the suppressions for WebKit's
// code without being told (UBSAN_OPTIONS adds to this, or names another file).
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "suppressions=" TESSALINE_UBSAN_SUPPRESSIONS;
}
#endif

namespace tessaline::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;  // the context thread's stack
constexpr int kFatalExit = 101;
// How long an ending application waits at most for WebKit's processes to end.
constexpr std::chrono::seconds kWebKitEndGuard{30};

// A web process that ends again within this time of the last end is not restarted.
constexpr std::chrono::seconds kPageRecoveryWindow{30};

// What the window shows instead of the page when its web process keeps ending. Its
// link loads the application's start (the projects page), not the page that ended.
constexpr const char* kPageEndedHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Tessaline Desktop</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, -apple-system, sans-serif; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f5f6f8; color: #111827; }
  main { max-width: 28rem; padding: 2rem; text-align: center; }
  h1 { font-size: 1.25rem; font-weight: 600; margin: 0 0 0.75rem; }
  p { margin: 0 0 1.5rem; line-height: 1.5; color: #4b5563; }
  a { display: inline-block; padding: 0.55rem 1.25rem; border-radius: 0.5rem; background: #2563eb; color: #fff;
      text-decoration: none; font-weight: 500; }
  a:hover { background: #1d4ed8; }
  @media (prefers-color-scheme: dark) { body { background: #0b0d12; color: #f3f4f6; } p { color: #9ca3af; } }
</style></head>
<body><main>
  <h1>Tessaline stopped working</h1>
  <p>The window's page ended unexpectedly twice in a row. Everything that was saved is kept.</p>
  <a href="tessaline-app://localhost/">Reload</a>
</main></body></html>
)HTML";

// Reply kinds of the bridge (must match the web-process extension).
constexpr guint kReplyJson = 0;
constexpr guint kReplyError = 1;
constexpr guint kReplyBytes = 2;
constexpr guint kReplySharedJson = 3;  // JSON text handed over in shared memory
constexpr guint kReplyPackedJson = 4;  // the same, with repeated fields written once (page_json.hpp)

// JSON answers from this size on (a stored project, a word-timing artifact) go to the
// web process in a memfd, as raw-byte answers do: passed inside the user message they
// are copied and re-encoded several times on both sides of WebKit's message channel,
// which costs far more than the text's one write into shared memory.
constexpr std::size_t kSharedJsonBytes = 64 * 1024;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the GTK main loop (at once when already there).
void post_to_main(std::function<void()> fn) {
  if (on_main_thread()) return fn();
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string valid_utf8(std::string s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  return utf8::lossy(s);
}

// A new memfd for an answer to the web process.
int new_memfd(std::string& error) {
  int fd = memfd_create("tessaline-reply", MFD_CLOEXEC);
  if (fd < 0) error = std::string("Failed to create shared memory: ") + std::strerror(errno);
  return fd;
}

// Copies an answer's body into a memfd for the web process.
int bytes_to_memfd(const void* data, std::size_t size, std::string& error) {
  int fd = new_memfd(error);
  if (fd < 0) return -1;
  if (auto w = file_io::write_all(fd, data, size); !w) {
    error = "Failed to write shared memory: " + w.error();
    close(fd);
    return -1;
  }
  return fd;
}

// The answer to one bridge call, prepared on whichever thread answered and sent on
// the main thread.
struct PreparedReply {
  guint kind = kReplyJson;
  std::string text;
  guint64 size = 0;
  int fd = -1;
};

PreparedReply prepare(Reply reply) {
  PreparedReply p;
  switch (reply.kind) {
    case Reply::Kind::Json: {
      p.kind = kReplyJson;
      if (reply.text.size() < kSharedJsonBytes) {
        p.text = valid_utf8(std::move(reply.text));
        break;
      }
      // Packed (page_json.hpp) when that saves enough, else as it is; written into
      // the memfd as it is produced. A text that packs has been parsed, so it is valid
      // UTF-8; any other is checked first.
      p.text = std::move(reply.text);
      std::string error;
      int fd = -1;
      guint64 written = 0;
      auto to_fd = [&](std::string_view piece) {
        if (fd < 0) fd = new_memfd(error);
        if (fd < 0 || !file_io::write_all(fd, piece.data(), piece.size())) return false;
        written += piece.size();
        return true;
      };
      p.kind = kReplyPackedJson;
      const bool packed = pack_shared_fields(p.text, to_fd, reply.parsed.get());
      reply.parsed.reset();  // its parser goes back for the next document
      if (!packed) {
        if (fd >= 0) close(fd), fd = -1;  // a write failed midway
        written = 0;
        p.text = valid_utf8(std::move(p.text));
        p.kind = to_fd(p.text) ? kReplySharedJson : kReplyJson;
      }
      if (p.kind == kReplyJson) {
        // The answer still goes inside the message, as it was.
        if (fd >= 0) close(fd);
        break;
      }
      p.size = written;
      p.fd = fd;
      text_buffers::give_back(std::move(p.text));
      break;
    }
    case Reply::Kind::Error:
      p.kind = kReplyError;
      p.text = valid_utf8(std::move(reply.text));
      break;
    case Reply::Kind::Bytes: {
      p.kind = kReplyBytes;
      p.size = reply.bytes.size();
      if (p.size == 0) break;
      std::string error;
      p.fd = bytes_to_memfd(reply.bytes.data(), reply.bytes.size(), error);
      if (p.fd < 0) {
        p.kind = kReplyError;
        p.text = Json(error).dump();
      }
      break;
    }
  }
  return p;
}

void send_reply(WebKitUserMessage* message, PreparedReply p) {
  WebKitUserMessage* reply = nullptr;
  if (p.kind == kReplyBytes || p.kind == kReplySharedJson || p.kind == kReplyPackedJson) {
    GUnixFDList* fds = nullptr;
    if (p.fd >= 0) fds = g_unix_fd_list_new_from_array(&p.fd, 1);  // takes the descriptor
    reply = webkit_user_message_new_with_fd_list("reply", g_variant_new("(ut)", p.kind, p.size), fds);
    // The message holds a reference of its own: this one would keep the descriptor,
    // and with it the memfd's pages (a whole frame each), open until the app ends.
    if (fds) g_object_unref(fds);
  } else {
    reply = webkit_user_message_new("reply", g_variant_new("(us)", p.kind, p.text.c_str()));
  }
  webkit_user_message_send_reply(message, reply);
  g_object_unref(message);
}

// A responder that answers a bridge message exactly once, from any thread.
Responder responder_for(WebKitUserMessage* message) {
  g_object_ref(message);
  return [message](Reply reply) {
    if (on_main_thread()) return send_reply(message, prepare(std::move(reply)));
    auto prepared = std::make_shared<PreparedReply>(prepare(std::move(reply)));
    post_to_main([message, prepared] { send_reply(message, std::move(*prepared)); });
  };
}

bool has_prefix_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool is_external_uri(std::string_view uri) {
  return (has_prefix_ci(uri, "http://") || has_prefix_ci(uri, "https://") || has_prefix_ci(uri, "mailto:") ||
          has_prefix_ci(uri, "tel:")) &&
         !external_url::holds_control_character(uri);
}

// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>).
fs::path app_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / ".config" / kAppIdentifier;
}

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home == '/' ? home : g_get_home_dir());
}

// Writes the embedded web-process extension into a new private folder (mode 0700)
// and returns the folder. Folders left by instances that are gone are removed.
Result<fs::path> write_web_extension() {
  std::error_code ec;
  fs::path base = SingleInstance::runtime_dir();
  fs::create_directories(base, ec);
  struct stat st{};
  if (ec || stat(base.c_str(), &st) != 0 || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    base = fs::path(g_get_tmp_dir());
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("webext-", 0) != 0) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + 7, nullptr, 10));
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
  std::string tmpl = (base / ("webext-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return err("cannot create a folder for the web-process extension: " + std::string(std::strerror(errno)));
  fs::path dir(tmpl);
  fs::path file = dir / "libtessaline-web-extension.so";
  // A new file in the new private folder: nothing else can be at its name.
  file_io::UniqueFd fd(file_io::retry_eintr(
      [&] { return open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0500); }));
  if (!fd) return err("cannot write the web-process extension: " + file_io::errno_text(errno));
  if (auto w = file_io::write_all(fd.get(), tessaline_shell_web_extension,
                                  static_cast<std::size_t>(tessaline_shell_web_extension_size));
      !w)
    return err("cannot write the web-process extension: " + w.error());
  return dir;
}

// The application's icon in the sizes window managers and task lists ask for, for
// window "main" and every dialog. Nothing when the embedded image does not decode.
void set_application_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  bool decoded = gdk_pixbuf_loader_write(loader, tessaline_shell_icon_png,
                                         static_cast<gsize>(tessaline_shell_icon_png_size), nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* full = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full) {
    GList* icons = nullptr;
    for (int size : {256, 128, 64, 48, 32, 16}) {
      GdkPixbuf* icon = size == gdk_pixbuf_get_width(full)
                            ? GDK_PIXBUF(g_object_ref(full))
                            : gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
      if (icon) icons = g_list_append(icons, icon);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_object_unref(loader);
}

std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) paths.emplace_back(file);
    g_free(file);
  }
  g_strfreev(uris);
  return paths;
}

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from another program that carries files (drags inside the page stay the page's).
bool is_external_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
  return false;
}

// WebKit's processes that this process started (its network process, its web and GPU
// processes): the children whose executable is one of WebKit's, each with a pidfd
// (readable once it has ended).
struct WebKitProcess {
  pid_t pid = 0;
  std::string program;  // "WebKitWebProcess", "WebKitNetworkProcess", ...
  file_io::UniqueFd ended;
};

std::vector<WebKitProcess> webkit_children() {
  std::vector<WebKitProcess> found;
  const long self = static_cast<long>(getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The pidfd first: the process it holds is the one read below, or one that had
    // ended before (its pidfd is readable at once).
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    file_io::UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!ended) continue;
    // Read with read(2): a process that ends meanwhile fails the read (ESRCH).
    std::string stat(512, '\0');
    {
      file_io::UniqueFd fd(open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
      ssize_t n = fd ? file_io::retry_eintr([&] { return read(fd.get(), stat.data(), stat.size() - 1); }) : -1;
      stat.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    auto after_name = stat.rfind(')');  // the name may hold spaces and brackets
    char state = 0;
    long ppid = 0;
    if (after_name == std::string::npos ||
        std::sscanf(stat.c_str() + after_name + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
      continue;
    std::error_code link_error;
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
    if (link_error || exe.filename().string().rfind("WebKit", 0) != 0) continue;
    found.push_back({pid, exe.filename().string(), std::move(ended)});
  }
  return found;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Runs the main loop until done() holds or `deadline` has passed: done() then.
template <typename Done>
bool run_loop_until(Done done, SteadyTime deadline) {
  bool timed_out = false;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  guint timer = g_timeout_add(static_cast<guint>(std::max<long long>(left.count(), 0)), [](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

// Runs the main loop until each of `processes` has ended, or until `deadline`: false then.
bool wait_for_processes(const std::vector<const WebKitProcess*>& processes, SteadyTime deadline) {
  int left = 0;
  std::vector<guint> sources;
  for (const WebKitProcess* p : processes) {
    ++left;
    sources.push_back(g_unix_fd_add(p->ended.get(), G_IO_IN, [](gint, GIOCondition, gpointer data) -> gboolean {
      --*static_cast<int*>(data);
      return G_SOURCE_REMOVE;
    }, &left));
  }
  bool ended = run_loop_until([&] { return left == 0; }, deadline);
  if (!ended)
    for (guint source : sources)
      if (GSource* s = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(s);
  return ended;
}

}  // namespace

// ---- plugins -------------------------------------------------------------------

void PluginRegistry::add_command(const std::string& plugin, const std::string& command, PluginHandler handler) {
  commands_[plugin + "|" + command] = std::move(handler);
}

const PluginHandler* PluginRegistry::find(std::string_view plugin, std::string_view command) const {
  std::string key(plugin);
  key += '|';
  key += command;
  auto it = commands_.find(key);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://";
  std::vector<std::string> urls;
  for (const auto& a : args)
    if (has_prefix_ci(a, prefix)) urls.push_back(a);
  return urls;
}

// ---- host ------------------------------------------------------------------------

void ShellHost::emit(std::string_view event, std::string payload_json) {
  std::string name(event);
  post_to_main([this, name = std::move(name), payload = std::move(payload_json)] {
    if (shell_) shell_->deliver_event(name, payload);
  });
}

Status ShellHost::open_url(const std::string& url) {
  if (options_.open_url) {
    std::string e = options_.open_url(url);
    if (!e.empty()) return err(e);
    return ok();
  }
  // Starts the handler and returns; it does not wait for the handler to finish.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return err(text);
  }
  return ok();
}

// ---- shell -----------------------------------------------------------------------

Shell::Shell(Core& core, ShellHost& host, ApplicationContext& context, const ShellOptions& options)
    : core_(core),
      host_(host),
      context_(context),
      options_(options),
      bridge_source_(reinterpret_cast<const char*>(tessaline_shell_bridge_js),
                     static_cast<std::size_t>(tessaline_shell_bridge_js_size)) {
  // The file-system scope: each of the application's own folders and the entries
  // directly inside it. The asset scope: everything below the home folder.
  std::vector<fs::path> own = {app_config_dir()};
  if (auto d = host_.app_data_dir()) {
    own.push_back(*d);  // also the local-data folder
    own.push_back(*d / "logs");
  }
  if (auto c = host_.app_cache_dir()) own.push_back(*c);
  for (const auto& d : own) {
    fs_scope_.allow(d, PathScope::Depth::Self);
    fs_scope_.allow(d, PathScope::Depth::Children);
  }
  asset_scope_.allow(home_dir(), PathScope::Depth::All);
  assets_ = std::make_unique<AssetServer>(asset_scope_, std::string(kAppOrigin));

  updater_settings_ = context_.plugins;
  if (options_.updater_settings) options_.updater_settings(updater_settings_, updater_transport_);
  updater_transport_.cancel = transfers_cancelled_;
}

void Shell::add_pick(const std::string& path) {
  fs_scope_.add_pick(path);
  asset_scope_.add_pick(path);
}

int Shell::add_listener(const std::string& event) {
  std::lock_guard lock(listeners_mutex_);
  int id = next_listener_id_++;
  listeners_[event].insert(id);
  return id;
}

void Shell::remove_listener(const std::string& event, int id) {
  std::lock_guard lock(listeners_mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool Shell::has_listener(const std::string& event) const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_.count(event) != 0;
}

void Shell::request_close() {
  if (!window_) return;
  if (!has_listener("window://close-requested")) return destroy_main_window();
  pending_close_ = next_close_id_++;
  deliver_event("window://close-requested", Json({{"id", pending_close_}}).dump());
}

bool Shell::finish_close_request(std::uint64_t id) {
  if (!window_ || id == 0 || id >= next_close_id_) return false;
  destroy_main_window();
  return true;
}

void Shell::destroy_main_window() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

Shell::~Shell() {
  if (web_context_) g_object_unref(web_context_);
}

bool Shell::end_web_content(std::chrono::seconds guard) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + guard;
  // The page's localStorage writes go from its web process to the network process,
  // which takes them while the web context's session lives: once the session has
  // ended (with the web context's last reference), what has not reached it is
  // dropped. So the window goes first, while this shell's reference keeps the
  // session, and its web process ends: what the page wrote has been sent by then.
  std::vector<WebKitProcess> processes = webkit_children();
  destroy_main_window();
  std::vector<const WebKitProcess*> web_processes;
  for (const WebKitProcess& p : processes)
    if (p.program == "WebKitWebProcess") web_processes.push_back(&p);
  bool ended = wait_for_processes(web_processes, deadline);
  if (web_context_) {
    // One round trip to the network process's storage before the session goes,
    // which gives it its turn at what the ended web process sent.
    struct Fetch {
      bool done = false, abandoned = false;
    };
    auto* fetch = new Fetch;
    webkit_website_data_manager_fetch(
        webkit_web_context_get_website_data_manager(web_context_), WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
          auto* f = static_cast<Fetch*>(data);
          GList* found = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
          g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          if (f->abandoned) delete f;  // answered after the guard
          else f->done = true;
        },
        fetch);
    const bool answered = run_loop_until([fetch] { return fetch->done; }, deadline);
    if (answered) delete fetch;
    else fetch->abandoned = true;
    ended = answered && ended;
    // The session ends with the web context: the network process writes what it
    // holds to disk, then ends.
    g_object_unref(std::exchange(web_context_, nullptr));
  }
  // All of them, with any started meanwhile.
  std::vector<WebKitProcess> later = webkit_children();
  std::vector<const WebKitProcess*> all;
  for (const WebKitProcess& p : processes) all.push_back(&p);
  for (const WebKitProcess& p : later)
    if (std::none_of(processes.begin(), processes.end(), [&](const WebKitProcess& q) { return q.pid == p.pid; }))
      all.push_back(&p);
  return wait_for_processes(all, deadline) && ended;
}

void Shell::request_restart() {
  restart_requested_ = true;
  if (window_) destroy_main_window();
  else gtk_main_quit();
}

void Shell::remove_web_extension() {
  if (web_extension_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(web_extension_dir_, ec);
  web_extension_dir_.clear();
}

// ---- drops: "window://file-drop" in physical pixels ----

void Shell::emit_drop(const std::string& type, const std::vector<std::string>* paths, const double* x, const double* y) {
  OrderedJson e{{"type", type}};
  if (paths) e["paths"] = *paths;
  if (x && y) {
    double scale = window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
    e["position"] = {{"x", *x * scale}, {"y", *y * scale}};
  }
  deliver_event("window://file-drop", e.dump());
}

void Shell::drop_enter(const std::vector<std::string>& paths) {
  for (const auto& p : paths) add_pick(p);  // reachable before the page hears of them
  emit_drop("enter", &paths, nullptr, nullptr);
}

void Shell::drop_over(double x, double y) { emit_drop("over", nullptr, &x, &y); }

void Shell::drop_drop(const std::vector<std::string>& paths, double x, double y) {
  for (const auto& p : paths) add_pick(p);
  emit_drop("drop", &paths, &x, &y);
}

void Shell::drop_leave() { emit_drop("leave", nullptr, nullptr, nullptr); }

void Shell::connect_window_signals() {
  GtkWidget* window = GTK_WIDGET(window_);
  GtkWidget* view = GTK_WIDGET(webview_);
  // Closing asks the page first when it listens for close requests.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->request_close();
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure* e, gpointer self) -> gboolean {
                     auto* shell = static_cast<Shell*>(self);
                     int scale = gtk_widget_get_scale_factor(w);
                     int width = e->width * scale;
                     int height = e->height * scale;
                     if (width != shell->last_width_ || height != shell->last_height_) {
                       shell->last_width_ = width;
                       shell->last_height_ = height;
                       shell->deliver_event("window://resized", Json({{"width", width}, {"height", height}}).dump());
                     }
                     return FALSE;
                   }),
                   this);
  // Every key goes to the page first and only there: no accelerator or mnemonic
  // of the window takes one.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                     gtk_window_propagate_key_event(GTK_WINDOW(w), e);
                     return TRUE;
                   }),
                   nullptr);

  // The page draws its own tooltips from the elements' titles, so that a tooltip goes
  // with its element; WebKit's stays up after the element under a resting pointer has
  // gone (until the pointer moves), so it is not shown at all.
  g_signal_connect(view, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* w, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                     g_signal_stop_emission_by_name(w, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);

  // Files dragged in from other programs.
  GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_add_uri_targets(view);
  (void)entry;
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) -> gboolean {
                     auto* shell = static_cast<Shell*>(self);
                     if (!is_external_file_drag(ctx)) return FALSE;
                     if (shell->drag_leave_source_) {
                       g_source_remove(shell->drag_leave_source_);
                       shell->drag_leave_source_ = 0;
                     }
                     shell->drag_x_ = x;
                     shell->drag_y_ = y;
                     if (!shell->drag_entered_) {
                       shell->drag_entered_ = true;
                       gtk_drag_get_data(w, ctx, uri_list_target(), time);  // "enter" when the paths arrive
                     } else {
                       shell->drop_over(x, y);
                     }
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (!is_external_file_drag(ctx) || !shell->drag_entered_) return;
                     g_signal_stop_emission_by_name(w, "drag-leave");
                     // GTK sends a leave before every drop: report it only when no drop follows.
                     if (shell->drag_leave_source_) g_source_remove(shell->drag_leave_source_);
                     shell->drag_leave_source_ = g_timeout_add(50, [](gpointer data) -> gboolean {
                       auto* s = static_cast<Shell*>(data);
                       s->drag_leave_source_ = 0;
                       if (s->drag_dropping_) return G_SOURCE_REMOVE;
                       s->drag_entered_ = false;
                       s->drag_paths_.clear();
                       s->drop_leave();
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   this);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) -> gboolean {
                     auto* shell = static_cast<Shell*>(self);
                     if (!is_external_file_drag(ctx)) return FALSE;
                     if (shell->drag_leave_source_) {
                       g_source_remove(shell->drag_leave_source_);
                       shell->drag_leave_source_ = 0;
                     }
                     shell->drag_dropping_ = true;
                     shell->drag_x_ = x;
                     shell->drag_y_ = y;
                     gtk_drag_get_data(w, ctx, uri_list_target(), time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (!is_external_file_drag(ctx)) return;
                     g_signal_stop_emission_by_name(w, "drag-data-received");
                     auto paths = uri_list_paths(data);
                     if (shell->drag_dropping_) {
                       shell->drop_drop(paths, shell->drag_x_, shell->drag_y_);
                       gtk_drag_finish(ctx, TRUE, FALSE, time);
                       shell->drag_dropping_ = false;
                       shell->drag_entered_ = false;
                       shell->drag_paths_.clear();
                     } else if (shell->drag_paths_.empty()) {
                       shell->drag_paths_ = paths;
                       shell->drop_enter(paths);
                       shell->drop_over(shell->drag_x_, shell->drag_y_);
                     }
                   }),
                   this);
}

void Shell::fail(const std::string& message) {
  std::fprintf(stderr, "error while setting up the application: %s\n", message.c_str());
  std::fflush(stderr);
  exit_code_ = kFatalExit;
  gtk_main_quit();
}

bool Shell::is_app_uri(std::string_view uri) const {
  return uri.size() > kAppOrigin.size() && uri.compare(0, kAppOrigin.size(), kAppOrigin) == 0 &&
         uri[kAppOrigin.size()] == '/';
}

std::string Shell::create_main_window() {
  const WindowConfig& cfg = context_.main_window;
  auto data_dir = host_.app_data_dir();
  auto cache_dir = host_.app_cache_dir();
  if (!data_dir) return data_dir.error();
  if (!cache_dir) return cache_dir.error();

  auto ext_dir = write_web_extension();
  if (!ext_dir) return ext_dir.error();
  web_extension_dir_ = *ext_dir;
  std::string assets_error = assets_started_.valid() ? assets_started_.get() : assets_->start();
  if (!assets_error.empty()) return assets_error;

  // Website data (localStorage, IndexedDB, cookies) persists across runs. The hosted
  // backend's session tokens live in localStorage: the folder and its parents up to
  // the data folder are this user's alone.
  fs::path web_data_dir = *data_dir / "webview";
  std::error_code mk_error;
  fs::create_directories(web_data_dir, mk_error);
  if (mk_error) return "cannot create " + web_data_dir.string() + ": " + mk_error.message();
  for (const fs::path& p : {web_data_dir, fs::path(*data_dir)}) {
    if (chmod(p.c_str(), 0700) != 0)
      return "cannot restrict " + p.string() + " to its owner: " + std::strerror(errno);
  }
  std::string web_data = web_data_dir.string();
  std::string web_cache = (*cache_dir / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_set_web_extensions_directory(web, ext_dir->c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web, g_variant_new("(sss)", std::string(kAppOrigin).c_str(), bridge_source_.c_str(), assets_->base_url().c_str()));
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Sound plays without a user gesture (Web Audio and media elements).
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  // Under automation the session is handed window "main"'s own webview, which WebKit
  // accepts only when it was created as controlled by automation.
  const gboolean automation = options_.accept_automation ? TRUE : FALSE;
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<Shell*>(s)->main_webview();
                                        }),
                                        self);
                     }),
                     this);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings,
                                            "is-controlled-by-automation", automation,
                                            "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  if (!view) {
    g_object_unref(web);
    return "the webview could not be created";
  }
  web_context_ = web;  // this reference is end_web_content()'s

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return "the window could not be created";
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window, cfg.label.c_str());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     shell->window_ = nullptr;
                     shell->webview_ = nullptr;
                     if (gtk_main_level() > 0) gtk_main_quit();  // not when the shell is ending
                   }),
                   this);

  window_ = GTK_WINDOW(window);
  webview_ = WEBKIT_WEB_VIEW(view);
  connect_window_signals();
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  // A web process that ends leaves a blank window: the page is started again.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  // The origin's root: the page's routes start at "/", and "/index.html" is none of them.
  // The first load hands the page over with the request (later loads and reloads go
  // through the scheme): while the shell starts, a request to it waits tens of
  // milliseconds for the main loop, and nothing can be drawn before the page is in.
  std::string uri = std::string(kAppOrigin) + "/";
  const EmbeddedFile* page = context_.frontend.resolve("/");
  std::span<const std::uint8_t> html;
  if (page && page->mime_type == "text/html" && context_.frontend.contents(*page, html))
    webkit_web_view_load_html(webview_, std::string(reinterpret_cast<const char*>(html.data()), html.size()).c_str(), uri.c_str());
  else
    webkit_web_view_load_uri(webview_, uri.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);  // keys go to the page from the start
  gtk_window_present(window_);
  return {};
}

void Shell::start_asset_server_early() {
  if (!assets_started_.valid() && assets_->base_url().empty())
    assets_started_ = std::async(std::launch::async, [this] { return assets_->start(); });
}

void Shell::present_main_window() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void Shell::deliver_event(const std::string& name, const std::string& payload_json) {
  if (!webview_) return;
  WebKitUserMessage* msg = webkit_user_message_new(
      "event", g_variant_new("(ss)", valid_utf8(name).c_str(), valid_utf8(payload_json).c_str()));
  webkit_web_view_send_message_to_page(webview_, msg, nullptr, nullptr, nullptr);
}

void Shell::set_current_deep_links(std::vector<std::string> urls) {
  std::lock_guard lock(deep_links_mutex_);
  deep_links_ = std::move(urls);
}

std::vector<std::string> Shell::current_deep_links() const {
  std::lock_guard lock(deep_links_mutex_);
  return deep_links_;
}

gboolean Shell::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  if (std::strcmp(webkit_user_message_get_name(message), "invoke") != 0) return FALSE;
  static_cast<Shell*>(self)->dispatch(message);
  return TRUE;
}

void Shell::dispatch(WebKitUserMessage* message) {
  Responder respond = responder_for(message);
  // Only the embedded page of window "main" reaches this point: the extension gives
  // the bridge to that page's main frame alone. Check the page once more here.
  const char* current = webkit_web_view_get_uri(webview_);
  if (!current || !is_app_uri(current))
    return respond(Reply::error("commands may only be called from the application's own page"));

  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))
    return respond(Reply::error("malformed command call"));
  const char* name_c = nullptr;
  const char* args_c = nullptr;
  g_variant_get(params, "(&s&s)", &name_c, &args_c);
  std::string name(name_c);
  if (name == kColorSchemeMessage) return follow_color_scheme(args_c, std::move(respond));
  if (name.rfind("plugin:", 0) != 0) return core_.invoke_text(std::move(name), args_c, std::move(respond));
  auto args = parse_call_json(args_c);
  if (!args) return respond(Reply::error("invalid args for command `" + name + "`: " + args.error()));
  dispatch_plugin(name, Payload(std::move(args->value)), std::move(respond));
}

// The page's colour scheme, reported by the bridge: GTK draws the widgets the shell
// shows for the page (a <select>'s pop-up, dialogs) in the same scheme.
void Shell::follow_color_scheme(const char* args_json, Responder respond) {
  Json args = Json::parse(args_json, nullptr, false);
  auto dark = args.is_object() ? args.find("dark") : args.end();
  if (!args.is_object() || dark == args.end() || !dark->is_boolean())
    return respond(Reply::error("the colour scheme needs a boolean `dark`"));
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark->get<bool>() ? TRUE : FALSE, nullptr);
  respond(Reply::null());
}

void Shell::dispatch_plugin(const std::string& name, Payload payload, Responder respond) {
  // "plugin:<plugin>|<command>"
  std::string_view rest = std::string_view(name).substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return respond(Reply::error("command " + name + " not found"));
  std::string plugin(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));
  if (!context_.grants.allows(plugin, command))
    return respond(Reply::error(plugin + "." + command + " not allowed on window \"main\""));
  const PluginHandler* handler = plugins_.find(plugin, command);
  if (!handler) return respond(Reply::error(unsupported_command_text(plugin, command)));
  (*handler)(PluginCall{*this, plugin, command, std::move(payload), std::move(respond)});
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  bool own = shell->is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Never leave the embedded origin and never open another window: links to the web
  // go to the system's browser instead.
  webkit_policy_decision_ignore(decision);
  bool user_asked = webkit_navigation_action_is_user_gesture(action) ||
                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!own && user_asked && is_external_uri(uri)) {
    Status s = shell->host_.open_url(uri);
    if (!s) std::fprintf(stderr, "[shell] failed to open %s: %s\n", uri.c_str(), s.error().c_str());
  }
  return TRUE;
}

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // this shell ended it
  static_cast<Shell*>(self)->recover_page(reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
}

void Shell::recover_page(const char* why) {
  {
    // The page's subscriptions ended with it: a close request now has no page to ask.
    std::lock_guard lock(listeners_mutex_);
    listeners_.clear();
  }
  const auto now = std::chrono::steady_clock::now();
  const bool again = last_page_end_ && now - *last_page_end_ < kPageRecoveryWindow;
  last_page_end_ = now;
  // The page is loaded anew, where it was (its route: the projects or the open
  // project's editor, which read what was saved). webkit_web_view_reload() starts no
  // load after such an end: the new web process stays empty and the window white. A
  // page that ends again soon after is not started once more (it may end the same way
  // each time): a message says what happened and offers the reload.
  const char* current = webkit_web_view_get_uri(webview_);
  std::string uri = current && is_app_uri(current) ? std::string(current) : std::string(kAppOrigin) + "/";
  if (again)
    std::fprintf(stderr, "[shell] the web process ended again (%s); showing what happened instead of reloading\n", why);
  else
    std::fprintf(stderr, "[shell] the web process ended (%s); loading the page again: %s\n", why, uri.c_str());
  // On the main loop's next turn, once WebKit has done with the ended process.
  struct Recovery {
    Shell* shell;
    std::string uri;
    bool message;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Recovery*>(data);
        WebKitWebView* view = r->shell->webview_;
        if (!view) return G_SOURCE_REMOVE;  // the window went meanwhile
        if (r->message)
          webkit_web_view_load_html(view, kPageEndedHtml, (std::string(kAppOrigin) + "/").c_str());
        else
          webkit_web_view_load_uri(view, r->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      new Recovery{this, std::move(uri), again}, [](gpointer data) { delete static_cast<Recovery*>(data); });
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    std::lock_guard lock(shell->listeners_mutex_);
    shell->listeners_.clear();  // the new document has subscribed to nothing yet
  }
  if (event == WEBKIT_LOAD_FINISHED && shell->options_.on_page_loaded) shell->options_.on_page_loaded(*shell);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = nullptr;
  if (shell->is_app_uri(uri) && path) file = shell->context_.frontend.resolve(path);

  GInputStream* stream = nullptr;
  gint64 size = 0;
  static const char kNotFound[] = "Not Found";
  std::span<const std::uint8_t> bytes;
  if (file && !shell->context_.frontend.contents(*file, bytes)) {
    std::fprintf(stderr, "[shell] an embedded file does not decompress: %s\n", path);
    file = nullptr;
  }
  if (file) {
    size = static_cast<gint64>(bytes.size());
    stream = g_memory_input_stream_new_from_data(bytes.data(), size, nullptr);
  } else {
    size = static_cast<gint64>(sizeof kNotFound - 1);
    stream = g_memory_input_stream_new_from_data(kNotFound, size, nullptr);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  if (file) {
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, std::string(file->mime_type).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, kNotFound);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file ? std::string(file->mime_type).c_str() : "text/plain");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- start-up --------------------------------------------------------------------

namespace {

struct ContextJob {
  std::optional<ApplicationContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(build_application_context());
  } catch (...) {
    job->failure = describe_exception(std::current_exception());
  }
  return nullptr;
}

// The application context, built on its own thread with an 8 MiB stack.
ApplicationContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(kFatalExit);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "thread 'app-context' panicked: %s\n", job.failure.c_str());
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(kFatalExit);
  }
  return std::move(*job.context);
}

// The first web context initialises the GL driver on the main thread: loading and
// relocating it (without a GPU, Mesa's software rasteriser and LLVM) takes a few
// hundred milliseconds. A helper thread loads it meanwhile through a display of its
// own that needs no window system, so the context finds the driver in memory; that
// display is let go once the context exists (the driver stays: WebKit holds it).
class GlDriverWarmUp {
 public:
  GlDriverWarmUp() : thread_([this] { run(); }) {}
  GlDriverWarmUp(const GlDriverWarmUp&) = delete;
  GlDriverWarmUp& operator=(const GlDriverWarmUp&) = delete;
  ~GlDriverWarmUp() {
    release();
    if (thread_.joinable()) thread_.join();
  }

  // The driver is no longer needed here (the web context has its own display).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "gl-warm-up");
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return;
    bool initialized = eglInitialize(display, nullptr, nullptr) == EGL_TRUE;
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
    if (initialized) eglTerminate(display);
    eglReleaseThread();
  }

  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

void register_plugins(Shell& shell) {
  // In this order: single-instance guard, URL opening, file system, dialogs, deep
  // links, updater, process. The guard works before the loop (see run()).
  auto& p = shell.plugins();
  for (const char* name : {"single-instance", "shell", "fs", "dialog", "deep-link", "updater", "process"})
    p.add_plugin(name);
  register_shell_plugins(shell);
}

}  // namespace

int run(int argc, char** argv, const ShellOptions& options) {
  choose_painting_for_this_machine();
  // FFmpeg devices, renderer objects, managed state and the dispatcher are the core's
  // start-up.
  ShellHost host(options);
  Core core(host);

  ApplicationContext context = build_context_on_thread();

  // The shell with its plugins.
  Shell shell(core, host, context, options);
  if (auto exe = current_executable_path()) shell.set_executable_at_start(*exe);
  register_plugins(shell);
  if (options.on_plugins) options.on_plugins(shell);

  SecondLaunch launch;
  for (int i = 1; i < argc; ++i) launch.args.push_back(utf8::lossy(argv[i]));
  {
    std::error_code ec;
    launch.cwd = utf8::lossy(fs::current_path(ec).string());
  }
  shell.set_current_deep_links(deep_link_urls(launch.args, context.plugins.deep_link_scheme));

  // The single-instance guard comes first: a second launch hands over its
  // arguments and ends without a window (and without needing a display).
  auto guard_owner = std::make_unique<SingleInstance>();
  SingleInstance& guard = *guard_owner;
  std::string scheme = context.plugins.deep_link_scheme;
  auto outcome = guard.acquire(launch, [&shell, &host, scheme](SecondLaunch later) {
    auto urls = deep_link_urls(later.args, scheme);
    post_to_main([&shell] { shell.present_main_window(); });
    if (!urls.empty()) {
      shell.set_current_deep_links(urls);
      host.emit("deep-link://new-url", Json(urls).dump());
    }
  });
  if (outcome == SingleInstance::Outcome::Forwarded) {
    // Handed over: end at once, without tearing down what start-up built.
    std::fflush(nullptr);
    _exit(0);
  }
  if (outcome == SingleInstance::Outcome::Alone)
    std::fprintf(stderr, "[shell] single-instance guard unavailable: %s\n", guard.last_error().c_str());

  // From here on this process opens the window. Its windows are the desktop entry's
  // ("tessaline.desktop") whichever build runs: the window class says so.
  g_set_prgname("tessaline");
  GlDriverWarmUp gl_warm_up;
  shell.start_asset_server_early();
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "error while running the application: cannot open display %s\n",
                 display && *display ? display : "(DISPLAY is not set)");
    return kFatalExit;
  }
  std::setlocale(LC_NUMERIC, "C");  // libmpv refuses any other numeric locale
  set_application_icon();
  host.attach(&shell);

  struct Start {
    Shell& shell;
    GlDriverWarmUp& gl_warm_up;
  } start{shell, gl_warm_up};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        std::string error = s->shell.create_main_window();
        s->gl_warm_up.release();
        if (!error.empty()) s->shell.fail(error);
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();
  // A download still running (or stalled) must not keep the process from ending:
  // the workers are waited for when the core goes.
  shell.cancel_transfers();
  host.attach(nullptr);
  // Website data (the page's localStorage, which holds the hosted backend's session
  // tokens) is written by WebKit's network process, which finishes its writes once
  // the page and its web context are gone and then ends. The window goes (the loop
  // may have ended with it open) and this process waits for WebKit's processes to
  // end: what the page wrote is on disk before this process ends or starts its
  // successor, and nothing of it is left running.
  if (!shell.end_web_content(kWebKitEndGuard))
    std::fprintf(stderr, "[shell] WebKit's processes did not end within %lld s; website data may not be saved\n",
                 static_cast<long long>(kWebKitEndGuard.count()));
  shell.assets().stop();
  shell.remove_web_extension();
  if (!shell.restart_requested()) return shell.exit_code();

  // Restart: the instance lock goes first so the new process becomes the instance;
  // it starts without the old arguments (a deep link is not handled twice).
  guard_owner.reset();
  std::fflush(nullptr);
  const fs::path& exe = shell.executable_at_start();
  if (exe.empty()) {
    std::fprintf(stderr, "[shell] cannot restart: the executable's path is unknown\n");
    return 1;
  }
  char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
  execv(exe.c_str(), args);
  std::fprintf(stderr, "[shell] cannot restart %s: %s\n", exe.c_str(), std::strerror(errno));
  return 1;
}

}  // namespace tessaline::shell
