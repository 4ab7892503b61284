/*
 * Checks how archived posts become one flat, paged list of photos and videos, both through the
 * direct call and through the JSON command. Each test adds posts to the fixture's archive and
 * compares the order, keys, totals and years that come back. The time zone is set before the
 * fixture starts, since a post's year depends on it. Paging changes only the items, the year
 * filter changes the total as well, and the list of years stays whole.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "archive/media.h"
#include "browse_fixture.h"

namespace browsetest {
namespace {

// Each address ends in the picture's index, so a test can tell which photo came back. With
// with_address false the entries remain but their photourl lists are empty: the post claims
// pictures and yields no photo.
std::string pictures(int count, bool with_address = true) {
  std::string json = R"({"picdata":{"pic":[)";
  for (int i = 0; i < count; ++i) {
    if (i) json += ',';
    json += with_address ? R"({"photourl":[{"url":"https://p/)" + std::to_string(i) + R"("}]})"
                         : R"({"photourl":[]})";
  }
  return json + "]}}";
}

class MediaTimelineTest : public CommandFixture {
 protected:
  void SetUp() override {
    // Years are local calendar years; the tests run eight hours east of UTC.
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library pick up the new TZ. The tests' 1704065400 is 23:30 UTC on 31 December
    // 2023 but 07:30 on 1 January 2024 in this zone, so the expected year 2024 depends on it.
    tzset();
    CommandFixture::SetUp();
  }
  archive::ArchiveMediaPage page(uint32_t limit, uint32_t offset,
                                 std::optional<int32_t> year = std::nullopt) {
    auto p = archive::list_archived_media(*host_, login_, limit, offset, year);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p.value_or(archive::ArchiveMediaPage{});
  }
  static std::vector<std::string> keys(const archive::ArchiveMediaPage& p) {
    std::vector<std::string> out;
    for (const auto& item : p.items) out.push_back(item.key);
    return out;
  }
};

TEST_F(MediaTimelineTest, EntriesKeysAndJson) {
  int64_t a =
      add_post({.cell = "a",
                .published_at = 1704065400,
                .content = "t",
                .author_uin = "1",
                .pictures_json = pictures(3),
                .video_json = R"({"videourl":"https://v/1","coverurl":[{"url":"https://c/1"}]})"});
  int64_t b =
      add_post({.cell = "b", .published_at = 1704065400, .video_json = R"({"videourl":""})"});
  const std::string ida = std::to_string(a), idb = std::to_string(b);
  EXPECT_EQ(keys(page(100, 0)),
            (std::vector<std::string>{ida + "-photo-0", ida + "-photo-1", ida + "-photo-2",
                                      ida + "-video", idb + "-video"}));
  // Offset 2 skips photos 0 and 1, so the page runs from the last photo into the video of the same
  // post. The total still counts all five entries, and a null year means no filter.
  EXPECT_EQ(
      text("list_archived_media", R"({"limit":2,"offset":2,"year":null})"),
      R"({"items":[{"key":")" + ida + R"(-photo-2","dynamicId":)" + ida +
          R"(,"mediaType":"photo","pictureIndex":2,"url":"https://p/2","coverUrl":null,)"
          R"("publishedAt":1704065400,"authorUin":"1","authorName":null,"content":"t"},)"
          R"({"key":")" +
          ida + R"(-video","dynamicId":)" + ida +
          R"(,"mediaType":"video","pictureIndex":null,"url":"https://v/1","coverUrl":"https://c/1",)"
          R"("publishedAt":1704065400,"authorUin":"1","authorName":null,"content":"t"}],)"
          R"("total":5,"years":[2024]})");
  // Offset 4 is the fifth and last entry, the video of post b: an empty videourl string still
  // counts as media.
  auto last = page(1, 4);
  ASSERT_EQ(last.items.size(), 1u);
  EXPECT_EQ(last.items[0].url, "");
  EXPECT_EQ(last.items[0].cover_url, std::nullopt);
}

TEST_F(MediaTimelineTest, FiltersPagingAndYears) {
  add_post({.cell = "big", .published_at = 1600000000, .pictures_json = pictures(120)});  // 2020
  add_post({.cell = "none",
            .published_at = 1500000000,
            .pictures_json = pictures(2, false),
            .video_json = R"({"videourls":[{"url":"https://v/x"}]})"});  // 2017
  add_post({.cell = "g",
            .published_at = 1400000000,
            .category = "guestbook",
            .pictures_json = pictures(1)});
  add_post({.cell = "plain", .published_at = 1300000000, .content = "no media"});
  add_post({.cell = "o",
            .published_at = 1704065400,
            .category = "other",
            .pictures_json = pictures(1)});  // 2024
  add_post(
      {.cell = "f", .published_at = 1704065400, .pictures_json = pictures(1), .owner = "99999"});

  // The total of 121 is the 120 photos of big plus the one of o. The guestbook post and the post
  // without media add neither entry nor year, while the 2017 post adds its year although it yields
  // no entry.
  const std::vector<int32_t> years{2024, 2020, 2017};
  struct Case {
    const char* name;
    uint32_t limit, offset;
    std::optional<int32_t> year;
    size_t items;
    uint64_t total;
  } cases[] = {
      {"limit 0 gives one", 0, 0, std::nullopt, 1, 121},
      {"limit above 100 gives 100", 1000, 0, std::nullopt, 100, 121},
      {"the tail", 100, 100, std::nullopt, 21, 121},
      {"offset at the end", 10, 121, std::nullopt, 0, 121},
      {"offset far past the end", 10, 4000000000u, std::nullopt, 0, 121},
      {"one year", 100, 0, 2024, 1, 1},
      {"a year without media", 100, 0, 2019, 0, 0},
      {"a year whose posts give no address", 100, 0, 2017, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = page(c.limit, c.offset, c.year);
    EXPECT_EQ(p.items.size(), c.items) << c.name;
    EXPECT_EQ(p.total, c.total) << c.name;
    EXPECT_EQ(p.years, years) << c.name;
  }
  // Offset 120 is the last of 121 entries. In newest-first order it would be the last photo of
  // big, whose key ends in -photo-119.
  EXPECT_EQ(page(1, 120).items.at(0).key.ends_with("-photo-0"), true);  // the 2024 post comes last
}

TEST_F(MediaTimelineTest, EmptyTimelineAndNoSession) {
  EXPECT_EQ(text("list_archived_media", R"({"limit":60,"offset":0})"),
            R"({"items":[],"total":0,"years":[]})");
  sign_out();
  EXPECT_EQ(text("list_archived_media", R"({"limit":60,"offset":0})"), "ERR 尚未登录 QQ 空间");
}

}  // namespace
}  // namespace browsetest
