/*
 * Supplies the platform side of a host: per-user data and cache paths from environment variables,
 * opening a URL in a child process, and the running executable's path. Failed lookups and a failed
 * spawn come back as an error result or an empty optional.
 */
#include "lib/host.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/file_io.hpp"

extern char** environ;

namespace tessaline {

namespace {

Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback_under_home, const char* what) {
  const char* base = std::getenv(var);
  std::filesystem::path root;
  // An unset, empty or relative value is ignored: with XDG_DATA_HOME=data and HOME=/home/u the
  // root is /home/u/.local/share.
  if (base && *base && base[0] == '/') {
    root = base;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return err(std::string("Failed to get ") + what + ": unknown home directory");
    root = std::filesystem::path(home) / fallback_under_home;
  }
  return root / std::string(kAppIdentifier);
}

}  // namespace

Result<std::filesystem::path> default_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share", "app data dir"); }

Result<std::filesystem::path> default_app_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache", "app cache dir"); }

Status Host::open_url(const std::string& url) {
  // xdg-open with the URL as its only argument: no shell is involved. The child is
  // reaped on a detached thread so the caller does not wait for the handler.
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns the error number itself instead of setting errno, so rc is what gets
  // translated.
  if (rc != 0) return err(file_io::errno_text(rc));
  // pid is captured by value because this function may return before the thread finishes.
  std::thread([pid] {
    int status = 0;
    (void)file_io::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  }).detach();
  return ok();
}

std::optional<std::filesystem::path> Host::executable_path() const { return current_executable_path(); }

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace tessaline
