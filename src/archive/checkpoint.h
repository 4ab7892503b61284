// The small store operations the archiving task runs between feed requests: the resume
// checkpoint, the per-owner page-rate window and the records of skipped pages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host.h"
#include "archive/cursor.h"
#include "common/result.h"

namespace archive {

// A window admits this many page requests and lasts this many seconds from its first request.
inline constexpr int64_t kRateWindowSeconds = 600;
inline constexpr int64_t kRateWindowPages = 300;

struct ArchiveCheckpoint {
  std::string attach_info;
  uint32_t pages = 0;
  uint64_t fetched = 0;
  uint64_t saved = 0;
  int64_t updated_at = 0;
};

struct ArchiveSkipRecord {
  std::string cursor;
  std::string resume_cursor;
  std::string error;
  FeedCursorDetails details;
  int64_t offset_advance = 0;
  uint32_t page_number = 0;
};

// The owner's resume position; absent when none is stored or its cursor is blank.
Result<std::optional<ArchiveCheckpoint>> load_checkpoint(app::Host& host, std::string_view owner);

// Counts one page request in the owner's window. Absent: the request may go out. Present: the
// window is full, and the value is the Unix second at which it ends. A clock that reads earlier
// than the window's start begins a new window.
Result<std::optional<int64_t>> reserve_archive_page(app::Host& host, std::string_view owner);

// Records (or re-opens) the skip at the record's offset and basetime; the error is stored
// shortened.
Result<void> record_archive_skip(app::Host& host, std::string_view owner,
                                 const ArchiveSkipRecord& record);

Result<uint32_t> unresolved_skip_count(app::Host& host, std::string_view owner);

// The stored advance and error of an unresolved skip at this position, if any.
Result<std::optional<std::pair<int64_t, std::string>>> known_skip_advance(
    app::Host& host, std::string_view owner, const FeedCursorDetails& details);

}  // namespace archive
