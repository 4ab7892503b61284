/*
 * Checks how pages of raw feed items are written to the database: one row per feed event, one per
 * original post, and a checkpoint that records how far the run has got. Items are parsed from JSON
 * literals, saved through the store and read back with plain SQL. Saving the same item again
 * updates its rows, so a page can be repeated without duplicates. Rows and checkpoint of a page
 * succeed or fail together, and a retried page leaves the checkpoint alone. A virtual clock fixes
 * the stored times.
 */
#include "archive/store.h"

#include <gtest/gtest.h>

#include "archive/database.h"
#include "common/clock.h"
#include "store_fixture.h"

namespace {

using common::Json;
using storetest::exec;
using storetest::one;
using storetest::rows;
using storetest::TempHost;
using Rows = std::vector<std::vector<std::string>>;

class ArchiveStore : public ::testing::Test {
 protected:
  void SetUp() override { common::set_clock(&clock_); }
  // The clock is a member of the fixture and dies with it, so the global pointer must be cleared
  // first.
  void TearDown() override { common::set_clock(nullptr); }

  // Opens the archive anew on each call, so tests look at what a save left in the database.
  common::sqlite::Database db() {
    auto opened = archive::open_database(host_);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  // Saves for owner 10001, which is why posts by that author come out in the category self. A null
  // next marks the last page.
  uint64_t save(const std::vector<Json>& items, std::optional<std::string> next, bool reset) {
    auto saved = archive::save_page(host_, "10001", items, next, reset);
    EXPECT_TRUE(saved) << saved.error();
    return saved.value_or(0);
  }

  // In milliseconds, while the tables hold seconds: this start is stored as 1750000000, and
  // advancing by 5000 gives 1750000005.
  common::VirtualClock clock_{1'750'000'000'000};
  TempHost host_;
};

Json item(const char* text) { return Json::parse(text); }

TEST_F(ArchiveStore, WritesEveryColumnOfFeedRowAndPost) {
  // The item and its original carry different times, summaries and users, so a value taken from
  // the wrong one shows up. The number 20002 must be stored as the text 20002, 2.50 as 2.5, and a
  // null cell_video as SQL NULL. The members of cell_comment are given out of order because stored
  // JSON sorts them.
  const Json full = item(R"({
    "comm": {"feedskey": "fk1", "subid": 311, "time": 1700000001},
    "title": {"title": "T"},
    "summary": {"summary": "liked it"},
    "userinfo": {"user": {"uin": 20002, "nickname": "Bo"}},
    "original": {
      "cell_id": {"cellid": "c1"},
      "cell_comm": {"time": 1600000000},
      "cell_summary": {"summary": "post text"},
      "cell_userinfo": {"user": {"uin": "10001", "nickname": "Me"}},
      "cell_pic": {"picdata": {"pic": [{"a": 1}, {"b": 2.50}]}},
      "cell_video": null,
      "cell_comment": {"z": "\u0001é", "a": []}
    }})");
  EXPECT_EQ(save({full}, "next", false), 1u);
  auto d = db();
  EXPECT_EQ(rows(d,
                 "SELECT owner_uin,feed_key,cell_id,event_type,event_time,title,content,"
                 "event_summary,actor_uin,actor_name,original_author_uin,original_author_name,"
                 "picture_count,pictures_json,video_json,comments_json,archived_at "
                 "FROM archive_feeds"),
            (Rows{{"10001", "fk1", "c1", "311", "1700000001", "T", "post text", "liked it", "20002",
                   "Bo", "10001", "Me", "2", R"({"picdata":{"pic":[{"a":1},{"b":2.5}]}})", "NULL",
                   "{\"a\":[],\"z\":\"\\u0001é\"}", "1750000000"}}));
  // The raw column holds the item as written out again, not the text that was received, so spacing
  // and member order of the source are lost.
  EXPECT_EQ(one(d, "SELECT raw_json FROM archive_feeds"), common::write_json(full));
  EXPECT_EQ(rows(d,
                 "SELECT owner_uin,cell_id,published_at,content,author_uin,author_name,"
                 "category,pictures_json,video_json,archived_at FROM archive_dynamics"),
            (Rows{{"10001", "c1", "1600000000", "post text", "10001", "Me", "self",
                   R"({"picdata":{"pic":[{"a":1},{"b":2.5}]}})", "NULL", "1750000000"}}));
  EXPECT_EQ(one(d, "SELECT raw_original_json FROM archive_dynamics"),
            common::write_json(full["original"]));
}

TEST_F(ArchiveStore, FeedKeysAndEventTimes) {
  struct Case {
    const char* item;
    const char* key;  // a key ending in '*' is matched as a prefix plus 16 hex digits
    const char* event_time;
  };
  // An empty feedskey in comm gives way to the one in the original. Failing both, the key is
  // joined from subid, cell id, time and actor, with unknown for a missing actor. Without a cell
  // id the key starts with fallback and ends in a hash of the whole item, which keeps different
  // items apart. Times that are fractional, textual or too large for int64 read as 0, while -5 is
  // kept.
  const Case cases[] = {
      {R"({"comm":{"feedskey":"","time":3},"original":{"cell_comm":{"feedskey":"abc"}}})", "abc",
       "3"},
      {R"({"comm":{"subid":311,"time":1700000000},"original":{"cell_id":{"cellid":"x1"}}})",
       "311:x1:1700000000:unknown", "1700000000"},
      {R"({"comm":{"subid":2,"time":7},"userinfo":{"user":{"uin":"55"}},"original":{"cell_id":{"cellid":"x2"}}})",
       "2:x2:7:55", "7"},
      {R"({"comm":{"time":1.5},"n":1})", "fallback:0:0:unknown:*", "0"},
      {R"({"comm":{"time":"9"},"n":2})", "fallback:0:0:unknown:*", "0"},
      {R"({"comm":{"time":18446744073709551615},"n":3})", "fallback:0:0:unknown:*", "0"},
      {R"({"comm":{"time":-5,"subid":4},"userinfo":{"user":{"uin":"66"}}})", "fallback:4:-5:66:*",
       "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const Json value = item(c.item);
    const std::string key = archive::feed_key(value);
    std::string expected = c.key;
    if (expected.ends_with('*')) {
      expected.pop_back();
      ASSERT_TRUE(key.starts_with(expected)) << key;
      // Sixteen hex digits and the terminating zero. The hash is padded with zeros, so the key has
      // the same length for small hashes.
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016llx",
                    static_cast<unsigned long long>(archive::fnv1a_64(common::write_json(value))));
      EXPECT_EQ(key.substr(expected.size()), hash);
    } else {
      EXPECT_EQ(key, expected);
    }
    save({value}, "next", false);
    auto d = db();
    EXPECT_EQ(one(d, "SELECT event_time FROM archive_feeds WHERE feed_key='" + key + "'"),
              c.event_time);
  }
  // For empty input FNV-1a returns its starting value. These constants matter because the hash is
  // part of stored fallback keys: with another hash, an item saved again would get a second row.
  EXPECT_EQ(archive::fnv1a_64(""), 14695981039346656037ull);
  EXPECT_EQ(archive::fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
}

TEST_F(ArchiveStore, SameItemAgainUpdatesItsRows) {
  // Member order differs; the stored JSON sorts members, so the fallback key is the same.
  save(
      {item(
          R"({"b":1,"a":{"y":2,"x":1},"original":{"cell_id":{"cellid":"p"}},"comm":{"feedskey":"k"}})")},
      "n1", false);
  save(
      {item(
          R"({"comm":{"feedskey":"k"},"original":{"cell_id":{"cellid":"p"}},"a":{"x":1,"y":2},"b":1})")},
      "n2", false);
  // Two equal items within one page share a fallback key and leave one row. With the row for k
  // that makes the 2 feed rows expected below.
  save({item(R"({"q":1,"r":2})"), item(R"({"r":2,"q":1})")}, "n3", false);
  auto d = db();
  // The post p was saved twice, yet there is one row and it still has id 1: it was updated, not
  // replaced by a new one.
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM archive_feeds"), "2");
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM archive_dynamics"), "1");
  EXPECT_EQ(one(d, "SELECT id FROM archive_dynamics"), "1");
}

TEST_F(ArchiveStore, LaterSightingKeepsMediaButFollowsTheRest) {
  save({item(R"({"comm":{"feedskey":"k1"},"original":{"cell_id":{"cellid":"p"},
      "cell_summary":{"summary":"old"},"cell_userinfo":{"user":{"uin":"10001"}},
      "cell_pic":{"picdata":{"pic":[1]}},"cell_video":{"videourl":"v"}}})")},
       "n", false);
  clock_.advance_ms(5000);
  // The second item has no cell_pic at all and a null cell_video; neither may erase what the first
  // one stored. The rest follows the new item, including the category, which goes from self to
  // other with the author. The raw JSON is replaced too, so it says null for the video while
  // video_json keeps the old value.
  save({item(R"({"comm":{"feedskey":"k2"},"original":{"cell_id":{"cellid":"p"},
      "cell_summary":{"summary":"new"},"cell_userinfo":{"user":{"uin":"30003"}},"cell_video":null}})")},
       "n", false);
  auto d = db();
  EXPECT_EQ(
      rows(d,
           "SELECT id,content,author_uin,category,pictures_json,video_json,"
           "raw_original_json,archived_at FROM archive_dynamics"),
      (Rows{
          {"1", "new", "30003", "other", R"({"picdata":{"pic":[1]}})", R"({"videourl":"v"})",
           R"({"cell_id":{"cellid":"p"},"cell_summary":{"summary":"new"},"cell_userinfo":{"user":{"uin":"30003"}},"cell_video":null})",
           "1750000005"}}));
}

