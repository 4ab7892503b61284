// The derived browsing tables (per-post media counts, feed rows per owner and event type and per
// person) against their recomputation from the stored rows, whatever sequence of writes,
// re-sightings, deletions, clears and foreign writes came before; and the answers they feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "archive/media.h"
#include "archive/store.h"
#include "browse_fixture.h"

namespace browsetest {
namespace {

using common::Json;
using Rows = std::vector<std::vector<std::string>>;

Rows table(common::sqlite::Database& db, const std::string& sql) {
  Rows out;
  auto s = db.prepare(sql);
  EXPECT_TRUE(s) << sql << ": " << s.error();
  while (s && s->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < s->column_count(); ++i) {
      if (auto text = s->column_opt_text(i); text && *text) {
        row.push_back(**text);
      } else if (auto n = s->column_opt_i64(i); n && *n) {
        row.push_back(std::to_string(**n));
      } else {
        row.push_back("NULL");
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// A picture block: absent, JSON null, or a list whose entries have an address or not.
std::optional<Json> picture_block(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return Json(nullptr);
    default: {
      Json pics = Json::array();
      for (unsigned i = 0, n = rng() % 4; i < n; ++i) {
        pics.push_back(rng() % 3
                           ? Json{{"photourl", {{"0", {{"url", "//p/" + std::to_string(i)}}}}}}
                           : Json{{"photourl", {{"0", {{"url", "  "}}}}}});
      }
      return Json{{"picdata", {{"pic", pics}}}};
    }
  }
}

std::optional<Json> video_block(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return Json(nullptr);
    case 2:
      return Json{{"videourl", "https://v/" + std::to_string(rng() % 5)}};
    default:
      return Json{{"videourls", Json::array({Json{{"url", "https://v/x"}}})}};  // no address
  }
}

// The person of a feed item: one of a few, the owner, or an empty uin; absent, empty or one of two
// names (a person's names differ between events).
Json actor(std::mt19937& rng, const std::string& owner) {
  const std::string uins[] = {"40000", "40001", "40002", owner, ""};
  Json user{{"uin", uins[rng() % 5]}};
  const char* names[] = {nullptr, "", "甲", "乙"};
  if (const char* name = names[rng() % 4]) user["nickname"] = name;
  return user;
}

// One feed item about one of a few posts; its key comes from a pool of `keys`, so with a small pool
// later items re-sight earlier ones with another type, time or post.
Json random_item(std::mt19937& rng, const std::string& owner, unsigned keys) {
  const std::string cell = "c" + std::to_string(rng() % 8);
  Json original{{"cell_id", {{"cellid", cell}}},
                {"cell_comm", {{"time", 1700000000 + int64_t(rng() % 4) * 20000000}}},
                {"cell_userinfo", {{"user", {{"uin", rng() % 2 ? owner : "30003"}}}}}};
  if (rng() % 5 == 0) original["cell_comm"]["appid"] = 334;
  if (auto pictures = picture_block(rng)) original["cell_pic"] = *pictures;
  if (auto video = video_block(rng)) original["cell_video"] = *video;
  const int types[] = {1, 2, 217, 311, 7};
  return Json{{"comm",
               {{"feedskey", "k" + std::to_string(rng() % keys)},
                {"subid", types[rng() % 5]},
                {"time", 1700000000 + int64_t(rng() % 1000)}}},
              {"userinfo", {{"user", actor(rng, owner)}}},
              {"original", original}};
}

class DerivedTablesTest : public CommandFixture {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    CommandFixture::SetUp();
  }

  void store_random_page(std::mt19937& rng, const std::string& owner, unsigned keys = 12) {
    std::vector<Json> items;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      items.push_back(random_item(rng, owner, keys));
    auto saved = archive::save_page(*host_, owner, items, "next", false);
    ASSERT_TRUE(saved) << saved.error();
  }

  // Both derived tables equal their recomputation from the stored rows, as seen by a new open.
  void expect_derived_tables_current(const std::string& after) {
    close_seed();
    auto db = archive::open_database(*host_);
    ASSERT_TRUE(db) << db.error();
    Rows expected;
    for (auto& row : table(*db,
                           "SELECT id,owner_uin,category,published_at,pictures_json IS NOT NULL OR "
                           "video_json IS NOT NULL,pictures_json,video_json FROM archive_dynamics "
                           "ORDER BY id")) {
      auto block = [](const std::string& v) { return v == "NULL" ? Text() : Text(v); };
      const uint64_t pictures = archive::picture_count(block(row[5]));
      const bool video = !archive::video_urls(block(row[6])).empty();
      row.resize(5);
      row.push_back(std::to_string(pictures));
      row.push_back(video ? "1" : "0");
      expected.push_back(std::move(row));
    }
    EXPECT_EQ(table(*db,
                    "SELECT dynamic_id,owner_uin,category,published_at,media_blocks,pictures,video "
                    "FROM archive_dynamic_media ORDER BY dynamic_id"),
              expected)
        << after;
    EXPECT_EQ(table(*db,
                    "SELECT owner_uin,event_type,events FROM archive_feed_type_counts "
                    "ORDER BY 1,2"),
              table(*db,
                    "SELECT owner_uin,event_type,COUNT(*) FROM archive_feeds GROUP BY 1,2 "
                    "ORDER BY 1,2"))
        << after;
    EXPECT_EQ(table(*db, "SELECT * FROM archive_feed_actor_counts ORDER BY 1,2,3,4"),
              table(*db,
                    "SELECT owner_uin,actor_uin,event_type,COALESCE(actor_name,''),COUNT(*),"
                    "MAX(event_time) FROM archive_feeds WHERE actor_uin<>'' "
                    "AND event_type IN (2,217,311) GROUP BY 1,2,3,4 ORDER BY 1,2,3,4"))
        << after;
  }

  // The overview's text without its databaseBytes member, which follows the file's size.
  static std::string without_database_bytes(std::string overview) {
    const std::string key = "\"databaseBytes\":";
    const size_t at = overview.find(key);
    if (at == std::string::npos) return overview;
    size_t end = at + key.size();
    while (end < overview.size() && overview[end] >= '0' && overview[end] <= '9') ++end;
    return overview.erase(at, end - at);
  }

  // What the browsing commands answer, the file size aside.
  std::string answers() {
    std::string out = without_database_bytes(text("get_archive_overview")) + "\n" +
                      text("list_interactors") + "\n" +
                      text("get_interaction_ranking", R"({"limit":50})") + "\n";
    for (const char* year : {"null", "2023", "2024", "2025", "1999"}) {
      out += text("list_archived_media",
                  std::string(R"({"limit":100,"offset":1,"year":)") + year + "}") +
             "\n";
    }
    for (const char* category : {"self", "other", "guestbook"}) {
      out += text("list_archived_feeds",
                  std::string(R"({"limit":200,"offset":0,"category":")") + category + "\"}") +
             "\n";
    }
    return out;
  }
};

TEST_F(DerivedTablesTest, EqualTheirRecomputationAfterAnySequenceOfWrites) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    for (int step = 0; step < 40; ++step) {
      const std::string owner = rng() % 3 ? kOwner : "20002";
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 10) {
        case 0: {
          const int64_t id = 1 + rng() % 20;
          text("delete_archived_feeds",
               "{\"ids\":[" + std::to_string(id) + "," + std::to_string(id + 1) + "]}");
          break;
        }
        case 1:
          if (rng() % 3 == 0) text("clear_archived_feeds");
          break;
        case 2:
          // Written by something other than the post writer: the next open fills the counts.
          exec(
              "UPDATE archive_dynamics SET pictures_json='{\"picdata\":{\"pic\":[{\"photourl\":"
              "[{\"url\":\"x\"}]}]}}',published_at=published_at+1 WHERE id=" +
              std::to_string(1 + rng() % 20));
          add_post({.cell = "foreign" + at,
                    .published_at = 1600000000,
                    .category = rng() % 2 ? "self" : "guestbook",
                    .video_json = R"({"videourl":""})",
                    .owner = owner});
          break;
        case 3: {
          const std::string some =
              " WHERE id IN (SELECT id FROM archive_feeds ORDER BY id LIMIT 2 OFFSET " +
              std::to_string(rng() % 20) + ")";
          exec("UPDATE OR IGNORE archive_feeds SET event_type=217,owner_uin='20002'" + some);
          exec(
              "UPDATE archive_feeds SET actor_name=CASE WHEN actor_name IS NULL THEN '' END,"
              "event_time=event_time+7,actor_uin=CASE WHEN id%2 THEN '40001' ELSE actor_uin END" +
              some);
          exec("DELETE FROM archive_feeds" + some);
          break;
        }
        default:
          store_random_page(rng, owner);
      }
      expect_derived_tables_current(at);
      if (HasFailure()) return;
    }
  }
}

