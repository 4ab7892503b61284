// Time and waiting go through one replaceable clock, so tests of back-off, rate windows and
// polling run in virtual time.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970 (may be negative when the system clock is set before it).
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

// The process-wide clock; the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). The caller keeps it alive while installed.
void set_clock(Clock* replacement);

// A clock whose sleeps only move its time forward; optionally calls a hook on every sleep.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() override;
  void sleep_ms(int64_t ms) override;
  void set_ms(int64_t ms);
  void advance_ms(int64_t ms);
  std::function<void(int64_t)> on_sleep;

 private:
  std::atomic_int64_t now_;
};

}  // namespace common

namespace archive {
// Current Unix time in whole seconds; 0 before 1970.
int64_t now();
}  // namespace archive
