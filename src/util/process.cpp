#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<Output> run(const std::string& program, const std::vector<std::string>& args, Cancellation* cancellation) {
  Pipe out, errp;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(errp.fd, O_CLOEXEC) != 0) return err(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errp.fd[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(std::strerror(rc));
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
  if (file_io::retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return err(std::strerror(errno));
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
