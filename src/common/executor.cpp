#include "common/executor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {
namespace {
constexpr int kWorkerNice = 10;
}  // namespace

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(max_threads, 1)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& worker : workers) worker.join();
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || workers_.size() >= max_threads_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  try {
    workers_.emplace_back([this] { work(); });
  } catch (...) {
    // No new thread: the task waits for a busy worker, unless there is none to take it.
    if (workers_.empty()) {
      queue_.pop_back();
      throw;
    }
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

size_t WorkerPool::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::work() {
  // Workers give way to the thread that runs the window and answers the immediate commands: with
  // every worker busy, that thread still gets the processor as soon as it needs it.
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + kWorkerNice, 19));
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its caller itself; an escaped exception must not end the process.
    }
    task = nullptr;  // whatever the task captured is released outside the lock
    lock.lock();
  }
}

namespace {
size_t default_short_threads() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(2 * cores, 4, 16);
}
}  // namespace

Executor::Executor() : Executor(default_short_threads(), 16) {}

Executor::Executor(size_t short_threads, size_t long_threads)
    : short_(short_threads), long_(long_threads) {}

}  // namespace common
