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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/core.hpp"
#include "shell/context.hpp"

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

 private:
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  void dispatch(WebKitUserMessage* message);
  void dispatch_plugin(const std::string& name, Payload payload, Responder respond);
  bool is_app_uri(std::string_view uri) const;

  Core& core_;
  ShellHost& host_;
  ApplicationContext& context_;
  const ShellOptions& options_;
  PluginRegistry plugins_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  std::string bridge_source_;
  mutable std::mutex deep_links_mutex_;
  std::vector<std::string> deep_links_;
  int exit_code_ = 0;
};

// The "tessaline://" URLs among a launch's arguments (scheme compared without case).
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::string_view scheme);

// The whole start-up and the main loop; the process's exit code.
int run(int argc, char** argv, const ShellOptions& options = {});

}  // namespace tessaline::shell
