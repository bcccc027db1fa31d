#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/host.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;  // one launch's arguments, generously
constexpr int kIoTimeoutSeconds = 2;                // a peer that stalls longer is dropped
constexpr int kStartingRetries = 20;                // 20 x 50 ms while the owner starts up
constexpr auto kRetryDelay = std::chrono::milliseconds(50);

std::string sys_error(const char* what) { return std::string(what) + ": " + file_io::errno_text(errno); }

void set_io_timeout(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = file_io::retry_eintr([&] { return send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first '\n' (not included); false on error, EOF first or overflow.
bool read_line(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = file_io::retry_eintr([&] { return recv(fd, buf, sizeof buf, 0); });
    if (n <= 0) return false;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    out.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) return true;
    if (out.size() > kMaxMessageBytes) return false;
  }
}

bool fill_address(const fs::path& sock, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = sock.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Creates `dir` with mode 0700 if needed and checks that it is a real directory of
// ours that nobody else can enter.
bool ensure_private_dir(const fs::path& dir, std::string& error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = sys_error("Failed to create the instance directory");
    return false;
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    error = sys_error("Failed to inspect the instance directory");
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = "The instance directory " + dir.string() + " is not a directory of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    error = sys_error("Failed to restrict the instance directory");
    return false;
  }
  return true;
}

}  // namespace

fs::path SingleInstance::runtime_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') return fs::path(rt) / std::string(kAppIdentifier);
  return fs::path("/tmp") / (std::string(kAppIdentifier) + "-" + std::to_string(geteuid()));
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  // The listener thread is detached and may still hold listen_fd_; the process is
  // ending, so the descriptors are left to the system.
}

SingleInstance::Outcome SingleInstance::acquire(const SecondLaunch& launch, Callback on_second_launch) {
  callback_ = std::move(on_second_launch);
  fs::path dir = runtime_dir();
  if (!ensure_private_dir(dir, error_)) return Outcome::Alone;
  fs::path sock = dir / "instance.sock";

  for (int attempt = 0; attempt <= kStartingRetries; ++attempt) {
    if (try_forward(sock, launch)) return Outcome::Forwarded;
    if (try_become_primary(dir)) return Outcome::Primary;
    if (lock_fd_ < 0 && !error_.empty()) return Outcome::Alone;
    // Another process holds the lock but does not answer yet: it is starting.
    std::this_thread::sleep_for(kRetryDelay);
  }
  error_ = "the running instance did not answer";
  return Outcome::Alone;
}

bool SingleInstance::try_forward(const fs::path& sock, const SecondLaunch& launch) {
  sockaddr_un addr{};
  if (!fill_address(sock, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_is_us(fd)) {
    set_io_timeout(fd);
    nlohmann::json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
    std::string reply;
    done = write_all(fd, msg.dump() + "\n") && read_line(fd, reply) && reply == "ok";
  }
  close(fd);
  return done;
}

bool SingleInstance::try_become_primary(const fs::path& dir) {
  error_.clear();
  if (lock_fd_ < 0) {
    lock_fd_ = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
      error_ = sys_error("Failed to open the instance lock");
      return false;
    }
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // held by a running (or starting) instance
    error_ = sys_error("Failed to lock the instance lock");
    close(lock_fd_);
    lock_fd_ = -1;
    return false;
  }

  // We own the lock: any socket file left behind belongs to a crashed instance.
  fs::path sock = dir / "instance.sock";
  unlink(sock.c_str());
  sockaddr_un addr{};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fill_address(sock, addr) || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    error_ = sys_error("Failed to listen for later launches");
    if (fd >= 0) close(fd);
    return true;  // still the primary (we hold the lock), just unreachable
  }
  listen_fd_ = fd;
  std::thread([this] { serve(); }).detach();
  return true;
}

void SingleInstance::serve() {
  for (;;) {
    int fd = file_io::retry_eintr([&] { return accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;  // the caller gave up before it was taken
      return;
    }
    if (!peer_is_us(fd)) {
      close(fd);
      continue;
    }
    set_io_timeout(fd);
    std::string line;
    SecondLaunch launch;
    bool valid = false;
    if (read_line(fd, line)) {
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
          msg["cwd"].is_string()) {
        valid = true;
        for (const auto& a : msg["args"])
          if (a.is_string()) launch.args.push_back(a.get<std::string>());
        launch.cwd = msg["cwd"].get<std::string>();
      }
    }
    if (valid) write_all(fd, "ok\n");
    close(fd);
    if (valid && callback_) callback_(std::move(launch));
  }
}

}  // namespace tessaline::shell
