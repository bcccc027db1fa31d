// A tessaline-invoke session driven line by line while it runs (tests, benchmarks).
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_host.hpp"

extern char** environ;

namespace tessaline::testing {

// A session whose input is written line by line while it runs.
class ToolSession {
 public:
  explicit ToolSession(const TempDir& home) {
    signal(SIGPIPE, SIG_IGN);  // a session that died shows as a missing answer
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string data = "XDG_DATA_HOME=" + (home / "data").string();
    const std::string cache = "XDG_CACHE_HOME=" + (home / "cache").string();
    const std::string tool = invoke_tool_path().string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && std::strncmp(*e, "XDG_CACHE_HOME=", 15) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(data.c_str()));
    env.push_back(const_cast<char*>(cache.c_str()));
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execle(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr), env.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~ToolSession() {
    if (to_ >= 0) close(to_);
    close(from_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(to_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits for a line only to catch a session that hangs: long, and longer in slow trees.
  static constexpr int kLineWithinMs = 120000 * kSlowTree;

  // The next output line, or nullopt when none arrives within `timeout_ms`.
  std::optional<std::string> line(int timeout_ms = kLineWithinMs) {
    auto end = next_line_end(timeout_ms);
    if (!end) return std::nullopt;
    std::string l = pending_.substr(0, *end);
    consume(*end + 1);
    return l;
  }
  // Waits for the next output line and drops it as it arrives (a 27 MB answer is never
  // gathered); answers its length.
  std::optional<std::size_t> skip_line(int timeout_ms = kLineWithinMs) {
    if (auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      consume(nl + 1);
      return nl;
    }
    std::size_t length = pending_.size();
    consume(pending_.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto n = read_block(deadline);
      if (!n) return std::nullopt;
      if (const void* nl = std::memchr(block_.data(), '\n', *n)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - block_.data());
        pending_.assign(block_.data() + at + 1, *n - at - 1);
        return length + at;
      }
      length += *n;
    }
  }
  Json answer(std::string_view input_line) {
    write(std::string(input_line) + "\n");
    auto l = line();
    if (!l) return Json("no answer");
    return Json::parse(*l);
  }
  pid_t pid() const { return pid_; }
  // Closes the input; answers the exit status.
  int finish() {
    close(to_);
    to_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::optional<std::size_t> next_line_end(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) return nl;
      scanned_ = pending_.size();
      auto n = read_block(deadline);
      if (!n) return std::nullopt;
      pending_.append(block_.data(), *n);
    }
  }
  // The next bytes of output into block_, or nullopt at the deadline or the end.
  std::optional<std::size_t> read_block(std::chrono::steady_clock::time_point deadline) {
    int ready = 0;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      ready = poll(&p, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    ssize_t n;
    do n = read(from_, block_.data(), block_.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  void consume(std::size_t n) {
    pending_.erase(0, n);
    scanned_ = 0;
  }

  static constexpr std::size_t kReadBlock = 1 << 20;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  std::size_t scanned_ = 0;
  std::vector<char> block_ = std::vector<char>(kReadBlock);
};

}  // namespace tessaline::testing
