// The desktop application: GTK 3 + WebKitGTK 4.1 host around the native core.
//
// run() performs start-up (core, plugins, application context on an 8 MiB thread,
// single-instance guard), then runs the GTK main loop, which creates window "main"
// and its webview once it is ready. The webview loads the embedded front-end from
// the "tessaline-app" scheme; a web-process extension gives only that page's main
// frame the command bridge.
//
// Threads: everything here runs on the GTK main thread unless stated otherwise;
// ShellHost::emit and command answers may come from any thread and are posted to
// the main loop.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/core.hpp"
#include "shell/asset_server.hpp"
#include "shell/context.hpp"
#include "shell/scope.hpp"
#include "shell/updater.hpp"

namespace tessaline::shell {

class Shell;

// One call of a plugin command ("plugin:<plugin>|<command>").
struct PluginCall {
  Shell& shell;
  std::string plugin, command;
  Payload payload;
  Responder respond;  // answer exactly once; any thread
};
using PluginHandler = std::function<void(PluginCall)>;

// The shell's plugins in registration order, with their commands.
class PluginRegistry {
 public:
  void add_plugin(std::string name) { order_.push_back(std::move(name)); }
  void add_command(const std::string& plugin, const std::string& command, PluginHandler handler);
  const PluginHandler* find(std::string_view plugin, std::string_view command) const;
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, PluginHandler, std::less<>> commands_;  // "plugin|command"
};

// What a build of the shell may add (the test build adds its test hooks).
struct ShellOptions {
  // Runs once the plugins are registered (extra plugin commands and grants).
  std::function<void(Shell&)> on_plugins;
  // Runs after every finished load of the main window's page.
  std::function<void(Shell&)> on_page_loaded;
  // Replaces the system URL opener (returns an error text, empty on success).
  std::function<std::string(const std::string&)> open_url;
  // Lets a WebDriver session (WebKitWebDriver) drive the main webview.
  bool accept_automation = false;
  // Reads the updater's endpoint, key and transfer settings from the environment and
  // allows plain http (test builds only).
  std::function<void(PluginSettings&, updater::Transport&)> updater_settings;
};

// The core's host inside the desktop application.
class ShellHost : public DefaultHost {
 public:
  explicit ShellHost(const ShellOptions& options) : options_(options) {}
  void emit(std::string_view event, std::string payload_json) override;
  Status open_url(const std::string& url) override;
  void attach(Shell* shell) { shell_ = shell; }  // main thread, before the loop runs

