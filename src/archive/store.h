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

// Writes every item (its original post first, then its feed row) and answers the number of feed
// rows written. Never commits.
Result<uint64_t> save_feed_rows(common::sqlite::Database& db, std::string_view owner,
                                const std::vector<common::Json>& items);

// One fetched page and its checkpoint in one transaction. No next cursor: the feed is exhausted
// and the checkpoint goes; reset: this page starts a new checkpoint count.
Result<uint64_t> save_page(app::Host& host, std::string_view owner,
                           const std::vector<common::Json>& items,
                           const std::optional<std::string>& next_cursor, bool reset);

// A skipped page fetched again: its rows in one transaction, the checkpoint untouched.
Result<uint64_t> save_retried_page(app::Host& host, std::string_view owner,
                                   const std::vector<common::Json>& items);

}  // namespace archive
