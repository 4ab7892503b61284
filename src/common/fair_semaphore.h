// A counting semaphore that serves waiters in the order they arrived (std::counting_semaphore
// promises no order, so a steady stream of callers could starve an early one).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace common {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::ptrdiff_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && available_ > 0; });
    ++serving_;
    --available_;
    // The next in line may find a permit left too.
    changed_.notify_all();
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    changed_.notify_all();
  }
  // Callers queued behind the permits right now.
  uint64_t waiting() const {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_;
  }

  // Holds one permit for its lifetime.
  class Permit {
   public:
    explicit Permit(FairSemaphore& s) : s_(s) { s_.acquire(); }
    ~Permit() { s_.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    FairSemaphore& s_;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::ptrdiff_t available_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace common
