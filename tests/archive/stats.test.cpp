/*
 * Checks the figures drawn from archived posts and events: the overview of the whole archive, the
 * list of people who interacted with the owner, and their ranking. The tests fill the database
 * through the fixture, then compare command output as exact JSON or look at the returned structs.
 * The overview counts the owner's own events and those without an actor, while the two lists leave
 * them out. Rows that belong to another owner count nowhere.
 */
#include "archive/stats.h"

#include <gtest/gtest.h>

#include "browse_fixture.h"

namespace browsetest {
namespace {

class StatsTest : public CommandFixture {};

TEST_F(StatsTest, EmptyArchive) {
  auto overview = archive::get_archive_overview(*host_, login_);
  ASSERT_TRUE(overview.has_value()) << overview.error();
  // The overview must report exactly this size, so nothing may be written to the archive between
  // this line and the command.
  const uint64_t size = fs::file_size(host_->data() / archive::kDatabaseFileName);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(text("get_archive_overview"),
            R"({"dynamics":0,"pictures":0,"comments":0,"likes":0,"databaseBytes":)" +
                std::to_string(size) + "}");
  EXPECT_EQ(text("list_interactors"), "[]");
  EXPECT_EQ(text("get_interaction_ranking", R"({"limit":10})"), "[]");
}

TEST_F(StatsTest, CountsPeopleAndRanking) {
  const char* three_with_one_empty =
      R"({"picdata":{"pic":[{"photourl":[{"url":"a"}]},{"photourl":[]},{"photourl":{"0":{"url":"b"}}}]}})";
  add_post({.cell = "p1", .pictures_json = three_with_one_empty});
  add_post({.cell = "p2",
            .category = "guestbook",
            .pictures_json = R"({"picdata":{"pic":[{"photourl":[{"url":"c"}]}]}})"});
  // Picture data that cannot be parsed must not make the overview fail; the post still counts
  // among the 4 dynamics.
  add_post({.cell = "p3", .pictures_json = "not json"});
  add_post({.cell = "p4"});
  add_post({.cell = "f", .pictures_json = three_with_one_empty, .owner = "99999"});

  // 20: two likes and a comment, names "b" and "a" (the greater one shows); 30: a like and two
  // comments, later; 40: empty names; the owner and actor-less rows count only in the overview.
  add_event({.cell = "p1", .type = 217, .time = 10, .actor_uin = "20", .actor_name = "b"});
  add_event({.cell = "p1", .type = 217, .time = 11, .actor_uin = "20", .actor_name = "a"});
  add_event({.cell = "p1", .type = 2, .time = 12, .actor_uin = "20", .actor_name = ""});
  add_event({.cell = "p1", .type = 217, .time = 50, .actor_uin = "30", .actor_name = "T"});
  add_event({.cell = "p1", .type = 311, .time = 51, .actor_uin = "30", .actor_name = "T"});
  add_event({.cell = "p1", .type = 2, .time = 52, .actor_uin = "30"});
  add_event({.cell = "p1", .type = 217, .time = 5, .actor_uin = "40", .actor_name = ""});
  add_event({.cell = "p1", .type = 217, .time = 60, .actor_uin = kOwner, .actor_name = "me"});
  add_event({.cell = "p1", .type = 2, .time = 61, .actor_uin = ""});
  add_event({.cell = "p1", .type = 311, .time = 62});
  // Type 4 is neither a like nor a comment. It comes later than the other events of 20, yet the
  // expected lastAt stays 12 and the total stays 3, so such events are ignored altogether.
  add_event({.cell = "p1", .type = 4, .time = 63, .actor_uin = "20"});
  add_event({.cell = "f", .type = 217, .time = 1, .actor_uin = "20", .owner = "99999"});

  const uint64_t size = fs::file_size(host_->data() / archive::kDatabaseFileName);
  // Likes are the type 217 events at times 10, 11, 50, 5 and 60; comments are types 2 and 311 at
  // 12, 51, 52, 61 and 62. That makes 5 of each, with the other owner's like left out. Pictures
  // come to 3 although p1 and p2 list four entries between them.
  EXPECT_EQ(text("get_archive_overview"),
            R"({"dynamics":4,"pictures":3,"comments":5,"likes":5,"databaseBytes":)" +
                std::to_string(size) + "}");

  auto people = archive::list_interactors(*host_, login_);
  ASSERT_TRUE(people.has_value()) << people.error();
  ASSERT_EQ(people->size(), 3u);
  EXPECT_EQ(people->back().uin, "40");  // the only one with fewer than three events
  EXPECT_EQ(people->back().nickname, "40");
  // 20 and 30 both have three events, so the test takes 20 from whichever of the first two places
  // it holds and does not fix their order in this list.
  std::string listed;
  archive::append_json(listed, std::vector<archive::Interactor>{
                                   (*people)[0].uin == "20" ? (*people)[0] : (*people)[1]});
  EXPECT_EQ(listed,
            R"([{"uin":"20","nickname":"b","likes":2,"comments":1,"total":3,"lastAt":12}])");

  // Unlike the list above, the ranking has a fixed order for the tie at three: 30 comes before 20.
  // A limit of 0 is raised to 1, and 40, whose name is empty, shows its uin as nickname.
  struct Case {
    uint32_t limit;
    std::string expected;
  } cases[] = {
      {0, R"([{"uin":"30","nickname":"T","interactions":3,"likes":1,"comments":2}])"},
      {2, R"([{"uin":"30","nickname":"T","interactions":3,"likes":1,"comments":2},)"
          R"({"uin":"20","nickname":"b","interactions":3,"likes":2,"comments":1}])"},
      {51, R"([{"uin":"30","nickname":"T","interactions":3,"likes":1,"comments":2},)"
           R"({"uin":"20","nickname":"b","interactions":3,"likes":2,"comments":1},)"
           R"({"uin":"40","nickname":"40","interactions":1,"likes":1,"comments":0}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text("get_interaction_ranking", R"({"limit":)" + std::to_string(c.limit) + "}"),
              c.expected)
        << c.limit;
  }
}

TEST_F(StatsTest, RankingCapsAtFiftyAndNegativeCountsReadAsZero) {
  // 55 people with one like each, five more than the ranking returns even when asked for 1000.
  for (int i = 0; i < 55; ++i) {
    add_event({.cell = "p", .type = 217, .time = i, .actor_uin = std::to_string(1000 + i)});
  }
  auto ranking = archive::get_interaction_ranking(*host_, login_, 1000);
  ASSERT_TRUE(ranking.has_value());
  EXPECT_EQ(ranking->size(), 50u);

  auto& d = db();
  // A hand-made row lets both row readers be tested with values that counting never produces. The
  // counts are unsigned, so a bare conversion of -1 would give a huge number; they must read as 0.
  // The time is signed and keeps its -7.
  auto row = d.prepare("SELECT '5','n',-1,-1,-1,-7");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->step().value_or(false));
  auto person = archive::interactor_from_row(*row);
  ASSERT_TRUE(person.has_value());
  EXPECT_EQ(person->likes, 0u);
  EXPECT_EQ(person->total, 0u);
  EXPECT_EQ(person->last_at, -7);
  auto rank = archive::interaction_rank_from_row(*row);
  ASSERT_TRUE(rank.has_value());
  EXPECT_EQ(rank->interactions, 0u);
}

TEST_F(StatsTest, NoSession) {
  sign_out();
  for (const char* name : {"get_archive_overview", "list_interactors"}) {
    EXPECT_EQ(text(name), "ERR 尚未登录 QQ 空间") << name;
  }
  EXPECT_EQ(text("get_interaction_ranking", R"({"limit":1})"), "ERR 尚未登录 QQ 空间");
}

}  // namespace
}  // namespace browsetest
