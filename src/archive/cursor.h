// QQ Zone's next-page cursor: three nested levels of form-urlencoded text. Reading the numbers
// that identify a page position, and building the cursor of a position further on.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace archive {

struct FeedCursorDetails {
  int64_t offset = 0;
  int64_t basetime = 0;
  int64_t loadcount = 0;
};

using QueryPairs = common::text::FormPairs;

QueryPairs parse_query_pairs(std::string_view text);
std::string serialize_query_pairs(const QueryPairs& pairs);
// Replaces the value of the first pair with the name; "分页游标缺少 {name}" when there is none.
Result<void> set_pair_value(QueryPairs& pairs, std::string_view name, std::string value);
// Sets the first `loadcount` pair, or appends one at the end.
void set_or_append_pair_value(QueryPairs& pairs, std::string value);

Result<FeedCursorDetails> parse_feed_cursor(std::string_view cursor);
// The cursor whose offset is larger by `advance` (saturating), with loadcount one higher.
Result<std::string> advance_feed_cursor(std::string_view cursor, int64_t advance);

}  // namespace archive
