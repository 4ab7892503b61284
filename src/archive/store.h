// Writing feed pages into the archive: one row per feed item, one row per original post, and the
// checkpoint of the page, all of a page in one transaction.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace archive {

// FNV-1a, 64-bit, over the bytes of the text.
uint64_t fnv1a_64(std::string_view bytes);

// The key under which a feed item is stored for its owner (unique per owner).
std::string feed_key(const common::Json& item);

// Writes the item's original post, if it has one (upsert on owner and post id). Works on the
// connection or transaction it is given.
Result<void> save_original_dynamic(common::sqlite::Database& db, std::string_view owner,
                                   const common::Json& item);

// Sets the picture count and video flag of one post's derived media row (archive_dynamic_media,
// whose other columns triggers keep) from the given blocks, which must be the stored ones.
class DynamicMediaWriter {
 public:
  static Result<DynamicMediaWriter> prepare(common::sqlite::Database& db);
  Result<void> write(int64_t dynamic_id, const std::optional<std::string>& pictures_json,
                     const std::optional<std::string>& video_json);

 private:
  explicit DynamicMediaWriter(common::sqlite::Statement statement)
      : statement_(std::move(statement)) {}
  common::sqlite::Statement statement_;
};

// Writes original posts like save_original_dynamic, preparing its statements once for all of them.
class OriginalPostWriter {
 public:
  explicit OriginalPostWriter(common::sqlite::Database& db) : db_(db) {}
  Result<void> save(std::string_view owner, const common::Json& item);

 private:
  common::sqlite::Database& db_;
  std::optional<common::sqlite::Statement> upsert_;
  std::optional<DynamicMediaWriter> media_;
};

// Writes every item (its original post first, then its feed row) and answers the number of feed
// rows written. Never commits.
Result<uint64_t> save_feed_rows(common::sqlite::Database& db, std::string_view owner,
                                const std::vector<common::Json>& items);

// One fetched page and its checkpoint in one transaction. No next cursor: the feed is exhausted
// and the checkpoint goes; reset: this page starts a new checkpoint count.
Result<uint64_t> save_page(app::Host& host, std::string_view owner,
                           const std::vector<common::Json>& items,
                           const std::optional<std::string>& next_cursor, bool reset);
// The same on a connection the caller holds (the archiving task keeps one for its whole run).
Result<uint64_t> save_page(common::sqlite::Database& db, std::string_view owner,
                           const std::vector<common::Json>& items,
                           const std::optional<std::string>& next_cursor, bool reset);

// A skipped page fetched again: its rows in one transaction, the checkpoint untouched.
Result<uint64_t> save_retried_page(app::Host& host, std::string_view owner,
                                   const std::vector<common::Json>& items);

}  // namespace archive
