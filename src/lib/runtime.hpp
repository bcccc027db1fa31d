// The async task runtime: command tasks run on worker threads, heavy work runs as
// jobs on a separate blocking pool and is awaited by the task. Both pools grow on
// demand (a new thread when none is idle, up to a cap); idle threads are kept.
//
// Thread safety: every method may be called from any thread. The destructor waits
// for every queued and running task and job.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace tessaline {

class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> job);
  // Blocks until every submitted job has finished.
  void wait_idle();

 private:
  void worker_loop();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_threads_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Describes a caught exception as the runtime reports a failed job.
std::string describe_exception(std::exception_ptr e);

class Runtime {
 public:
  Runtime();

  // Starts a detached command task on a worker.
  void spawn(std::function<void()> task) { workers_.submit(std::move(task)); }

  // Runs `job` on the blocking pool and waits for it. A CommandError thrown by the
  // job is passed on unchanged; any other abnormal end becomes the CommandError
  // "<task_name> task panicked: <cause>".
  template <class F>
  auto blocking(std::string_view task_name, F&& job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(job));
    auto fut = task.get_future();
    blocking_.submit([&task] { task(); });
    try {
      return fut.get();
    } catch (const CommandError&) {
      throw;
    } catch (...) {
      throw CommandError(std::string(task_name) + " task panicked: " + describe_exception(std::current_exception()));
    }
  }

  void wait_idle() {
    workers_.wait_idle();
    blocking_.wait_idle();
  }

 private:
  ThreadPool blocking_;  // declared first: destroyed after the workers that wait on it
  ThreadPool workers_;
};

}  // namespace tessaline