TEST_F(ArchiveStore, PostCategoriesAndTimes) {
  struct Case {
    const char* original_and_item;
    const char* expected;  // category|content|author_uin|published_at
  };
  // A post is a guestbook entry when its appid is the number 334 or its feedskey starts with 334_;
  // then text and author come from the item, not from the original. The string 334 does not count,
  // so the third case is judged by its author. A missing or fractional time falls back to the time
  // in comm, as with 44 and 9, whereas -3 is a valid time.
  const Case cases[] = {
      {R"({"original":{"cell_id":{"cellid":"p"},"cell_comm":{"appid":334,"time":12},
          "cell_summary":{"summary":"orig"},"cell_userinfo":{"user":{"uin":"1"}}},
          "summary":{"summary":"msg"},"userinfo":{"user":{"uin":"20002","nickname":"Bo"}}})",
       "guestbook|msg|20002|12"},
      {R"({"original":{"cell_id":{"cellid":"p"},"cell_comm":{"feedskey":"334_xyz"}},
          "comm":{"time":44},"summary":{"summary":"msg"}})",
       "guestbook|msg|NULL|44"},
      {R"({"original":{"cell_id":{"cellid":"p"},"cell_comm":{"appid":"334","time":-3},
          "cell_summary":{"summary":"orig"},"cell_userinfo":{"user":{"uin":10001}}}})",
       "self|orig|10001|-3"},
      {R"({"original":{"cell_id":{"cellid":"p"},"cell_comm":{"time":1.5}},"comm":{"time":9}})",
       "other|NULL|NULL|9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original_and_item);
    auto d = db();
    // All cases use cell id p, so without this each would update the row of the one before instead
    // of being stored as a first sighting.
    exec(d, "DELETE FROM archive_dynamics");
    ASSERT_TRUE(archive::save_original_dynamic(d, "10001", item(c.original_and_item)));
    EXPECT_EQ(one(d,
                  "SELECT category||'|'||IFNULL(content,'NULL')||'|'||IFNULL(author_uin,'NULL')"
                  "||'|'||published_at FROM archive_dynamics"),
              c.expected);
  }
  auto d = db();
  exec(d, "DELETE FROM archive_dynamics");
  // An item that is no object, has no original or has an empty cell id is not an error: the call
  // succeeds and writes nothing.
  for (const char* no_post :
       {R"([1])", R"({"x":1})", R"({"original":{"cell_id":{"cellid":""}}})"}) {
    ASSERT_TRUE(archive::save_original_dynamic(d, "10001", item(no_post)));
  }
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM archive_dynamics"), "0");
}