 private:
  const ShellOptions& options_;
  Shell* shell_ = nullptr;
};

class Shell {
 public:
  Shell(Core& core, ShellHost& host, ApplicationContext& context, const ShellOptions& options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Core& core() { return core_; }
  ShellHost& host() { return host_; }
  ApplicationContext& context() { return context_; }
  PluginRegistry& plugins() { return plugins_; }
  const ShellOptions& options() const { return options_; }

  // Window "main" and its webview; null until the loop has created them.
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* main_webview() const { return webview_; }

  // Creates window "main" with its webview (once the loop is ready). Error text on failure.
  std::string create_main_window();
  // Second launch: unminimise, show and focus window "main" if it exists.
  void present_main_window();
  // Delivers an event to every webview (main thread).
  void deliver_event(const std::string& name, const std::string& payload_json);

  // The "tessaline://" URLs of the latest launch (this process's own or a forwarded one).
  void set_current_deep_links(std::vector<std::string> urls);
  std::vector<std::string> current_deep_links() const;

  int exit_code() const { return exit_code_; }
  void fail(const std::string& message);  // prints, stops the loop, exit code 101

  // ---- what the plugin commands work with (main thread unless stated) ----
  // The file-system scope and the asset scope (any thread).
  PathScope& fs_scope() { return fs_scope_; }
  // A path the user picked or dropped: reachable by both scopes until exit (any thread).
  void add_pick(const std::string& path);
  AssetServer& assets() { return *assets_; }
  // Starts the asset server on a helper thread (its first start loads libsoup's
  // networking, tens of milliseconds) while GTK initialises; the window waits for it.
  void start_asset_server_early();
  // Page-side listeners the shell must know of (close requests); ids per event.
  int add_listener(const std::string& event);
  void remove_listener(const std::string& event, int id);
  bool has_listener(const std::string& event) const;
  // A close request of the user or the page: asks the page when it listens, else closes.
  void request_close();
  // The page's answer to close request `id`: not prevented, so the window goes.
  bool finish_close_request(std::uint64_t id);
  void destroy_main_window();
  // The end of the web page, before this process ends or restarts: window "main"
  // goes, then WebKit's processes end, the page's website data written by then.
  // Waits at most `guard` (a WebKit process that hangs does not keep this process
  // from ending): false when something of WebKit was still running then.
  bool end_web_content(std::chrono::seconds guard);
  bool is_fullscreen() const { return fullscreen_; }
  // Ends the loop as a close would, then runs the executable recorded at start.
  void request_restart();
  // Removes the private folder the web-process extension was written to.
  void remove_web_extension();
  bool restart_requested() const { return restart_requested_; }
  const std::filesystem::path& executable_at_start() const { return exe_at_start_; }
  void set_executable_at_start(std::filesystem::path p) { exe_at_start_ = std::move(p); }
  // The updater's settings as this build uses them (its transfers end once
  // cancel_transfers() was called), and the latest check's update (shared, so a
  // worker may still set it while the shell goes away).
  const PluginSettings& updater_settings() const { return updater_settings_; }
  const updater::Transport& updater_transport() const { return updater_transport_; }
  struct LatestUpdate {
    std::mutex mutex;
    std::optional<updater::Update> update;  // what the latest check offered, if it offered one
    std::uint64_t check = 0;                // the latest check's number (a check still running included)
  };
  std::shared_ptr<LatestUpdate> latest_update() const { return latest_update_; }
  // Ends the updater's transfers (quitting: nothing may hold the workers then).
  void cancel_transfers() { transfers_cancelled_->store(true); }
  // Drag-and-drop of files from other programs (called by the GTK drag signals; the
  // test build calls them directly). Positions in logical pixels of the window.
  void drop_enter(const std::vector<std::string>& paths);
  void drop_over(double x, double y);
  void drop_drop(const std::vector<std::string>& paths, double x, double y);
  void drop_leave();

 private:
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  // The page's web process ended unexpectedly (`why`): the page is loaded again, or,
  // when it ended shortly before too, a message with a way to reload is shown.
  void recover_page(const char* why);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  void dispatch(WebKitUserMessage* message);
  void connect_window_signals();
  void emit_drop(const std::string& type, const std::vector<std::string>* paths, const double* x, const double* y);
  void dispatch_plugin(const std::string& name, Payload payload, Responder respond);
  void follow_color_scheme(const char* args_json, Responder respond);
  // The bridge's own report of the page's colour scheme (bridge.js), not a command.
  static constexpr std::string_view kColorSchemeMessage = "shell:color-scheme";
  bool is_app_uri(std::string_view uri) const;

  Core& core_;
  ShellHost& host_;
  ApplicationContext& context_;
  const ShellOptions& options_;
  PluginRegistry plugins_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  // Window "main"'s web context, held until end_web_content(): while it lives, so
  // does the network process's session that takes the page's website data.
  WebKitWebContext* web_context_ = nullptr;
  std::string bridge_source_;
  mutable std::mutex deep_links_mutex_;
  std::vector<std::string> deep_links_;
  int exit_code_ = 0;

  PathScope fs_scope_, asset_scope_;
  std::unique_ptr<AssetServer> assets_;
  std::future<std::string> assets_started_;  // after assets_: waited for before it goes
  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::set<int>> listeners_;
  int next_listener_id_ = 1;
  std::uint64_t pending_close_ = 0, next_close_id_ = 1;
  bool fullscreen_ = false;
  int last_width_ = -1, last_height_ = -1;
  bool restart_requested_ = false;
  std::filesystem::path exe_at_start_;
  PluginSettings updater_settings_;
  std::shared_ptr<std::atomic<bool>> transfers_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  updater::Transport updater_transport_;
  std::shared_ptr<LatestUpdate> latest_update_ = std::make_shared<LatestUpdate>();
  // An external drag over the window: its paths once known, a pending "leave".
  std::vector<std::string> drag_paths_;
  bool drag_entered_ = false, drag_dropping_ = false;
  guint drag_leave_source_ = 0;
  double drag_x_ = 0, drag_y_ = 0;
  std::filesystem::path web_extension_dir_;
  // When the page's web process last ended unexpectedly.
  std::optional<std::chrono::steady_clock::time_point> last_page_end_;
};

// Registers the shell's own plugin commands (window, event, dialog, fs, shell,
// updater, process, deep link; the other granted ones answer kUnsupportedCommand).
void register_shell_plugins(Shell& shell);

// The one answer of a granted plugin command that this application does not provide.
std::string unsupported_command_text(std::string_view plugin, std::string_view command);

// Dialogs (dialogs.cpp): modal to window "main", answered when they close.
void show_open_dialog(Shell& shell, const Json& options, Responder respond);
void show_save_dialog(Shell& shell, const Json& options, Responder respond);
void show_confirm_dialog(Shell& shell, const Json& options, Responder respond);

// The "tessaline://" URLs among a launch's arguments (scheme compared without case).
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::string_view scheme);

// Whether WebKit should paint on the processor: true when `dri_dir` (normally
// "/dev/dri") holds no DRM render node, so that GL is Mesa's software rasteriser.
bool prefers_cpu_painting(const std::filesystem::path& dri_dir);

// Makes WebKit paint on the processor on a machine without a render node, unless the
// environment already says how. Call before any thread exists: WebKit's processes
// read it when they start.
void choose_painting_for_this_machine();

// The whole start-up and the main loop; the process's exit code.
int run(int argc, char** argv, const ShellOptions& options = {});

}  // namespace tessaline::shell
