// Single-instance guard: the first process of a user owns a Unix socket in a
// private runtime directory; a later launch hands its arguments and working
// directory to it and ends.
//
// Transport: "$XDG_RUNTIME_DIR/com.tessaline.desktop/" (else "/tmp/com.tessaline.desktop-<uid>"),
// a directory of mode 0700 owned by the user, holding "instance.lock" (flock held
// by the running instance for its whole life, so a crashed instance is detected)
// and "instance.sock". One connection carries one JSON line {"args": [...],
// "cwd": "..."} and is answered "ok\n". Peers of another uid are refused.
//
// Thread safety: acquire() on one thread at start-up; the callback runs on the
// guard's own listener thread.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessaline::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the new process's arguments (argv[1..]), lossy UTF-8
  std::string cwd;                // its working directory, lossy UTF-8
};

class SingleInstance {
 public:
  enum class Outcome {
    Primary,    // this process is the running instance; later launches reach it
    Forwarded,  // a running instance took the arguments; this process should exit 0
    Alone,      // no instance could be reached and none could be become: start unguarded
  };

  using Callback = std::function<void(SecondLaunch)>;

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Reaches a running instance (handing it `launch`) or becomes it. As the primary,
  // `on_second_launch` runs for every later launch.
  Outcome acquire(const SecondLaunch& launch, Callback on_second_launch);

  // Where the guard keeps its socket and lock (created with mode 0700 on demand).
  static std::filesystem::path runtime_dir();

  // Error text of the last failed step (for diagnostics), empty when none.
  const std::string& last_error() const { return error_; }

 private:
  bool try_forward(const std::filesystem::path& sock, const SecondLaunch& launch);
  bool try_become_primary(const std::filesystem::path& dir);
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  Callback callback_;
  std::string error_;
};

}  // namespace tessaline::shell
