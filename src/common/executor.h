// Where commands run. Short work shares one small pool, so a page firing a thousand calls at once
// queues them instead of starting a thousand threads. Work that can take minutes or hours (an
// archiving run, a batch retry, a window poll) runs on a pool of its own, so it can never occupy
// every short worker; downloads have workers of their own beside both. Pools grow on demand up to
// their size and keep their threads.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.h"

namespace common {

// A fixed maximum of worker threads fed from one first-in first-out queue.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  // Runs what is still queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  size_t threads() const;
  // Tasks queued for a worker right now.
  size_t waiting() const;

 private:
  void work();

  const size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Executor {
 public:
  // Short workers: two per core, at least 4 and at most 16; long workers: 16.
  Executor();
  Executor(size_t short_threads, size_t long_threads);

  // Runs a short task on the shared pool; it must answer by itself.
  void spawn(std::function<void()> task) { short_.post(std::move(task)); }
  // Runs a task that may take minutes or hours, away from the short pool.
  void spawn_long(std::function<void()> task) { long_.post(std::move(task)); }

  // Runs the job on the calling worker and waits for it: every worker may block, so a second
  // thread per job would only double the threads in flight. A job that throws yields the text
  // as the failure, which callers wrap in their own message.
  template <class F>
  auto run_blocking(F job) -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return {};
      } else {
        return job();
      }
    } catch (const std::exception& e) {
      return fail(std::string("task panicked: ") + e.what());
    } catch (...) {
      return fail("task panicked");
    }
  }

  size_t threads() const { return short_.threads() + long_.threads(); }

 private:
  // Declared in this order so that long tasks, which may post short ones, stop first.
  WorkerPool short_;
  WorkerPool long_;
};

}  // namespace common
