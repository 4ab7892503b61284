/*
 * Checks the commands that browse the archive, mostly through the dispatcher as JSON text and, for
 * paging and broken rows, by calling read_archived_feeds() directly. Rows are seeded with
 * add_post(), add_event() or raw SQL, and the code under test reads them back from the same
 * database file. Most answers are compared as whole strings, so key names, key order and null
 * handling are pinned and a moved key fails here. The fixture's login state decides whose rows a
 * command sees, so it must be set before the call.
 */
#include "archive/browse.h"

#include <gtest/gtest.h>

#include "browse_fixture.h"

namespace browsetest {
namespace {

class BrowseTest : public CommandFixture {};

// Asks just whether a handler is registered for the name; the deleting commands in the list are
// not run.
TEST_F(BrowseTest, TheTenCommandsAreHandled) {
  for (const char* name :
       {"list_archived_feeds", "count_archived_feeds", "get_archived_feed", "get_archive_overview",
        "list_interactors", "get_interaction_ranking", "list_archived_media",
        "delete_archived_feeds", "clear_archived_feeds", "delete_all_app_data"}) {
    EXPECT_TRUE(dispatcher_->handles(name)) << name;
  }
}

TEST_F(BrowseTest, PostWithNothingStoredHasEveryKey) {
  int64_t id = add_post({.cell = "c1", .published_at = 1700000000});
  // Values with nothing stored come out as null and lists as [], so the keys stay the same however
  // little a post holds. The list command must give the identical object, wrapped in an array.
  const std::string expected =
      R"({"id":)" + std::to_string(id) +
      R"(,"cellId":"c1","publishedAt":1700000000,"content":null,"authorUin":null,"authorName":null,)"
      R"("pictureUrls":[],"videoUrl":null,"videoUrls":[],"videoCoverUrl":null,"likeCount":0,)"
      R"("commentCount":0,"likes":[],"comments":[]})";
  EXPECT_EQ(text("get_archived_feed", R"({"id":)" + std::to_string(id) + "}"), expected);
  EXPECT_EQ(text("list_archived_feeds", R"({"limit":10,"offset":0,"category":"self"})"),
            "[" + expected + "]");
}

// Likes and comments come from the events that share the post's owner and cell. Type 217 events
// become likes in order of event time, so the nameless one at 20 precedes L2 at 30. The type 4
// event shows up in neither list, and the like stored for owner 99999 is left out.
TEST_F(BrowseTest, PostWithMediaLikesAndMergedComments) {
  int64_t id = add_post({.cell = "c1",
                         .published_at = 5,
                         .content = "hello \"world\"\n",
                         .author_uin = kOwner,
                         .author_name = "我",
                         .pictures_json = R"({"picdata":{"pic":[{"photourl":[{"url":"//p/1"}]}]}})",
                         .video_json =
                             R"({"videourl":"https://v/1","videourls":{"a":{"url":"https://v/2"}},)"
                             R"("coverurl":[{"url":"https://c/1"}]})"});
  // Both events below carry this block, so their comments share the id m1 and merge into one.
  // commentCount is 2 all the same: it does not follow the length of the merged list.
  const char* block =
      R"({"main_comment":{"commentid":"m1","user":{"uin":"20","nickname":"Z"},"content":"nice","date":10}})";
  add_event({.cell = "c1",
             .type = 311,
             .time = 10,
             .actor_uin = "20",
             .actor_name = "Z",
             .summary = "nice",
             .comments_json = block});
  add_event({.cell = "c1",
             .type = 2,
             .time = 12,
             .actor_uin = "20",
             .actor_name = "Z",
             .summary = "nice",
             .comments_json = block});
  add_event({.cell = "c1", .type = 217, .time = 30, .actor_uin = "31", .actor_name = "L2"});
  add_event({.cell = "c1", .type = 217, .time = 20});
  add_event({.cell = "c1", .type = 4, .time = 21, .actor_uin = "77"});
  add_event({.cell = "c1", .type = 217, .time = 1, .actor_uin = "40", .owner = "99999"});

  // The picture address //p/1 gains the https: scheme, and videoUrls puts videourl ahead of the
  // entries from videourls.
  const std::string expected =
      R"({"id":)" + std::to_string(id) +
      R"(,"cellId":"c1","publishedAt":5,"content":"hello \"world\"\n","authorUin":"10001","authorName":"我",)"
      R"("pictureUrls":["https://p/1"],"videoUrl":"https://v/1","videoUrls":["https://v/1","https://v/2"],)"
      R"("videoCoverUrl":"https://c/1","likeCount":2,"commentCount":2,)"
      R"("likes":[{"uin":null,"nickname":null},{"uin":"31","nickname":"L2"}],)"
      R"("comments":[{"uin":"20","nickname":"Z","content":"nice","createdAt":10,"replies":[]}]})";
  EXPECT_EQ(text("get_archived_feed", R"({"id":)" + std::to_string(id) + "}"), expected);
}

TEST_F(BrowseTest, PagingLimitsAndOrder) {
  // Equal times are ordered by id, so pages never overlap or skip.
  std::vector<int64_t> ids;
  // Integer division makes groups of equal time: posts 0 to 49 get 100, 50 to 99 get 99, and the
  // last five, 200 to 204, get 96. Inside a group the id alone decides the order.
  for (int i = 0; i < 205; ++i)
    ids.push_back(add_post({.cell = "p" + std::to_string(i), .published_at = 100 - i / 50}));
  // One row has another category and the next another owner. With time 1 they would come first in
  // the oldest-first order if the filter let them through.
  add_post({.cell = "g", .published_at = 1, .category = "guestbook"});
  add_post({.cell = "x", .published_at = 1, .owner = "99999"});

  // The limit is clamped to 1..200: 0 gives one post, 201 and 1000 give 200. From offset 200 five
  // of the 205 posts remain, and an offset at or past the end gives an empty page, not an error.
  struct Case {
    uint32_t limit, offset;
    size_t size;
  } cases[] = {{0, 0, 1},      {50, 0, 50},  {201, 0, 200}, {1000, 0, 200},
               {1000, 200, 5}, {10, 205, 0}, {10, 9999, 0}};
  for (const auto& c : cases) {
    auto page = archive::read_archived_feeds(*host_, kOwner, "self", c.limit, c.offset);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->size(), c.size) << c.limit << "/" << c.offset;
  }
  std::vector<int64_t> seen;
  // 7 does not divide 205, so page borders fall inside groups of equal time and the last page, at
  // offset 203, holds two posts.
  for (uint32_t offset = 0; offset < 205; offset += 7) {
    auto page = archive::read_archived_feeds(*host_, kOwner, "self", 7, offset);
    ASSERT_TRUE(page.has_value());
    for (const auto& item : *page) seen.push_back(item.id);
  }
  std::vector<int64_t> expected;
  // Group 4 has the smallest time, 96, so counting down gives oldest first, and the inner loop
  // keeps insertion order within a group.
  for (int group = 4; group >= 0; --group) {
    for (int i = 0; i < 205; ++i) {
      if (i / 50 == group) expected.push_back(ids[i]);
    }
  }
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(text("count_archived_feeds", R"({"category":"self"})"), "205");
  EXPECT_EQ(text("count_archived_feeds", R"({"category":"guestbook"})"), "1");
  EXPECT_EQ(text("count_archived_feeds", R"({"category":"other"})"), "0");
}

TEST_F(BrowseTest, RefusalsAndTheirOrder) {
  // This row exists but belongs to someone else. It must get the same answer as an unknown id, so
  // the reply does not reveal that the post is there.
  int64_t foreign = add_post({.cell = "x", .owner = "99999"});
  struct Case {
    const char* name;
    bool signed_in;
    std::string command, args, expected;
  } cases[] = {
      {"capital category", true, "list_archived_feeds",
       R"({"limit":1,"offset":0,"category":"Self"})", "ERR 无效的归档分类"},
      {"empty category", true, "count_archived_feeds", R"({"category":""})", "ERR 无效的归档分类"},
      {"leading space", true, "count_archived_feeds", R"({"category":" self"})",
       "ERR 无效的归档分类"},
      {"all", true, "list_archived_feeds", R"({"limit":1,"offset":0,"category":"all"})",
       "ERR 无效的归档分类"},
      {"category checked before the session", false, "count_archived_feeds", R"({"category":"x"})",
       "ERR 无效的归档分类"},
      {"list signed out", false, "list_archived_feeds",
       R"({"limit":1,"offset":0,"category":"self"})", "ERR 尚未登录 QQ 空间"},
      {"count signed out", false, "count_archived_feeds", R"({"category":"self"})",
       "ERR 尚未登录 QQ 空间"},
      {"get signed out", false, "get_archived_feed", R"({"id":1})", "ERR 尚未登录 QQ 空间"},
      {"another owner's post", true, "get_archived_feed",
       R"({"id":)" + std::to_string(foreign) + "}", "ERR 原始动态不存在或已删除"},
      {"no such post", true, "get_archived_feed", R"({"id":424242})", "ERR 原始动态不存在或已删除"},
  };
  for (const auto& c : cases) {
    // The login state carries over from one case to the next, so it is set again for each of them.
    if (c.signed_in) {
      sign_in(kOwner);
    } else {
      sign_out();
    }
    EXPECT_EQ(text(c.command, c.args), c.expected) << c.name;
  }
}

TEST_F(BrowseTest, UnreadablePostRowFailsThePageButUnreadableEventsAreSkipped) {
  add_post({.cell = "ok", .published_at = 1});
  add_event({.cell = "ok", .type = 217, .time = 1, .actor_uin = "5"});
  add_event({.cell = "ok", .type = 2, .time = 2, .actor_uin = "6", .summary = "hey"});
  // Raw SQL is needed because add_event() binds the actor as text or leaves it unset. bad1 is a
  // like whose actor_uin is a blob; bad2 is a comment whose summary is turned into a blob below.
  exec(
      "INSERT INTO "
      "archive_feeds(owner_uin,feed_key,cell_id,event_type,event_time,actor_uin,raw_json,archived_"
      "at) "
      "VALUES('10001','bad1','ok',217,3,x'01',  '{}',1),('10001','bad2','ok',2,4,'7','{}',1)");
  exec("UPDATE archive_feeds SET event_summary=x'02' WHERE feed_key='bad2'");
  auto page = archive::read_archived_feeds(*host_, kOwner, "self", 10, 0);
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().likes.size(), 1u);
  // bad1 is counted although it cannot become a list entry, hence two likes counted and one
  // listed.
  EXPECT_EQ(page->front().like_count, 2);
  ASSERT_EQ(page->front().comments.size(), 1u);
  EXPECT_EQ(page->front().comments[0].content, "hey");

  // SQLite keeps text that does not look like a number as text, so the time cannot be read as an
  // integer. A broken post row fails the whole page, while a broken event costs its own entry.
  exec("UPDATE archive_dynamics SET published_at='soon' WHERE cell_id='ok'");
  auto broken = archive::read_archived_feeds(*host_, kOwner, "self", 10, 0);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("读取归档记录失败：")) << broken.error();
}

}  // namespace
}  // namespace browsetest
