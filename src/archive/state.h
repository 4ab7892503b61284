// The archive subsystem's shared state: the progress the interface polls, the flags through which
// the task, the batch retry and the cancel command coordinate, and the picture-download permits.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/fair_semaphore.h"
#include "common/json.h"
#include "common/result.h"

namespace archive {

struct BatchRetryProgress {
  uint32_t current = 0;
  uint32_t total = 0;
  uint32_t recovered = 0;
  uint32_t failed = 0;
  uint64_t recovered_records = 0;
};

struct ArchiveProgress {
  std::string status = "idle";
  uint32_t pages = 0;
  uint64_t fetched = 0;
  uint64_t saved = 0;
  uint32_t skipped = 0;
  std::string message = "尚未开始归档";
  std::optional<int64_t> retry_at;
  std::optional<BatchRetryProgress> batch_retry;

  static ArchiveProgress default_progress() { return ArchiveProgress{}; }
};

common::OrderedJson to_json(const BatchRetryProgress& p);
common::OrderedJson to_json(const ArchiveProgress& p);

struct ArchiveState {
  ArchiveState() = default;
  ArchiveState(const ArchiveState&) = delete;
  ArchiveState& operator=(const ArchiveState&) = delete;

  std::mutex progress_mutex;
  ArchiveProgress progress;      // guarded by progress_mutex
  bool progress_broken = false;  // guarded by progress_mutex; set when an update failed under it

  // Pictures downloading at once in the whole application; waiters are served in arrival order.
  common::FairSemaphore image_permits{4};
  std::atomic_bool cancel_requested{false};
  std::atomic_bool batch_retry_running{false};
  std::atomic_bool batch_cancel_requested{false};
};

// Applies the update under the lock; skipped silently once the lock is marked broken. An update
// that throws marks it broken.
void set_progress(ArchiveState& state, const std::function<void(ArchiveProgress&)>& update);
// Runs f under the progress lock when it is not broken ("归档状态锁已损坏" otherwise); for start
// checks that must test and replace the record in one hold.
Result<void> with_progress(ArchiveState& state,
                           const std::function<Result<void>(ArchiveProgress&)>& f);
Result<ArchiveProgress> get_archive_progress(ArchiveState& state);
Result<void> ensure_archive_idle(ArchiveState& state);
// White space collapsed, at most 240 characters, "…" appended when longer.
std::string concise_archive_error(std::string_view text);
// retryAt of a "ARCHIVE_RATE_LIMIT:{seconds}" failure text.
std::optional<int64_t> rate_limit_retry_at(std::string_view failure);

}  // namespace archive
