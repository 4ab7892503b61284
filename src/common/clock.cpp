/*
 * Supplies the process-wide time source. clock() reads an atomic pointer and falls back to the
 * system clock when it is null, so a replacement counts from the next clock() call, while
 * references taken earlier still point to the old one.
 */
#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace common {
namespace {

class SystemClock : public Clock {
 public:
  int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

SystemClock system_clock_instance;
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = installed.load();
  return c ? *c : system_clock_instance;
}

void set_clock(Clock* replacement) { installed.store(replacement); }

int64_t VirtualClock::now_ms() { return now_.load(); }

void VirtualClock::sleep_ms(int64_t ms) {
  if (ms > 0) now_.fetch_add(ms);
  // The hook runs after time has moved and also gets zero or negative requests.
  if (on_sleep) on_sleep(ms);
}

void VirtualClock::set_ms(int64_t ms) { now_.store(ms); }
void VirtualClock::advance_ms(int64_t ms) { now_.fetch_add(ms); }

}  // namespace common

namespace archive {
int64_t now() {
  int64_t ms = common::clock().now_ms();
  return ms < 0 ? 0 : ms / 1000;
}
}  // namespace archive
