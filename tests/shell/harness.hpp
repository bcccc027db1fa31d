// Test harness for the desktop application: a private X server (Xvfb), and runs of
// the application's test build with a script executed in its page. Header-only;
// used by the shell tests and the shell benchmark.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessaline::shell_testing {

namespace fs = std::filesystem;

// Sanitizer builds start many times slower: waits are that much longer there.
#ifdef __SANITIZE_ADDRESS__
constexpr int kSlow = 10;
#else
constexpr int kSlow = 1;
#endif

// Runs a shell command line with its output discarded; its exit status.
inline int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Standard base64 with padding (what minisign keys and signatures are written in).
inline std::string b64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A child process with its own environment; stdout and stderr go to one file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env_changes,
        const fs::path& log) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    // The sanitizer build's application: see app.ubsan.supp.
    if (auto u = env.find("UBSAN_OPTIONS"); u != env.end() && u->second.find("suppressions=") == std::string::npos)
      u->second += ":suppressions=" TESSALINE_SOURCE_DIR "/tests/shell/app.ubsan.supp";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;

  // The exit code (128 + signal for a signal), or nothing when the time-out passed.
  // Returns as soon as the child has ended (it is watched through a pidfd), so that
  // what it leaves behind can be looked at before it changes.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int pidfd = status_ ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (pidfd >= 0) close(pidfd);
    return status_;
  }
  void kill_now() {
    if (pid_ > 0 && !status_) kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A private X server on a free display number (Xvfb -displayfd) with a small
// window manager (openbox: full screen, focus, dialogs placed over their parent),
// for one test.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                          "-noreset", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error(std::string("cannot start Xvfb (install xvfb): ") + std::strerror(rc));
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
    display_ = ":" + number;
    start_window_manager();
  }
  ~VirtualDisplay() {
    for (pid_t p : {wm_pid_, pid_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    if (!wm_dir_.empty()) fs::remove_all(wm_dir_, ec);
  }
  const std::string& name() const { return display_; }

 private:
  // openbox runs its start-up command once it manages the screen: wait for that.
  void start_window_manager() {
    char tmpl[] = "/tmp/tessaline-wm-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    wm_dir_ = tmpl;
    fs::path ready = wm_dir_ / "ready";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("XDG_CACHE_HOME=", 0) == 0)
        continue;
      env_strings.push_back(kv);
    }
    env_strings.push_back("DISPLAY=" + display_);
    env_strings.push_back("XDG_CONFIG_HOME=" + (wm_dir_ / "config").string());
    env_strings.push_back("XDG_CACHE_HOME=" + (wm_dir_ / "cache").string());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string startup = "touch " + ready.string();
    const char* argv[] = {"openbox", "--sm-disable", "--startup", startup.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&wm_pid_, "openbox", &fa, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error(std::string("cannot start openbox (install openbox): ") + std::strerror(rc));
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(ready)) throw std::runtime_error("the window manager did not start");
  }

  pid_t pid_ = -1;
  pid_t wm_pid_ = -1;
  std::string display_;
  fs::path wm_dir_;
};

// The per-run directories of the application (XDG data, cache and runtime).
struct AppDirs {
  fs::path root;
  explicit AppDirs(fs::path r) : root(std::move(r)) {
    for (const char* d : {"data", "cache", "runtime"}) fs::create_directories(root / d);
    chmod((root / "runtime").c_str(), 0700);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"ASAN_OPTIONS", std::string("detect_leaks=0")},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }
};

// Starts the test build with `script` (body of an async JS function) in its page.
inline std::unique_ptr<Child> start_app(const std::string& app, const AppDirs& dirs, const std::string& display,
                                        const std::string& script, const std::string& tag,
                                        std::map<std::string, std::optional<std::string>> extra = {},
                                        const std::vector<std::string>& args = {}) {
  fs::path script_file = dirs.root / (tag + ".js");
  spit(script_file, script);
  auto env = dirs.env();
  env["DISPLAY"] = display;
  env["TESSALINE_TEST_SCRIPT"] = script_file.string();
  env["TESSALINE_TEST_OUTPUT"] = (dirs.root / (tag + ".json")).string();
  for (auto& [k, v] : extra) env[k] = v;
  fs::remove(dirs.root / (tag + ".json"));
  std::vector<std::string> argv{app};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, env, dirs.root / (tag + ".log"));
}

}  // namespace tessaline::shell_testing
