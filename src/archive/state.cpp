#include "archive/state.h"

#include <charconv>

#include "common/text.h"

namespace archive {
namespace {

constexpr std::string_view kBrokenLock = "归档状态锁已损坏";
constexpr std::string_view kTaskRunning = "归档任务运行时不能删除数据，请先取消任务";
constexpr std::string_view kRateLimitPrefix = "ARCHIVE_RATE_LIMIT:";
constexpr size_t kConciseLimit = 240;

}  // namespace

common::OrderedJson to_json(const BatchRetryProgress& p) {
  common::OrderedJson out = common::OrderedJson::object();
  out["current"] = p.current;
  out["total"] = p.total;
  out["recovered"] = p.recovered;
  out["failed"] = p.failed;
  out["recoveredRecords"] = p.recovered_records;
  return out;
}

common::OrderedJson to_json(const ArchiveProgress& p) {
  common::OrderedJson out = common::OrderedJson::object();
  out["status"] = p.status;
  out["pages"] = p.pages;
  out["fetched"] = p.fetched;
  out["saved"] = p.saved;
  out["skipped"] = p.skipped;
  out["message"] = p.message;
  out["retryAt"] = p.retry_at ? common::OrderedJson(*p.retry_at) : common::OrderedJson(nullptr);
  out["batchRetry"] = p.batch_retry ? to_json(*p.batch_retry) : common::OrderedJson(nullptr);
  return out;
}

void set_progress(ArchiveState& state, const std::function<void(ArchiveProgress&)>& update) {
  std::lock_guard lock(state.progress_mutex);
  if (state.progress_broken) return;
  try {
    update(state.progress);
  } catch (...) {
    // The record may be half changed; nobody may trust it again.
    state.progress_broken = true;
  }
}

Result<void> with_progress(ArchiveState& state,
                           const std::function<Result<void>(ArchiveProgress&)>& f) {
  std::lock_guard lock(state.progress_mutex);
  if (state.progress_broken) return fail(std::string(kBrokenLock));
  try {
    return f(state.progress);
  } catch (...) {
    state.progress_broken = true;
    return fail(std::string(kBrokenLock));
  }
}

Result<ArchiveProgress> get_archive_progress(ArchiveState& state) {
  std::lock_guard lock(state.progress_mutex);
  if (state.progress_broken) return fail(std::string(kBrokenLock));
  try {
    return state.progress;
  } catch (...) {
    state.progress_broken = true;
    return fail(std::string(kBrokenLock));
  }
}

Result<void> ensure_archive_idle(ArchiveState& state) {
  std::lock_guard lock(state.progress_mutex);
  if (state.progress_broken) return fail(std::string(kBrokenLock));
  if (state.progress.status == "running") return fail(std::string(kTaskRunning));
  return {};
}

ArchiveClaim::~ArchiveClaim() {
  if (!state_) return;
  std::lock_guard lock(state_->progress_mutex);
  --(state_->*counter_);
}

Result<ArchiveClaim> claim_archive_deletion(ArchiveState& state) {
  std::lock_guard lock(state.progress_mutex);
  if (state.progress_broken) return fail(std::string(kBrokenLock));
  if (state.progress.status == "running" || state.batch_retry_running.load() ||
      state.single_retries > 0) {
    return fail(std::string(kTaskRunning));
  }
  ++state.deletions;
  return ArchiveClaim(state, &ArchiveState::deletions);
}

Result<ArchiveClaim> claim_single_retry(ArchiveState& state) {
  std::lock_guard lock(state.progress_mutex);
  if (state.deletions > 0) return fail(kDeletionRunning);
  ++state.single_retries;
  return ArchiveClaim(state, &ArchiveState::single_retries);
}

std::string concise_archive_error(std::string_view text) {
  std::string joined;
  for (const std::string& piece : common::text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::u32string chars = common::text::decode_utf8(joined);
  if (chars.size() <= kConciseLimit) return common::text::encode_utf8(chars);
  std::string out = common::text::encode_utf8(std::u32string_view(chars).substr(0, kConciseLimit));
  out += "…";
  return out;
}

std::optional<int64_t> rate_limit_retry_at(std::string_view failure) {
  while (failure.starts_with(kRateLimitPrefix)) failure.remove_prefix(kRateLimitPrefix.size());
  // from_chars takes a '-' but not a '+', and must consume the whole rest.
  if (failure.starts_with('+')) {
    failure.remove_prefix(1);
    if (failure.starts_with('-') || failure.starts_with('+')) return std::nullopt;
  }
  if (failure.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(failure.data(), failure.data() + failure.size(), value);
  if (error != std::errc() || end != failure.data() + failure.size()) return std::nullopt;
  return value;
}

}  // namespace archive
