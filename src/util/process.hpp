// Child processes for the command-line tools (ffmpeg, ffprobe): started with the
// inherited environment and working directory, no standard input, standard output
// and standard error captured whole (read concurrently, so neither pipe can fill up
// and stall the child), and awaited to completion. A child never outlives the program:
// it is killed as soon as the program ends, in whatever way (kill -9 included). This is
// the one place the core starts such tools. Thread-safe.
#pragma once
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tessaline::process {

struct Output {
  int exit_code = -1;    // the exit status when the child exited normally, else -1
  int term_signal = 0;   // the signal that ended the child, else 0
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  bool success() const { return term_signal == 0 && exit_code == 0; }
};

// Lets another thread end a run early: cancel() kills the child (SIGKILL) if it is
// running, or makes a run that has not started yet kill its child at once. The run
// then reports the signal like any other. One Cancellation serves one run.
class Cancellation {
 public:
  void cancel();
  bool requested() const;

 private:
  friend struct RunAccess;
  mutable std::mutex mutex_;
  bool requested_ = false;
  pid_t pid_ = 0;  // the running child; 0 before the start and once it has ended
};

// Runs `program` (a path, or a bare name looked up on PATH) with `args`. The error
// is the system's text when the child cannot be started.
Result<Output> run(const std::string& program, const std::vector<std::string>& args,
                   Cancellation* cancellation = nullptr);

// The conventions' wording for a tool: "<tool> not found: <cause>" when it cannot be
// started, "<tool> exited with error: <stderr>" when it fails; else its output.
Result<Output> run_tool(const std::string& tool_name, const std::string& program,
                        const std::vector<std::string>& args, Cancellation* cancellation = nullptr);

}  // namespace tessaline::process
