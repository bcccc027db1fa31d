// Test support: a Host over temporary directories that records events, and small
// helpers for fixtures made at test time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core.hpp"

namespace tessaline::testing {

namespace fs = std::filesystem;

// The sanitizer build runs many times slower: every guard against a hang is that much
// longer there. Tests bound waits only to catch hangs, never to measure speed.
#ifdef __SANITIZE_ADDRESS__
inline constexpr int kSlowTree = 10;
#else
inline constexpr int kSlowTree = 1;
#endif

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Event {
  std::string name;
  std::string payload;  // JSON text
};

class TestHost : public Host {
 public:
  TestHost();
  Result<fs::path> app_data_dir() const override { return data_; }
  Result<fs::path> app_cache_dir() const override { return cache_; }
  void emit(std::string_view event, std::string payload_json) override;
  Status open_url(const std::string& url) override;
  std::optional<fs::path> executable_path() const override { return exe_; }

  fs::path data_dir() const { return data_; }
  fs::path cache_dir() const { return cache_; }
  const fs::path& root() const { return root_.path(); }

  void set_executable_path(std::optional<fs::path> p) { exe_ = std::move(p); }

  std::vector<Event> events() const;
  void clear_events();
  // Waits until an event with that name has been emitted (or the timeout passes).
  bool wait_for_event(const std::string& name, int timeout_ms = 120000 * kSlowTree) const;

  std::vector<std::string> opened_urls() const;

 private:
  TempDir root_;
  fs::path data_, cache_;
  std::optional<fs::path> exe_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
};

// A Core over a TestHost, with a helper to call commands synchronously.
struct TestCore {
  TestHost host;
  Core core{host};

  Reply call(const std::string& name, Json args = Json::object()) { return core.call(name, std::move(args)); }
  // Calls and expects success; returns the parsed JSON result.
  Json ok(const std::string& name, Json args = Json::object());
  // Calls and expects an error; returns the error text (or the JSON text of a structured error).
  std::string error(const std::string& name, Json args = Json::object());
  void sign_in(const std::string& user = "user-1");
};

// Runs a shell command line (for fixture generation); returns its exit status.
int sh(const std::string& command_line);
// Runs a command and returns its standard output (empty on failure).
std::string sh_output(const std::string& command_line);
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);

// Limits the size of files this process writes (RLIMIT_FSIZE) while it lives, so that
// writes fail with "File too large"; the signal for it is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;

 private:
  std::uint64_t previous_soft_;
  void (*previous_handler_)(int);
};

// Path of the tessaline-invoke tool built beside the tests.
fs::path invoke_tool_path();

}  // namespace tessaline::testing
