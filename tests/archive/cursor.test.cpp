/*
 * Reads, advances and rebuilds feed cursors and compares the results, or the exact error text,
 * with tables of cases. A cursor is query text inside query text: the top level holds att, whose
 * value holds back_server_info, whose value holds offset and basetime. The builder assembles these
 * levels from plain parts, so that most cases stay readable, while a few spell out the encoded
 * form.
 */
#include "archive/cursor.h"

#include <gtest/gtest.h>

namespace {

// Each level adds one more round of percent-encoding. The innermost "=" became %3D and then %253D,
// so two decodings give offset=20&basetime=1700000000, and loadcount=2 sits one level higher,
// inside att.
const char* kCursor =
    "att=back_server_info%3Doffset%253D20%2526basetime%253D1700000000%26loadcount%3D2";

// Folds success and failure into one string, so that a table needs a single expected column.
std::string details_text(const Result<archive::FeedCursorDetails>& d) {
  if (!d) return d.error();
  return std::to_string(d->offset) + "/" + std::to_string(d->basetime) + "/" +
         std::to_string(d->loadcount);
}

// A cursor of the three levels built from plain parts.
std::string cursor_of(const std::string& info, const std::string& att_rest,
                      const std::string& top_rest) {
  using archive::serialize_query_pairs;
  archive::QueryPairs att = {{"back_server_info", info}};
  for (auto& p : archive::parse_query_pairs(att_rest)) att.push_back(p);
  archive::QueryPairs top = {{"att", serialize_query_pairs(att)}};
  for (auto& p : archive::parse_query_pairs(top_rest)) top.push_back(p);
  return serialize_query_pairs(top);
}

TEST(FeedCursor, Parses) {
  struct Case {
    std::string cursor;
    const char* expected;
  };
  // offset and basetime are required, while a missing loadcount reads as 0. A top-level loadcount
  // wins over the one in att (9 over 5), and the first of repeated keys counts, so
  // offset=1&offset=x gives 1.
  const Case cases[] = {
      {kCursor, "20/1700000000/2"},
      {cursor_of("offset=20&basetime=1700000000", "", ""), "20/1700000000/0"},
      {cursor_of("offset=1&basetime=2", "loadcount=5", "loadcount=9"), "1/2/9"},
      {cursor_of("offset=1&basetime=2", "loadcount=%2B7", ""), "1/2/7"},
      {cursor_of("offset=1&basetime=2", "loadcount=-7", ""), "1/2/-7"},
      {cursor_of("offset=-9223372036854775808&basetime=2", "", ""), "-9223372036854775808/2/0"},
      {cursor_of("offset=1&offset=x&basetime=2", "", ""), "1/2/0"},
      {"", "分页游标缺少 att"},
      {"att=x%3D1", "分页游标缺少 back_server_info"},
      {cursor_of("basetime=2", "", ""), "分页游标缺少 offset"},
      {cursor_of("offset=1", "", ""), "分页游标缺少 basetime"},
      {cursor_of("offset=1x&basetime=2", "", ""), "分页游标中的 offset 不是有效数字"},
      {cursor_of("offset=1&basetime=", "", ""), "分页游标中的 basetime 不是有效数字"},
      {cursor_of("offset=1&basetime=2", "", "loadcount=x"), "分页游标中的 loadcount 不是有效数字"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(details_text(archive::parse_feed_cursor(c.cursor)), c.expected) << c.cursor;

  // The last value is one above the int64_t maximum. Encoding matters for "+", which would
  // otherwise decode to a space.
  for (const char* bad :
       {"", "+", "-", " 1", "3.0", "12345678901234567890", "9223372036854775808"}) {
    const std::string cursor =
        cursor_of("offset=1&basetime=2", "loadcount=" + common::text::form_encode(bad), "");
    EXPECT_EQ(details_text(archive::parse_feed_cursor(cursor)),
              "分页游标中的 loadcount 不是有效数字")
        << bad;
  }
}

TEST(FeedCursor, Advances) {
  struct Case {
    std::string cursor;
    int64_t advance;
    std::string expected;
  };
  // Additions stop at the int64_t maximum instead of wrapping: 9223372036854775800 + 100 becomes
  // 9223372036854775807. A missing loadcount is added inside att as 1.
  const Case cases[] = {
      {kCursor, 5,
       "att=back_server_info%3Doffset%253D25%2526basetime%253D1700000000%26loadcount%3D3"},
      {cursor_of("offset=20&basetime=1700000000", "", ""), 5,
       cursor_of("offset=25&basetime=1700000000", "loadcount=1", "")},
      // Only the top-level loadcount moves when both levels carry one.
      {cursor_of("offset=1&basetime=2", "loadcount=5", "loadcount=9"), 1,
       cursor_of("offset=2&basetime=2", "loadcount=5", "loadcount=10")},
      {cursor_of("offset=9223372036854775800&basetime=2", "loadcount=9223372036854775807", ""), 100,
       cursor_of("offset=9223372036854775807&basetime=2", "loadcount=9223372036854775807", "")},
      // Other pairs stay in their places, re-encoded canonically.
      {"x=a%20b&att=back_server_info%3Dz%253D~%2526offset%253D3%2526basetime%253D4%26k%3D~&y=%7E",
       2,
       "x=a+b&att=back_server_info%3Dz%253D%25257E%2526offset%253D5%2526basetime%253D4%26k%3D%257E%"
       "26loadcount%3D1&y=%7E"},
  };
  for (const Case& c : cases) {
    auto advanced = archive::advance_feed_cursor(c.cursor, c.advance);
    ASSERT_TRUE(advanced) << c.cursor << ": " << advanced.error();
    EXPECT_EQ(*advanced, c.expected) << c.cursor;
  }

  struct Failure {
    std::string cursor;
    int64_t advance;
    const char* message;
  };
  // The first case has both a bad advance and an empty cursor, which fixes that the advance is
  // checked first.
  const Failure failures[] = {
      {"", 0, "跳过偏移量必须大于 0"},
      {kCursor, -1, "跳过偏移量必须大于 0"},
      {"", 1, "分页游标缺少 att"},
      {cursor_of("offset=1", "", ""), 1, "分页游标缺少 basetime"},
  };
  for (const Failure& f : failures) {
    auto advanced = archive::advance_feed_cursor(f.cursor, f.advance);
    ASSERT_FALSE(advanced) << f.cursor;
    EXPECT_EQ(advanced.error(), f.message);
  }
}

TEST(FeedCursor, PairHelpers) {
  // The empty piece between "&&" is dropped, a key without "=" gets an empty value, and repeated
  // keys keep their order.
  archive::QueryPairs pairs = archive::parse_query_pairs("a=1&&b&a=2&c=x+y%2B");
  EXPECT_EQ(pairs, (archive::QueryPairs{{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", "x y+"}}));
  // Only the first "a" changes; the second still reads 2 in the serialized text below.
  ASSERT_TRUE(archive::set_pair_value(pairs, "a", "9"));
  auto missing = archive::set_pair_value(pairs, "zz", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "分页游标缺少 zz");
  // Without a key argument this works on loadcount: the first call appends it, the second replaces
  // 4 with 5.
  archive::set_or_append_pair_value(pairs, "4");
  archive::set_or_append_pair_value(pairs, "5");
  EXPECT_EQ(archive::serialize_query_pairs(pairs), "a=9&b=&a=2&c=x+y%2B&loadcount=5");
  EXPECT_EQ(archive::serialize_query_pairs({}), "");
}

}  // namespace
