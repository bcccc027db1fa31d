#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

TEST(Process, CancellationKillsARunningChild) {
  process::Cancellation c;
  std::thread canceller([&] {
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