TEST_F(ArchiveStore, CheckpointFollowsEachPage) {
  const Json a = item(R"({"comm":{"feedskey":"a"}})");
  const Json b = item(R"({"comm":{"feedskey":"b"}})");
  // The handle is closed when the lambda returns, before the next save.
  auto checkpoint = [&] {
    auto d = db();
    return rows(d, "SELECT attach_info,pages,fetched,saved,updated_at FROM archive_checkpoints");
  };
  EXPECT_EQ(save({a, b}, "c1", false), 2u);
  EXPECT_EQ(checkpoint(), (Rows{{"c1", "1", "2", "2", "1750000000"}}));
  clock_.advance_ms(1000);
  // An empty page still moves the checkpoint on and counts as a page, but adds nothing to fetched
  // or saved.
  EXPECT_EQ(save({}, "c2", false), 0u);
  EXPECT_EQ(checkpoint(), (Rows{{"c2", "2", "2", "2", "1750000001"}}));
  {
    auto d = db();
    // Changing the stored count by hand shows that the next page adds to the row in the database:
    // 40 becomes 41.
    exec(d, "UPDATE archive_checkpoints SET pages=40");
  }
  // Item a is in the table already, yet it counts as saved and raises both counters to 3. They
  // count items handled, not new rows.
  EXPECT_EQ(save({a}, "c3", false), 1u);
  EXPECT_EQ(checkpoint(), (Rows{{"c3", "41", "3", "3", "1750000001"}}));
  // A reset starts the counters over with this page, so they read 1, 2 and 2 rather than growing
  // from 41 and 3.
  EXPECT_EQ(save({a, b}, "c4", true), 2u);
  EXPECT_EQ(checkpoint(), (Rows{{"c4", "1", "2", "2", "1750000001"}}));
  // With no next position the checkpoint row is deleted, so a finished run leaves nothing to
  // resume from.
  EXPECT_EQ(save({b}, std::nullopt, false), 1u);
  EXPECT_EQ(checkpoint(), Rows{});
}

