/*
 * Runs real child processes through process::run and process::run_tool and checks their output,
 * exit status and error texts. A child that exits with a failure still gives a result from run,
 * whereas run_tool turns it into an error that begins with the label passed in. The cancellation
 * tests hand a Cancellation to the call and trigger it before, during or after the child's life.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tessaline;

namespace {

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto r = process::run("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(process::run_tool("tool", "sh", {"-c", "echo bad >&2; exit 1"}).error(), "tool exited with error: bad\n");
  EXPECT_EQ(process::run_tool("tool", "/nonexistent/tool", {}).error().rfind("tool not found: ", 0), 0u);
}

// A program that cannot be started is reported with the system's reason, whether named
// by path or looked up on PATH; one found later on PATH still runs.
TEST(Process, AProgramThatCannotStartIsNamedWithItsCause) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "process-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Created without execute permission, so the file exists but cannot be started.
  const std::string plain = dir + "/plain-file";
  { std::ofstream(plain) << "not a program\n"; }
  struct Case {
    std::string program, error;
  } cases[] = {{"/nonexistent/tool", "tool not found: No such file or directory"},
               {"tessaline-no-such-tool", "tool not found: No such file or directory"},
               {plain, "tool not found: Permission denied"}};
  for (const auto& c : cases) EXPECT_EQ(process::run_tool("tool", c.program, {}).error(), c.error) << c.program;

  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (dir + ":/nonexistent:" + saved).c_str(), 1);
  // Neither directory put in front holds an sh, so the lookup has to go on past both. PATH belongs
  // to the whole process and is restored before the assertion, which may leave the test early.
  auto r = process::run("sh", {"-c", "printf found"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "found");
  std::filesystem::remove_all(dir);
}

TEST(Process, CancellationKillsARunningChild) {
  process::Cancellation c;
  std::thread canceller([&] {
    // The pause gives the child time to start, so that the cancel meets it running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.cancel();
  });
  auto r = process::run("sleep", {"30"}, &c);
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(c.requested());
}

TEST(Process, CancellationBeforeTheStartKillsTheChildAtOnce) {
  process::Cancellation c;
  c.cancel();
  // A sleep that ran its course would exit 0: the error shows it was killed.
  auto r = process::run_tool("sleeper", "sleep", {"30"}, &c);
  EXPECT_EQ(r.error().rfind("sleeper exited with error: ", 0), 0u);
}

TEST(Process, CancellingAfterTheEndTouchesNothing) {
  process::Cancellation c;
  auto r = process::run("true", {}, &c);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  c.cancel();  // the child is reaped: no signal goes anywhere
}

}  // namespace
