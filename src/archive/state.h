// The archive subsystem's shared state: the progress the interface polls, the flags through which
// the task, the batch retry and the cancel command coordinate, and the downloads of media.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "archive/download_queue.h"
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

  // Pictures and videos being downloaded, with the calls waiting for them.
  DownloadQueue downloads;
  std::atomic_bool cancel_requested{false};
  std::atomic_bool batch_retry_running{false};
  std::atomic_bool batch_cancel_requested{false};

  // Single skip retries and deletions under way; guarded by progress_mutex, so that a deletion's
  // check and its claim, and every writer's start check, each happen in one hold of the lock.
  uint32_t single_retries = 0;
  uint32_t deletions = 0;
};

// A counted claim of the archive (a deletion or a single retry), given back when it ends.
class ArchiveClaim {
 public:
  ArchiveClaim(ArchiveState& state, uint32_t ArchiveState::*counter)
      : state_(&state), counter_(counter) {}
  ArchiveClaim(ArchiveClaim&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), counter_(other.counter_) {}
  ArchiveClaim(const ArchiveClaim&) = delete;
  ArchiveClaim& operator=(const ArchiveClaim&) = delete;
  ArchiveClaim& operator=(ArchiveClaim&&) = delete;
  ~ArchiveClaim();

 private:
  ArchiveState* state_;
  uint32_t ArchiveState::*counter_;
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
// For the deletions that a retry could undo: refuses while the task, a batch or a single retry
// runs, and otherwise claims the archive until the claim ends, so that none of them starts
// meanwhile (they refuse with kDeletionRunning).
Result<ArchiveClaim> claim_archive_deletion(ArchiveState& state);
// For a single retry: refuses while a deletion runs.
Result<ArchiveClaim> claim_single_retry(ArchiveState& state);
inline constexpr const char* kDeletionRunning = "正在删除归档数据，请稍后再试";
// White space collapsed, at most 240 characters, "…" appended when longer.
std::string concise_archive_error(std::string_view text);
// retryAt of a "ARCHIVE_RATE_LIMIT:{seconds}" failure text.
std::optional<int64_t> rate_limit_retry_at(std::string_view failure);

}  // namespace archive
