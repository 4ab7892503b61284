#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// A gate that holds every task passing through it until opened.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open_signal = opened.get_future().share();
  bool is_open = false;
  void wait() const { open_signal.wait(); }
  void open() {
    if (is_open) return;
    is_open = true;
    opened.set_value();
  }
};

// Declared after the executor: a test that stops early still lets the executor's join finish.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// In both tests below, everything the tasks touch is declared before the executor: its workers are
// joined before any of it goes away, even when a woken task has not yet returned from its wait.
TEST(Executor, ShortTasksQueueOnABoundedPoolAndAllRun) {
  Gate gate;
  std::atomic<int> done = 0;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::latch finished(1000);
  Executor executor(4, 2);
  OpenOnExit open_on_exit{gate};
  for (int i = 0; i < 1000; ++i) {
    executor.spawn([&] {
      gate.wait();
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++done;
      finished.count_down();
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(executor.threads(), 4u);
  EXPECT_EQ(done, 0);
  gate.open();
  finished.wait();
  EXPECT_EQ(done, 1000);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(executor.threads(), 4u);
}

bool settles(std::latch& latch, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!latch.try_wait()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Executor, LongTasksRunBesideTheShortPool) {
  Gate gate;
  // Each pool is known to be full only once its blocked tasks have started.
  std::latch longs_busy(2);
  std::latch shorts(50);
  std::latch shorts_busy(2);
  std::latch more_long(1);
  std::latch more_short(1);
  Executor executor(2, 2);
  OpenOnExit open_on_exit{gate};
  for (int i = 0; i < 2; ++i)
    executor.spawn_long([&] {
      longs_busy.count_down();
      gate.wait();
    });
  ASSERT_TRUE(settles(longs_busy, 5s));
  for (int i = 0; i < 50; ++i) executor.spawn([&] { shorts.count_down(); });
  EXPECT_TRUE(settles(shorts, 5s)) << "short tasks waited for long ones";

  for (int i = 0; i < 2; ++i)
    executor.spawn([&] {
      shorts_busy.count_down();
      gate.wait();
    });
  ASSERT_TRUE(settles(shorts_busy, 5s));
  executor.spawn_long([&] { more_long.count_down(); });
  executor.spawn([&] { more_short.count_down(); });
  EXPECT_FALSE(settles(more_short, 50ms));
  EXPECT_FALSE(settles(more_long, 0ms));
  gate.open();
  EXPECT_TRUE(settles(more_short, 5s));
  EXPECT_TRUE(settles(more_long, 5s));
  EXPECT_EQ(executor.threads(), 4u);
}

// Queued tasks start in the order they were posted: the picture downloads rely on it to serve
// their waiting calls in arrival order.
TEST(WorkerPool, QueuedTasksStartInTheOrderPosted) {
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  {
    WorkerPool pool(1);
    OpenOnExit open_on_exit{gate};
    pool.post([&] { gate.wait(); });
    for (int i = 0; i < 8; ++i) {
      pool.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.waiting() != 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.waiting(), 8u);
    gate.open();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Executor, ThrowingTasksKeepTheirWorkerAndQueuedTasksRunBeforeShutdown) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    Executor executor(1, 1);
    for (int i = 0; i < 20; ++i) {
      executor.spawn([ran, i] {
        ++*ran;
        if (i % 2 == 0) throw std::runtime_error("escaped");
      });
    }
  }
  EXPECT_EQ(*ran, 20);
}

TEST(Executor, RunBlockingStaysOnTheCallingThreadAndTurnsThrowsIntoFailures) {
  Executor executor(1, 1);
  auto same = executor.run_blocking(
      [caller = std::this_thread::get_id()] { return std::this_thread::get_id() == caller; });
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  auto thrown = executor.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "task panicked: disk gone");
}

}  // namespace
}  // namespace common
