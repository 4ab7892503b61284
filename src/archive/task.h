// The archiving task and the commands over skipped pages: archive the whole feed page by page,
// resume from the checkpoint, step over pages that keep failing, and retry them later.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "archive/state.h"
#include "common/json.h"
#include "common/result.h"
#include "qzone/feed.h"

namespace app {
class Host;
}
namespace qlogin {
class QLoginState;
}

namespace archive {

// Failure text of a request refused because another account signed in meanwhile.
using qzone::kOwnerChangedError;

uint64_t clamp_interval_ms(uint64_t interval_ms);
// The pause between pages: the clamped interval plus up to a quarter of it, from the clock's
// sub-second part.
int64_t jittered_wait_ms(uint64_t interval_ms);

Result<ArchiveProgress> start_feed_archive(app::Host& host, qlogin::QLoginState& login,
                                           ArchiveState& state, uint64_t interval_ms);

std::vector<int64_t> skip_probe_offsets(int64_t base);

struct ProbeResult {
  qzone::FeedPage page;
  std::string cursor;
  int64_t advance = 0;
};
Result<ProbeResult> fetch_after_skipped_cursor(app::Host& host, qlogin::QLoginState& login,
                                               ArchiveState& state, const std::string& owner,
                                               const std::string& failing_cursor, int64_t base,
                                               uint64_t interval_ms);

// One feed request on behalf of an owner: refused when the session now belongs to someone else.
Result<qzone::FeedPage> fetch_for_owner(qlogin::QLoginState& login, const std::string& owner,
                                        const char* refresh_type,
                                        const std::optional<std::string>& cursor,
                                        uint32_t attempts);

struct ArchiveSkipItem {
  int64_t id = 0;
  uint32_t page_number = 0;
  int64_t cursor_offset = 0;
  int64_t offset_advance = 0;
  int64_t base_time = 0;
  std::string error;
  int64_t skipped_at = 0;
  uint32_t retry_count = 0;
  std::optional<int64_t> last_retry_at;
  std::optional<int64_t> resolved_at;
  uint64_t recovered_records = 0;
};

struct ArchiveSkipRetryResult {
  bool success = false;
  std::string message;
  uint64_t recovered_records = 0;
};

struct ArchiveSkipBatchRetryResult {
  uint32_t total = 0;
  uint32_t recovered = 0;
  uint32_t failed = 0;
  uint64_t recovered_records = 0;
};

common::OrderedJson to_json(const ArchiveSkipItem& item);
common::OrderedJson to_json(const ArchiveSkipRetryResult& result);
common::OrderedJson to_json(const ArchiveSkipBatchRetryResult& result);

Result<std::vector<ArchiveSkipItem>> list_archive_skips(app::Host& host,
                                                        qlogin::QLoginState& login);
Result<ArchiveSkipRetryResult> retry_archive_skip(app::Host& host, qlogin::QLoginState& login,
                                                  ArchiveState& state, int64_t id);
Result<ArchiveSkipRetryResult> retry_single_skip(app::Host& host, qlogin::QLoginState& login,
                                                 ArchiveState& state, const std::string& owner,
                                                 int64_t id);
Result<ArchiveSkipBatchRetryResult> retry_all_archive_skips(app::Host& host,
                                                            qlogin::QLoginState& login,
                                                            ArchiveState& state,
                                                            uint64_t interval_ms);
Result<uint64_t> clear_resolved_archive_skips(app::Host& host, qlogin::QLoginState& login);

}  // namespace archive
