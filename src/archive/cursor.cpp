/*
 * Reads and rewrites a page cursor whose top-level pairs hold a second list under `att`, which
 * holds a third under `back_server_info`. Parsing splits the three levels and takes the numbers
 * from them. Advancing validates the cursor through that same parsing, changes the pairs, then
 * serializes from the innermost level outwards. Failures come back as Result errors that name the
 * missing or malformed field.
 */
#include "archive/cursor.h"

#include <charconv>
#include <limits>
#include <optional>

namespace archive {
namespace {

// With duplicate names the first pair wins, the same one set_pair_value replaces. The pointer
// refers into `pairs`, so it holds only while that list is left unmodified.
const std::string* first_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// An optional sign and one or more ASCII digits, nothing else, within signed 64-bit.
std::optional<int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // The sign is already removed, so a second one, as in "+-5", fails here.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits alone can still exceed 64 unsigned bits, which from_chars reports as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly because its magnitude, 9223372036854775808, does not
    // fit int64_t and could not be cast and then negated.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Result<int64_t> required_number(const QueryPairs& pairs, std::string_view name) {
  const std::string* value = first_value(pairs, name);
  if (!value) return fail("分页游标缺少 " + std::string(name));
  auto number = parse_decimal(*value);
  if (!number) return fail("分页游标中的 " + std::string(name) + " 不是有效数字");
  return *number;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both operands have the same sign, so the sign of `b` tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

struct CursorLevels {
  QueryPairs top;
  QueryPairs att;
  QueryPairs back_server_info;
};

Result<CursorLevels> split_levels(std::string_view cursor) {
  CursorLevels levels;
  levels.top = parse_query_pairs(cursor);
  const std::string* att = first_value(levels.top, "att");
  if (!att) return fail("分页游标缺少 att");
  levels.att = parse_query_pairs(*att);
  const std::string* info = first_value(levels.att, "back_server_info");
  if (!info) return fail("分页游标缺少 back_server_info");
  levels.back_server_info = parse_query_pairs(*info);
  return levels;
}

}  // namespace

QueryPairs parse_query_pairs(std::string_view text) { return common::text::form_parse(text); }

std::string serialize_query_pairs(const QueryPairs& pairs) {
  return common::text::form_serialize(pairs);
}

Result<void> set_pair_value(QueryPairs& pairs, std::string_view name, std::string value) {
  for (auto& [key, current] : pairs) {
    if (key == name) {
      current = std::move(value);
      return {};
    }
  }
  return fail("分页游标缺少 " + std::string(name));
}

void set_or_append_pair_value(QueryPairs& pairs, std::string value) {
  // The first call gets a copy, so `value` is still intact for the append.
  if (!set_pair_value(pairs, "loadcount", value)) pairs.emplace_back("loadcount", std::move(value));
}

Result<FeedCursorDetails> parse_feed_cursor(std::string_view cursor) {
  auto levels = split_levels(cursor);
  if (!levels) return fail(levels.error());
  FeedCursorDetails details;
  const std::string* loadcount = first_value(levels->top, "loadcount");
  // A top-level loadcount takes precedence over the one in `att`. With neither present the count
  // stays 0, whereas a malformed one is an error.
  if (!loadcount) loadcount = first_value(levels->att, "loadcount");
  if (loadcount) {
    auto number = parse_decimal(*loadcount);
    if (!number) return fail("分页游标中的 loadcount 不是有效数字");
    details.loadcount = *number;
  }
  auto offset = required_number(levels->back_server_info, "offset");
  if (!offset) return fail(offset.error());
  auto basetime = required_number(levels->back_server_info, "basetime");
  if (!basetime) return fail(basetime.error());
  details.offset = *offset;
  details.basetime = *basetime;
  return details;
}

// With offset=20, no loadcount and an advance of 10, the result has offset=30 and loadcount=1
// added to `att`; basetime stays as it was.
Result<std::string> advance_feed_cursor(std::string_view cursor, int64_t advance) {
  if (advance <= 0) return fail("跳过偏移量必须大于 0");
  auto details = parse_feed_cursor(cursor);
  if (!details) return fail(details.error());
  // The details carry only numbers; the full pair lists are needed so that unrelated pairs are
  // written back too.
  auto levels = split_levels(cursor);
  if (!levels) return fail(levels.error());
  const bool top_has_loadcount = first_value(levels->top, "loadcount") != nullptr;

  const std::string offset = std::to_string(saturating_add(details->offset, advance));
  // Each level's text is a value in the level above, so an inner change must be serialized before
  // the outer level is.
  if (auto set = set_pair_value(levels->back_server_info, "offset", offset); !set) {
    return fail(set.error());
  }
  if (auto set = set_pair_value(levels->att, "back_server_info",
                                serialize_query_pairs(levels->back_server_info));
      !set) {
    return fail(set.error());
  }
  const std::string loadcount = std::to_string(saturating_add(details->loadcount, 1));
  // The count is written back to the level it was read from, and this must happen before `att` is
  // serialized below.
  if (!top_has_loadcount) set_or_append_pair_value(levels->att, loadcount);
  if (auto set = set_pair_value(levels->top, "att", serialize_query_pairs(levels->att)); !set) {
    return fail(set.error());
  }
  if (top_has_loadcount) {
    if (auto set = set_pair_value(levels->top, "loadcount", loadcount); !set) {
      return fail(set.error());
    }
  }
  return serialize_query_pairs(levels->top);
}

}  // namespace archive
