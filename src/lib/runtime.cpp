/*
 * Runs queued jobs on threads that are started when submissions outgrow the waiting ones and
 * joined when the pool is destroyed. Queue and counters are shared under one mutex, which is
 * released while a job runs.
 */
#include "lib/runtime.hpp"


namespace tessaline {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

ThreadPool::~ThreadPool() {
  {
    std::unique_lock<std::mutex> l(mutex_);
    idle_.wait(l, [&] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mutex_);
  queue_.push_back(std::move(job));
  // A notified thread counts as idle until it wakes, hence the comparison with the queue length:
  // with one idle thread, a second quick submit sees two jobs and starts another thread.
  if (idle_threads_ >= queue_.size()) {
    wake_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  } else {
    wake_.notify_one();
  }
}

void ThreadPool::wait_idle() {
  std::unique_lock<std::mutex> l(mutex_);
  idle_.wait(l, [&] { return queue_.empty() && running_ == 0; });
}

void ThreadPool::worker_loop() {
  std::unique_lock<std::mutex> l(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_threads_;
      wake_.wait(l);
      --idle_threads_;
    }
    if (queue_.empty() && stopping_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    l.unlock();
    job();
    // Destroys the job's captures outside the lock and while it still counts as running, so
    // wait_idle() cannot return before they are gone.
    job = nullptr;
    l.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Runtime::Runtime() : blocking_("blocking", 512), workers_("worker", 256) {}

}  // namespace tessaline