TEST_F(DerivedTablesTest, OldFileUpgradedAnswersAsTheFreshlyWrittenOne) {
  std::mt19937 rng(7);
  // Every feed key once: an upgrade re-derives the posts from the feed rows that remain, and a key
  // seen again would have replaced the row of its earlier sighting.
  for (int page = 0; page < 30; ++page)
    store_random_page(rng, page % 4 ? kOwner : "20002", 1u << 30);
  const std::string fresh = answers();
  ASSERT_NE(fresh.find("photo"), std::string::npos);
  {
    // Back to the tables of an early version: no derived tables, no browsing indexes, no category.
    auto& d = db();
    for (const char* object :
         {"archive_dynamic_media", "archive_feed_type_counts", "archive_feed_actor_counts"})
      exec(std::string("DROP TABLE ") + object);
    for (const char* trigger :
         {"archive_dynamic_media_insert", "archive_dynamic_media_update",
          "archive_dynamic_media_delete", "archive_feed_type_counts_insert",
          "archive_feed_type_counts_delete", "archive_feed_type_counts_update",
          "archive_feed_actor_counts_insert", "archive_feed_actor_counts_delete",
          "archive_feed_actor_counts_update"})
      exec(std::string("DROP TRIGGER ") + trigger);
    exec(
        "DROP INDEX idx_archive_dynamics_category; DROP INDEX idx_archive_feeds_actor;"
        "ALTER TABLE archive_dynamics DROP COLUMN category");
    ASSERT_EQ(table(d,
                    "SELECT COUNT(*) FROM pragma_table_info('archive_dynamics') "
                    "WHERE name='category'"),
              (Rows{{"0"}}));
  }
  close_seed();
  EXPECT_EQ(answers(), fresh);
  expect_derived_tables_current("after the upgrade");
}

