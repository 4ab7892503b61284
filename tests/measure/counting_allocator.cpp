/*
 * Replaces the global operator new and delete with malloc and free wrapped in two atomic counters,
 * a live total and a high-water mark, which the counting functions read and restart.
 */
#include "measure/counting_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* counted(size_t n) {
  // malloc(0) may return null, which would be taken for exhausted memory here, while new must
  // return a real pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = live += static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load();
  // A failed exchange reloads seen, so the loop stops once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, while the block is still valid.
  live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

namespace counting {

int64_t live_bytes() { return live.load(); }

int64_t restart_peak() {
  const int64_t now = live.load();
  peak = now;
  return now;
}

int64_t peak_bytes() { return peak.load(); }

}  // namespace counting

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
