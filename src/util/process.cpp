#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/file_io.hpp"

extern char** environ;

namespace tessaline::process {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

// The run's side of a Cancellation. The child's pid is published while it runs and
// withdrawn before it is reaped, so cancel() never signals a pid that may have been
// reused by another process.
struct RunAccess {
  static void started(Cancellation* c, pid_t pid) {
    if (!c) return;
    std::lock_guard lock(c->mutex_);
    c->pid_ = pid;
    if (c->requested_) ::kill(pid, SIGKILL);
  }
  static void ending(Cancellation* c) {
    if (!c) return;
    std::lock_guard lock(c->mutex_);
    c->pid_ = 0;
  }
};

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool Cancellation::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

namespace {

// Where the child's program is looked for: `program` itself when it names a path, else
// each entry of PATH in turn (an empty entry is the working directory), as execvp does.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Starts the child. It is killed (SIGKILL) when the thread that started it ends, which
// run() makes the same as the process ending: that thread waits in run() until the
// child is reaped. So no tool outlives the program, whether it exits, crashes or is
// killed. Between fork and exec only async-signal-safe calls are made; an exec failure
// comes back through `report` as the errno value.
Result<pid_t> start_child(const std::vector<std::string>& candidates, char* const* argv, int out_fd, int err_fd) {
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return err(file_io::errno_text(errno));
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return err(file_io::errno_text(errno));
  if (pid == 0) {
    int e = 0;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      e = errno;
    } else if (::getppid() != parent) {
      _exit(127);  // the program ended before the request took effect
    } else {
      // As execvp: a candidate that is not there or not permitted gives way to the next.
      e = ENOENT;
      for (const char* p : paths) {
        ::execve(p, argv, environ);
        if (errno == EACCES) e = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) {
          e = errno;
          break;
        }
      }
    }
    (void)!::write(report.fd[1], &e, sizeof e);
    _exit(127);
  }

  report.close_end(1);
  int e = 0;
  const ssize_t got = file_io::retry_eintr([&] { return ::read(report.fd[0], &e, sizeof e); });
  if (got == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    (void)file_io::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return err(file_io::errno_text(e));
  }
  return pid;
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args, Cancellation* cancellation) {
  Pipe out, errp;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(errp.fd, O_CLOEXEC) != 0) return err(file_io::errno_text(errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto started = start_child(program_candidates(program), argv.data(), out.fd[1], errp.fd[1]);
  if (!started) return std::move(started).take_error();
  const pid_t pid = started.value();
  RunAccess::started(cancellation, pid);
  out.close_end(1);
  errp.close_end(1);

  Output result;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {errp.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (file_io::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = file_io::retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  // Until it is reaped the child's pid stays ours (a zombie at worst), so a late
  // cancel() before this point signals nothing else.
  RunAccess::ending(cancellation);
  int status = 0;
  if (file_io::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return err(file_io::errno_text(errno));
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<Output> run_tool(const std::string& tool_name, const std::string& program,
                        const std::vector<std::string>& args, Cancellation* cancellation) {
  auto r = run(program, args, cancellation);
  if (!r) return err(tool_name + " not found: " + r.error());
  if (!r->success()) return err(tool_name + " exited with error: " + r->err);
  return r;
}

}  // namespace tessaline::process