TEST_F(ArchiveStore, FailedPageLeavesNothingBehind) {
  save({item(R"({"comm":{"feedskey":"first"}})")}, "c1", false);
  {
    auto d = db();
    // The trigger makes the database refuse one particular post, so a save can fail after earlier
    // items of the same page went in.
    exec(d,
         "CREATE TRIGGER refuse BEFORE INSERT ON archive_dynamics WHEN NEW.cell_id='bad' "
         "BEGIN SELECT RAISE(ABORT,'no such post'); END");
  }
  // The good item comes first on purpose: it must vanish along with the bad one. The error joins
  // the store's own text with the message raised by the trigger.
  auto failed = archive::save_page(
      host_, "10001",
      {item(R"({"comm":{"feedskey":"k1"},"original":{"cell_id":{"cellid":"good"}}})"),
       item(R"({"comm":{"feedskey":"k2"},"original":{"cell_id":{"cellid":"bad"}}})")},
      "c2", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "保存原动态失败：no such post");
  auto retried = archive::save_retried_page(
      host_, "10001",
      {item(R"({"comm":{"feedskey":"k3"},"original":{"cell_id":{"cellid":"bad"}}})")});
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "保存原动态失败：no such post");

  auto d = db();
  // Only the key from before the failures is left: k1 and k2 went with the failed page, k3 with
  // the failed retry. The checkpoint still says c1, so the run can ask for the same page again.
  EXPECT_EQ(one(d, "SELECT group_concat(feed_key) FROM archive_feeds"), "first");
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM archive_dynamics"), "0");
  EXPECT_EQ(rows(d, "SELECT attach_info,pages FROM archive_checkpoints"), (Rows{{"c1", "1"}}));
}

TEST_F(ArchiveStore, RetriedPageKeepsTheCheckpoint) {
  save({item(R"({"comm":{"feedskey":"a"}})")}, "c1", false);
  auto saved = archive::save_retried_page(
      host_, "10001", {item(R"({"comm":{"feedskey":"b"}})"), item(R"({"comm":{"feedskey":"c"}})")});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, 2u);
  auto d = db();
  EXPECT_EQ(one(d, "SELECT COUNT(*) FROM archive_feeds"), "3");
  // Two rows were added, but pages and fetched stay at 1: a retry fills in an earlier gap and must
  // not move the position of the main run.
  EXPECT_EQ(rows(d, "SELECT attach_info,pages,fetched FROM archive_checkpoints"),
            (Rows{{"c1", "1", "1"}}));
}

}  // namespace
