// Where commands run: every task on a thread of its own (archiving tasks run for hours, so a
// fixed pool could starve short commands), and blocking work joined from the task that needs it.
#pragma once
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "common/result.h"

namespace common {

class Executor {
 public:
  // Runs the task detached; it must answer by itself.
  void spawn(std::function<void()> task);

  // Runs the job on the blocking pool and waits for it. A job that throws yields the join error's
  // text as the failure, which callers wrap in their own message.
  template <class F>
  auto run_blocking(F job) -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> packaged(std::move(job));
    auto future = packaged.get_future();
    std::thread worker(std::move(packaged));
    worker.join();
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::exception& e) {
      return fail(std::string("task panicked: ") + e.what());
    } catch (...) {
      return fail("task panicked");
    }
  }
};

}  // namespace common