TEST_F(DerivedTablesTest, PostStoredAgainWithoutBlocksKeepsItsCounts) {
  auto item = [](std::optional<Json> pictures, std::optional<Json> video) {
    Json original{{"cell_id", {{"cellid", "p"}}},
                  {"cell_comm", {{"time", 1704065400}}},
                  {"cell_userinfo", {{"user", {{"uin", kOwner}}}}}};
    if (pictures) original["cell_pic"] = *pictures;
    if (video) original["cell_video"] = *video;
    return Json{{"comm", {{"feedskey", "k"}, {"subid", 1}}}, {"original", original}};
  };
  const Json three =
      Json::parse(R"({"picdata":{"pic":[{"photourl":[{"url":"a"}]},{"photourl":[{"url":"b"}]},)"
                  R"({"photourl":[{"url":""}],"busi_param":{"-1":"c"}}]}})");
  ASSERT_TRUE(
      archive::save_page(*host_, kOwner, {item(three, Json{{"videourl", "v"}})}, "n", false));
  for (auto& again : {item(std::nullopt, std::nullopt), item(Json(nullptr), Json(nullptr))}) {
    ASSERT_TRUE(archive::save_page(*host_, kOwner, {again}, "n", false));
    EXPECT_EQ(text("get_archive_overview").substr(0, 26), R"({"dynamics":1,"pictures":3)");
    const std::string media = text("list_archived_media", R"({"limit":10,"offset":0,"year":null})");
    EXPECT_NE(media.find(R"("key":"1-photo-2")"), std::string::npos) << media;
    EXPECT_NE(media.find(R"("total":4)"), std::string::npos) << media;
    expect_derived_tables_current("stored again");
  }
}

// The timeline turns a year into a range of times only where SQLite's own conversion confirms
// its ends; the years and per-year totals equal converting every post, in a zone with summer time
// too, around new year, before 1970 and after 2038.
TEST_F(DerivedTablesTest, YearsAndYearFilterEqualConvertingEveryPost) {
  const int64_t times[] = {-86400 * 400, -1,         0,          1703950200, 1703951999,
                           1703952000,   1704067199, 1704067200, 1704085200, 2240524800,
                           2240611199,   2240611200, 4102444799, 4102444800};
  int n = 0;
  for (int64_t t : times) {
    add_post({.cell = "y" + std::to_string(n++),
              .published_at = t,
              .pictures_json = R"({"picdata":{"pic":[{"photourl":[{"url":"a"}]}]}})"});
  }
  close_seed();
  for (const char* zone : {"Asia/Shanghai", "America/New_York", "UTC", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    tzset();
    auto db = archive::open_database(*host_);
    ASSERT_TRUE(db);
    Rows per_year =
        table(*db,
              "SELECT CAST(strftime('%Y',published_at,'unixepoch','localtime') AS "
              "INTEGER) AS y,COUNT(*) FROM archive_dynamics GROUP BY y ORDER BY y DESC");
    std::string years;
    for (const auto& row : per_year) years += (years.empty() ? "" : ",") + row[0];
    const std::string all = text("list_archived_media", R"({"limit":1,"offset":0,"year":null})");
    EXPECT_NE(all.find("\"years\":[" + years + "]"), std::string::npos)
        << zone << " " << years << " " << all.substr(all.find("\"total\""));
    for (const auto& row : per_year) {
      const std::string one =
          text("list_archived_media", R"({"limit":1,"offset":0,"year":)" + row[0] + "}");
      EXPECT_NE(one.find("\"total\":" + row[1] + ","), std::string::npos)
          << zone << " " << row[0] << " " << row[1] << " " << one.substr(one.find("\"total\""));
    }
  }
}

}  // namespace
}  // namespace browsetest
