/*
 * Checks the HTML export of archived posts at three levels: the export_archived_html command, the
 * database reader archive_items_for_export, and the rendering functions fed with items built in
 * memory. Tests on the ExportTest fixture store posts and events first, then run the command or
 * the reader and compare the result with exact text, or with what browsing returns. Tests under
 * ExportHtml need no database and call the renderer directly. The style sheet and script are only
 * checked for being present, so they can change freely, while a change to the markup between the
 * main tags breaks the byte-for-byte expectation.
 */
#include <gtest/gtest.h>

#include "archive/browse.h"
#include "archive/export_html.h"
#include "browse_fixture.h"

namespace browsetest {
namespace {

using archive::ArchiveComment;
using archive::ArchiveItem;
using archive::ArchiveReply;
using archive::LikeUser;

class ExportTest : public CommandFixture {
 protected:
  void SetUp() override {
    // The base set-up runs before the registration, which goes through the dispatcher_ member the
    // fixture inherits from it.
    CommandFixture::SetUp();
    archive::register_export_commands(*dispatcher_);
  }

  // The document the command answered (a JSON string), or "ERR " and the message.
  std::string exported(const std::string& args) {
    app::Answer a = call("export_archived_html", args);
    // Refusals and documents share one return type, so a test can compare either with plain string
    // equality.
    if (!a.ok) return "ERR " + a.text;
    auto parsed = common::parse_json(a.text);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The next line
    // repeats the test so that a bad answer yields an empty string instead of an access to a
    // missing value.
    EXPECT_TRUE(parsed.has_value() && parsed->is_string()) << a.text.substr(0, 200);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
  }
};

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty piece would match at every position, giving the text's length plus one.
size_t count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The document's own markup around its style sheet and script, whose rules are the code's to keep.
constexpr std::string_view kHead =
    R"(<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">)"
    R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"
    R"(<title>QQOstrevane - 本人动态</title><style>)";
constexpr std::string_view kBodyStart = "</style></head><body>";
// It begins with the closing main tag, so the position where it is found is also where the content
// of main ends.
constexpr std::string_view kBodyEnd = "</main><script>";
constexpr std::string_view kTail = "</script></body></html>";

// The document from <main> to </main>, after checking what surrounds it.
std::string main_of(const std::string& document) {
  EXPECT_TRUE(document.starts_with(kHead)) << document.substr(0, 300);
  EXPECT_TRUE(document.ends_with(kTail)) << document.substr(document.size() - 100);
  const size_t begin = document.find(kBodyStart);
  const size_t end = document.rfind(kBodyEnd);
  // Without both borders in the right order there is nothing to cut, so the whole document goes
  // back and shows up in the caller's failed comparison.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return document;
  // When the style sheet is empty, kBodyStart follows kHead directly and begin equals
  // kHead.size(); even one character of style makes it larger. The next check applies the same
  // arithmetic from the end of the document.
  EXPECT_GT(begin, kHead.size()) << "an empty style sheet";
  EXPECT_GT(document.size() - end, kBodyEnd.size() + kTail.size()) << "an empty script";
  // The slice starts just past kBodyStart and keeps the closing main tag but not the script tag
  // after it, hence the 7 characters of "</main>" are added to end before the start is subtracted.
  return document.substr(begin + kBodyStart.size(),
                         end + std::string_view("</main>").size() - begin - kBodyStart.size());
}

// Two posts: one without author, text, likes or comments whose only address is a script link;
// one with a mention, an emoticon code and markup in its text, a picture and a script link among
// its pictures, a video, eleven likes and two comments, one of them with replies.
TEST_F(ExportTest, SmallArchiveByteForByte) {
  add_post({.cell = "a",
            .published_at = 1700000000,
            .content = "：  你好 @{uin:20001,nick:阿青}\n[em]e100[/em] <b>&\"'",
            .author_uin = "10001",
            .author_name = "我",
            .pictures_json =
                R"x({"picdata":{"pic":[{"photourl":[{"url":"https://a1.qpic.cn/p1?a=1&b=2"}]},)x"
                R"x({"photourl":[{"url":"javascript:alert(1)"}]}]}})x",
            .video_json = R"({"videourl":"https://v.qq.com/1.mp4"})"});
  // It is stored after the newer post but must come out before it, which shows that the
  // publication time decides the order. Its script address must leave no video link in the card.
  add_post({.cell = "b",
            .published_at = 1600000000,
            .video_json = R"x({"videourl":"javascript:alert(2)"})x"});
  // The oldest post of all, in another category: if the filter failed it would be the first card
  // and the intro would count 3 posts.
  add_post({.cell = "c", .published_at = 1500000000, .category = "other"});
  // Each pair is a number and a nickname, and a null becomes an absent value. The second like
  // falls back to its number 30001, the third has neither and gets the placeholder name, and the
  // eleventh is dropped from the list but still counted in the total of 11.
  const char* likes[][2] = {{"30000", "<b>甲</b>"}, {"30001", nullptr}, {nullptr, nullptr},
                            {"30003", "丁"},        {"30004", "戊"},    {"30005", "己"},
                            {"30006", "庚"},        {"30007", "辛"},    {"30008", "壬"},
                            {"30009", "癸"},        {"30010", "第十一"}};
  // Rising times from 10 to 20 fix the order of the likes, so the expected list of names is
  // determined.
  int64_t t = 10;
  for (auto [uin, nick] : likes) {
    add_event({.cell = "a",
               .type = 217,
               .time = t++,
               .actor_uin = uin ? Text(uin) : std::nullopt,
               .actor_name = nick ? Text(nick) : std::nullopt});
  }
  // The block's content, which has a mention, is displayed in place of the plain summary. The
  // first reply names its target; the second has no replyuser, so it answers the comment's own
  // author, and no nickname, so its number 30001 serves as its name.
  add_event({.cell = "a",
             .type = 311,
             .time = 100,
             .actor_uin = "20001",
             .actor_name = "阿青",
             .summary = "好看",
             .comments_json =
                 R"({"main_comment":{"commentid":"c1","user":{"uin":"20001","nickname":"阿青"},)"
                 R"("content":"好看 @{uin:30001,nick:老周}","date":100,"replys":[)"
                 R"({"content":"谢谢","date":150,"user":{"uin":"10001","nickname":"我"},)"
                 R"("replyuser":{"uin":"30001","nickname":"老周"}},)"
                 R"({"content":"<i>嗯</i>","date":180,"user":{"uin":"30001"}}]}})"});
  // No actor and an empty summary: the comment is still displayed and counted, with placeholders
  // for both name and text. Together with the event above it makes the 2 in the stats line.
  add_event({.cell = "a", .type = 2, .time = 120, .summary = ""});

  const std::string expected =
      R"(<main><h1>QQOstrevane · 本人动态</h1>)"
      R"(<p class="intro">账号 10001 · 共 2 条 · 导出时间 <span id="export-time"></span></p>)"
      // The older post first, without author: the placeholder name, avatar 0 and a bare time.
      R"(<article class="card"><header><img class="avatar" src="https://qlogo4.store.qq.com/qzone/0/0/50">)"
      R"(<div><strong>QQ 用户</strong><small><time data-time="1600000000"></time></small></div></header>)"
      R"(<div class="content"><span class="muted">该动态没有文字内容</span></div>)"
      R"(<div class="stats">　💬 0 条评论</div></article>)"
      R"(<article class="card"><header><img class="avatar" src="https://qlogo4.store.qq.com/qzone/10001/10001/50">)"
      R"(<div><strong>我</strong><small>QQ 10001 · <time data-time="1700000000"></time></small></div></header>)"
      R"(<div class="content">你好 <span class="mention" title="QQ 20001">@阿青</span>)"
      "\n"
      R"([em]e100[/em] &lt;b&gt;&amp;&quot;&#39;</div>)"
      R"(<div class="pictures"><a href="https://a1.qpic.cn/p1?a=1&amp;b=2" target="_blank">)"
      R"(<img loading="lazy" referrerpolicy="no-referrer" src="https://a1.qpic.cn/p1?a=1&amp;b=2"></a></div>)"
      R"(<p><a class="video" href="https://v.qq.com/1.mp4" target="_blank">▶ 查看视频</a></p>)"
      R"(<div class="stats">♥ &lt;b&gt;甲&lt;/b&gt;、30001、QQ用户、丁、戊、己、庚、辛、壬、癸 等 11 人赞了)"
      R"(　💬 2 条评论</div>)"
      R"(<section class="comments"><div class="comment"><div class="comment-meta"><b>阿青</b> 评论于 )"
      R"(<time data-time="100"></time></div>好看 <span class="mention" title="QQ 30001">@老周</span>)"
      R"(<div class="replies"><div><div class="comment-meta"><b>我</b> 回复 老周 · <time data-time="150">)"
      R"(</time></div>谢谢</div><div><div class="comment-meta"><b>30001</b> 回复 阿青 · )"
      R"(<time data-time="180"></time></div>&lt;i&gt;嗯&lt;/i&gt;</div></div></div>)"
      R"(<div class="comment"><div class="comment-meta"><b>QQ 用户</b> 评论于 <time data-time="120">)"
      R"(</time></div><span class="muted">该动态没有文字内容</span></div></section></article>)"
      R"(</main>)";
  const std::string document = exported(R"({"category":"self"})");
  EXPECT_EQ(main_of(document), expected);
  // A null ids means the same as leaving ids out, the whole category, unlike an empty list, which
  // is refused.
  EXPECT_EQ(exported(R"({"category":"self","ids":null})"), document);
}

// The command writes its answer as a JSON string directly: it must be exactly the document,
// escaped as any JSON text of the archive is.
TEST_F(ExportTest, TheAnswerIsTheDocumentAsOneJsonString) {
  add_post({.cell = "a",
            .published_at = 1,
            .content = "tab\t quote\" back\\slash \x01\x1f line\r\n 你好",
            .author_name = "\b\f"});
  // Calling the export function directly gives the raw document, which is then escaped here to
  // predict the command's answer.
  auto document = archive::export_archived_html(*host_, login_, "self", std::nullopt);
  ASSERT_TRUE(document.has_value()) << document.error();
  std::string expected;
  archive::append_json_string(expected, *document);
  app::Answer answer = call("export_archived_html", R"({"category":"self"})");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, expected);
  EXPECT_NE(answer.text.find("\\u0001\\u001f line\\r\\n"), std::string::npos);
}

// The cases fix the order of the checks: category, then session, then an empty selection, then
// whether any post remains. A case that breaks two rules at once must report the earlier one, for
// example a signed-out call with an empty ids list reports the missing session.
TEST_F(ExportTest, RefusalsAndTheirOrder) {
  int64_t self_post = add_post({.cell = "s", .published_at = 1});
  int64_t guestbook = add_post({.cell = "g", .published_at = 2, .category = "guestbook"});
  int64_t foreign = add_post({.cell = "f", .published_at = 3, .owner = "99999"});
  struct Case {
    const char* name;
    bool signed_in;
    std::string args, expected;
  } cases[] = {
      {"a category beyond the three", true, R"({"category":"all"})", "ERR 无效的归档分类"},
      {"category checked before the session", false, R"({"category":"Self","ids":[]})",
       "ERR 无效的归档分类"},
      {"signed out", false, R"({"category":"self","ids":[]})", "ERR 尚未登录 QQ 空间"},
      {"an empty selection", true, R"({"category":"other","ids":[]})",
       "ERR 请先选择需要导出的归档"},
      {"an empty category", true, R"({"category":"other"})", "ERR 当前分类没有可以导出的归档"},
      {"ids of another category", true,
       R"({"category":"self","ids":[)" + std::to_string(guestbook) + "]}",
       "ERR 当前分类没有可以导出的归档"},
      {"ids of another owner or of no post", true,
       R"({"category":"self","ids":[)" + std::to_string(foreign) + ",424242]}",
       "ERR 当前分类没有可以导出的归档"},
  };
  for (const auto& c : cases) {
    // The session carries over from one case to the next, so each case sets it explicitly.
    if (c.signed_in) {
      sign_in(kOwner);
    } else {
      sign_out();
    }
    // Taking one character more than expected keeps this an exact comparison, since a longer
    // answer still differs, while a whole document returned by mistake does not flood the failure
    // message.
    EXPECT_EQ(exported(c.args).substr(0, c.expected.size() + 1), c.expected) << c.name;
  }
  sign_in(kOwner);
  // An id that matches no post is ignored as long as another one does; only a selection with no
  // match at all is refused.
  const std::string one =
      exported(R"({"category":"self","ids":[424242,)" + std::to_string(self_post) + "]}");
  EXPECT_NE(one.find("共 1 条"), std::string::npos);
  EXPECT_EQ(count(one, "<article class=\"card\">"), 1u);
}

TEST_F(ExportTest, SelectionKeepsPublicationOrderAndCountsMatchCards) {
  // The newer post is stored first and so gets its row before the older one; the expected order
  // can then only come from the publication times.
  int64_t p9 = add_post({.cell = "p9", .published_at = 900, .content = "nine"});
  int64_t p4 = add_post({.cell = "p4", .published_at = 400, .content = "four"});
  add_post({.cell = "p6", .published_at = 600, .content = "six"});
  add_post({.cell = "o", .published_at = 100, .category = "other", .content = "other"});
  add_post({.cell = "x", .published_at = 50, .content = "foreign", .owner = "99999"});
  add_event({.cell = "p4", .type = 217, .time = 1, .actor_uin = "5"});
  // The same cell, time and actor as the like above but under another owner. Events must be
  // matched by owner as well as by cell, or "four" would count 2 likes.
  add_event({.cell = "p4", .type = 217, .time = 1, .actor_uin = "5", .owner = "99999"});

  auto db = archive::open_database(*host_);
  ASSERT_TRUE(db.has_value());
  auto contents = [&](std::optional<std::set<int64_t>> ids) {
    std::vector<std::string> out;
    auto items = archive::archive_items_for_export(*db, kOwner, "self", ids);
    EXPECT_TRUE(items.has_value()) << items.error();
    // Falling back to an empty list avoids reading a value that is not there when the call failed;
    // the EXPECT above has already recorded the error.
    for (const ArchiveItem& item : items.value_or(std::vector<ArchiveItem>{}))
      out.push_back(item.content.value_or("") + ":" + std::to_string(item.likes.size()));
    return out;
  };
  EXPECT_EQ(contents(std::nullopt), (std::vector<std::string>{"four:1", "six:0", "nine:0"}));
  EXPECT_EQ(contents(std::set<int64_t>{p9, p4}), (std::vector<std::string>{"four:1", "nine:0"}));
  // At this level an empty set simply selects nothing and succeeds. The refusal of an empty
  // selection belongs to the command, not to the reader.
  EXPECT_EQ(contents(std::set<int64_t>{}), std::vector<std::string>{});

  // The ids are sent newest first and with p9 repeated: the repeat must not produce a third card
  // or raise the count, and the cards still follow publication order.
  const std::string document = exported(R"({"category":"self","ids":[)" + std::to_string(p9) + "," +
                                        std::to_string(p4) + "," + std::to_string(p9) + "]}");
  EXPECT_NE(document.find("共 2 条"), std::string::npos);
  EXPECT_EQ(count(document, "<article class=\"card\">"), 2u);
  EXPECT_LT(document.find(">four<"), document.find(">nine<"));
}

// The export reads every post's events at once, and a large one reads spans of the posts' times
// on several connections; each post must still get exactly the comments and likes, in the order,
// that browsing it shows, events at equal times included, and the posts keep their order with
// equal publication times never split between two spans.
TEST_F(ExportTest, EventsMatchBrowsingAcrossPostsAndEqualTimes) {
  // Six posts share four distinct times, 10, 20, 30 and 40, with three posts at 30. These three
  // are stored as c, e, d, so their row order differs from the order of their cell names.
  int64_t first = add_post({.cell = "b", .published_at = 10});
  add_post({.cell = "a", .published_at = 20});
  int64_t third = add_post({.cell = "c", .published_at = 30});
  add_post({.cell = "e", .published_at = 30});
  add_post({.cell = "d", .published_at = 30});
  int64_t last = add_post({.cell = "f", .published_at = 40});
  // Cell "e" is left out on purpose to cover a post without events lying between posts that have
  // some. The cells are also not in post order, so events of different posts are stored out of
  // sequence.
  for (const char* cell : {"c", "a", "b", "d", "f"}) {
    // Three comments tie at time 5 across two types, and the one at time 4 is stored after them;
    // the likes likewise have a tie at 1 and a late-stored one at 0. Sorting by time alone would
    // leave the ties undecided, so the export must break them as browsing does.
    add_event({.cell = cell, .type = 311, .time = 5, .actor_uin = "1", .summary = "late type"});
    add_event({.cell = cell, .type = 2, .time = 5, .actor_uin = "2", .summary = "tie one"});
    add_event({.cell = cell, .type = 2, .time = 5, .actor_uin = "3", .summary = "tie two"});
    add_event({.cell = cell, .type = 2, .time = 4, .actor_uin = "4", .summary = std::string(cell)});
    add_event({.cell = cell, .type = 217, .time = 1, .actor_uin = "x"});
    add_event({.cell = cell, .type = 217, .time = 1, .actor_uin = "y"});
    add_event({.cell = cell, .type = 217, .time = 0, .actor_uin = "z"});
  }
  // With time 1 this foreign comment would come before the one at time 4, so the check on the
  // front comment of post "a" below would notice it leaking in.
  add_event({.cell = "a", .type = 2, .time = 1, .actor_uin = "9", .owner = "99999"});
  auto browsed = archive::read_archived_feeds(*host_, kOwner, "self", 10, 0);
  ASSERT_TRUE(browsed.has_value()) << browsed.error();
  ASSERT_EQ(browsed->size(), 6u);
  EXPECT_EQ((*browsed)[1].comments.front().content, "a");
  // Comparing the serialised items covers every field that append_json writes, without listing
  // them here.
  auto json = [](const std::vector<ArchiveItem>& items) {
    std::string out;
    archive::append_json(out, items);
    return out;
  };
  auto db = archive::open_database(*host_);
  ASSERT_TRUE(db.has_value());
  // The counts include 0, one connection, more readers than the four distinct times, as many as
  // there are posts, and more than that. None of them may change the result.
  for (size_t readers : {0, 1, 2, 3, 4, 6, 9}) {
    SCOPED_TRACE(readers);
    auto all = archive::archive_items_for_export(*db, kOwner, "self", std::nullopt, readers);
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(json(*all), json(*browsed));
    auto chosen = archive::archive_items_for_export(*db, kOwner, "self",
                                                    std::set{first, third, last}, readers);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    // The chosen posts are the first, third and sixth in publication order, so browsing's entries
    // 0, 2 and 5 must equal them, events included.
    EXPECT_EQ(json(*chosen),
              json(std::vector<ArchiveItem>{(*browsed)[0], (*browsed)[2], (*browsed)[5]}));
  }
}

// The export parses every comment block into one reused buffer: a block that is not JSON must
// give the event's own values, never the previous block's; and a reply found only in the post's
// comment list joins its comment whether the ids are numbers or texts.
TEST_F(ExportTest, EachCommentBlockIsReadOnItsOwn) {
  add_post({.cell = "a", .published_at = 1});
  // The main comment has its id as the text "5" while the list has the number 5. The reply exists
  // only in the list, so it appears only if the two ids are treated as equal.
  add_event({.cell = "a",
             .type = 311,
             .time = 10,
             .actor_uin = "1",
             .summary = "first",
             .comments_json = R"({"main_comment":{"commentid":"5","content":"first","date":10,)"
                              R"("user":{"uin":"1"}},"comments":[{"commentid":5,"replys":[)"
                              R"({"content":"listed","date":11,"user":{"uin":"2"}}]}]})"});
  // This block breaks off in the middle, so the event's own actor 3 and summary must be used. Data
  // left over from the block before would show up here as "first" or as a second "listed" reply.
  add_event({.cell = "a",
             .type = 2,
             .time = 20,
             .actor_uin = "3",
             .summary = "second",
             .comments_json = R"({"main_comment":{"commentid":5)"});
  auto db = archive::open_database(*host_);
  ASSERT_TRUE(db.has_value());
  auto items = archive::archive_items_for_export(*db, kOwner, "self", std::nullopt);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 1u);
  // Comments and their replies are flattened into one list, with replies indented, so a reply
  // attached to the wrong comment changes the sequence.
  std::vector<std::string> seen;
  for (const ArchiveComment& c : items->front().comments) {
    seen.push_back(c.uin.value_or("-") + ":" + c.content);
    for (const ArchiveReply& r : c.replies)
      seen.push_back("  " + r.uin.value_or("-") + ":" + r.content);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:first", "  2:listed", "3:second"}));
}

TEST_F(ExportTest, ReadingFailuresNameTheirStep) {
  // Four distinct times allow as many as four spans, so with 2 and 4 readers the damaged newest
  // post can lie in a different span from the oldest.
  for (int64_t time : {1, 2, 3, 4}) add_post({.cell = std::to_string(time), .published_at = time});
  auto db = archive::open_database(*host_);
  ASSERT_TRUE(db.has_value());
  // Read on one connection, and in spans on several: a failure of any span fails the export.
  auto failure = [&](size_t readers) {
    auto items = archive::archive_items_for_export(*db, kOwner, "self", std::nullopt, readers);
    // The text for success matches none of the expected prefixes, so an export that wrongly
    // succeeds fails the checks below.
    return items ? std::string("no failure") : items.error();
  };
  // The newest span's posts cannot be read: the content of its post is not text.
  exec("UPDATE archive_dynamics SET content=x'00' WHERE cell_id='4'");
  for (size_t readers : {1, 2, 4}) EXPECT_TRUE(failure(readers).starts_with("读取导出内容失败："));
  // Makes the content readable again, so that the next failure comes from the missing index alone.
  exec("UPDATE archive_dynamics SET content=NULL");
  // The event queries lean on the per-post index; without it they cannot be prepared.
  exec("DROP INDEX idx_archive_feeds_dynamic_type");
  for (size_t readers : {1, 2, 4}) {
    std::string message = failure(readers);
    EXPECT_TRUE(message.starts_with("准备导出评论失败：")) << readers << " " << message;
  }
  // The index is still missing here, yet the reported step is the reading of the posts: a
  // publication time that is not a number is noticed before the event queries are prepared.
  exec("UPDATE archive_dynamics SET published_at='soon'");
  for (size_t readers : {1, 2, 4}) {
    std::string message = failure(readers);
    EXPECT_TRUE(message.starts_with("读取导出内容失败：")) << readers << " " << message;
  }
  std::string message = exported(R"({"category":"self"})");
  EXPECT_TRUE(message.starts_with("ERR 读取导出内容失败：")) << message;
  exec("ALTER TABLE archive_dynamics RENAME TO gone");
  // A connection opened after the change (the archive's own open would create the table again).
  auto bare = common::sqlite::Database::open(*archive::database_path(*host_));
  ASSERT_TRUE(bare.has_value());
  auto items = archive::archive_items_for_export(*bare, kOwner, "self", std::nullopt);
  ASSERT_FALSE(items.has_value());
  // Compared in full, because it also fixes that SQLite's own message follows the name of the
  // step.
  EXPECT_EQ(items.error(), "准备导出查询失败：no such table: archive_dynamics");
}

TEST(ExportHtml, EscapeAndRichText) {
  // Escaping does not recognise entities already in the text: "&amp;" becomes "&amp;amp;", so the
  // reader sees exactly what was stored.
  EXPECT_EQ(archive::html_escape("a & <b> \"c\" 'd' &amp;"),
            "a &amp; &lt;b&gt; &quot;c&quot; &#39;d&#39; &amp;amp;");
  const std::string muted = R"(<span class="muted">该动态没有文字内容</span>)";
  // Leading colons, ASCII or full-width, are dropped first and then leading blanks, once each: "
  // :keeps" loses only its space, and a second colon after a blank stays. Trailing blanks are
  // kept. A mention needs a number and a nickname, both non-empty, and a closing brace; the
  // nickname runs to the first closing brace, so "Ann,who:1" is all nickname. What does not fit
  // stays as plain text.
  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, muted},
      {"", muted},
      {":", muted},
      {"：: ", muted},
      {"   ", muted},
      {"\u3000\u00a0\n", muted},
      {"：：:  你好", "你好"},
      {" :keeps", ":keeps"},
      {"：\u3000：x", "：x"},
      {"a\n b  \n", "a\n b  \n"},
      {"a & <b>\"c\" 'd'", "a &amp; &lt;b&gt;&quot;c&quot; &#39;d&#39;"},
      {"Hi @{uin:10001,nick:<Tom>}!",
       R"(Hi <span class="mention" title="QQ 10001">@&lt;Tom&gt;</span>!)"},
      {"@{uin:1,nick:Ann,who:1}", R"(<span class="mention" title="QQ 1">@Ann,who:1</span>)"},
      {"@{uin:,nick:Ann} @{uin:1,nick:} @{uin:1,nick:Ann",
       "@{uin:,nick:Ann} @{uin:1,nick:} @{uin:1,nick:Ann"},
      {"@{uin:1} @{uin:1,nick:Ann @{uin:2}",
       R"(@{uin:1} <span class="mention" title="QQ 1">@Ann @{uin:2</span>)"},
      {"@{uin:1,nick:A}@{uin:2,nick:B}",
       R"(<span class="mention" title="QQ 1">@A</span><span class="mention" title="QQ 2">@B</span>)"},
      {"@{uin:@{uin:3,nick:C}", R"(<span class="mention" title="QQ @{uin:3">@C</span>)"},
      {R"(@{uin:"1,nick:x"})", R"(<span class="mention" title="QQ &quot;1">@x&quot;</span>)"},
      {"[em]e100[/em]", "[em]e100[/em]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::qzone_text_html(c.text), c.expected) << c.text.value_or("(absent)");
  }
}

TEST(ExportHtml, LikeNames) {
  // An absent nickname falls back to the number, and without a number to the placeholder. A
  // nickname that is present but empty is kept as an empty name.
  std::vector<LikeUser> likes{
      {"1", "<a>"}, {"2", std::nullopt}, {std::nullopt, std::nullopt}, {"4", ""}};
  // Brings the list to twelve, so a limit of 10 ends at n10 and leaves out n11 and n12.
  for (int i = 5; i <= 12; ++i) likes.push_back({std::to_string(i), "n" + std::to_string(i)});
  EXPECT_EQ(archive::export_like_names(likes, 10),
            (std::vector<std::string>{"&lt;a&gt;", "2", "QQ用户", "", "n5", "n6", "n7", "n8", "n9",
                                      "n10"}));
  EXPECT_EQ(archive::export_like_names(likes, 2), (std::vector<std::string>{"&lt;a&gt;", "2"}));
  EXPECT_TRUE(archive::export_like_names({}, 10).empty());
}

// One card of an in-memory post: its stats line and the names around it.
std::string card(const ArchiveItem& item) {
  const std::string document = archive::export_document("1", "guestbook", {item});
  const size_t begin = document.find("<article");
  return document.substr(begin, document.find("</main>") - begin);
}

// Ten likes are still all named without a total; from eleven on, the first ten are followed by the
// total. With no likes read, the heart part disappears even if like_count is 3.
TEST(ExportHtml, StatsLineAroundTenLikes) {
  const struct {
    size_t likes;
    int64_t like_count;
    std::string expected;
  } cases[] = {
      {0, 3, R"(<div class="stats">　💬 7 条评论</div>)"},
      {1, 1, R"(<div class="stats">♥ u0 赞了　💬 7 条评论</div>)"},
      {10, 10,
       R"(<div class="stats">♥ u0、u1、u2、u3、u4、u5、u6、u7、u8、u9 赞了　💬 7 条评论</div>)"},
      {11, 11,
       R"(<div class="stats">♥ u0、u1、u2、u3、u4、u5、u6、u7、u8、u9 等 11 人赞了　💬 7 条评论</div>)"},
      // The count is the stored events', which may differ from the likes read.
      {12, 40,
       R"(<div class="stats">♥ u0、u1、u2、u3、u4、u5、u6、u7、u8、u9 等 40 人赞了　💬 7 条评论</div>)"},
  };
  for (const auto& c : cases) {
    ArchiveItem item;
    // The item holds no comments, so the 7 in the stats line can only come from the stored count.
    item.comment_count = 7;
    item.like_count = c.like_count;
    for (size_t i = 0; i < c.likes; ++i)
      item.likes.push_back({std::nullopt, "u" + std::to_string(i)});
    EXPECT_NE(card(item).find(c.expected), std::string::npos) << c.likes << "\n" << card(item);
  }
}

TEST(ExportHtml, NameFallbacksAndEscapedNames) {
  ArchiveItem item;
  // Characters that would end an attribute or open a tag, in a value that is used both in the
  // avatar address and in the visible text.
  item.author_uin = "\"><script>";
  item.author_name = "";
  ArchiveComment comment;
  comment.uin = "77";
  comment.content = "c";
  // The three replies cover the fallbacks: no name and no target gives the placeholder answering
  // the comment's number 77; a target without a nickname is shown by its escaped number; an empty
  // target nickname is kept, which leaves two spaces in a row.
  comment.replies = {
      ArchiveReply{.uin = std::nullopt, .nickname = std::nullopt, .content = "r1"},
      ArchiveReply{.uin = "8", .reply_to_uin = "<9>", .content = "r2"},
      ArchiveReply{.nickname = "N", .reply_to_uin = "9", .reply_to_nickname = "", .content = "r3"},
  };
  item.comments = {comment};
  const std::string html = card(item);
  // An empty author name is still the author's name; the number lands escaped in path and text.
  EXPECT_NE(html.find(R"(src="https://qlogo4.store.qq.com/qzone/&quot;&gt;&lt;script&gt;/)"
                      R"(&quot;&gt;&lt;script&gt;/50"><div><strong></strong><small>QQ )"
                      R"(&quot;&gt;&lt;script&gt; · <time)"),
            std::string::npos)
      << html;
  // The card ends before the page's own script, so a script tag found here could only come from
  // the item's values.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("<b>77</b> 评论于 "), std::string::npos) << html;
  EXPECT_NE(html.find("<b>QQ 用户</b> 回复 77 · "), std::string::npos) << html;
  EXPECT_NE(html.find("<b>8</b> 回复 &lt;9&gt; · "), std::string::npos) << html;
  EXPECT_NE(html.find("<b>N</b> 回复  · "), std::string::npos) << html;
  EXPECT_NE(archive::export_document("1", "other", {item}).find("<title>QQOstrevane - 其他动态"),
            std::string::npos);
  EXPECT_NE(archive::export_document("1", "guestbook", {item}).find("<h1>QQOstrevane · 留言</h1>"),
            std::string::npos);
}

TEST(ExportHtml, OnlyWebAddressesBecomeLinksOrSources) {
  // Only addresses starting with http or https and a full "://" style prefix, in either letter
  // case, are kept in these cases. Leading blanks, embedded control characters and addresses
  // without a scheme are not repaired but dropped.
  const struct {
    std::string url;
    bool kept;
  } cases[] = {
      {"https://a1.qpic.cn/x.jpg", true},
      {"http://a1.qpic.cn/x.jpg", true},
      {"HTTPS://A1.QPIC.CN/X.JPG", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"\tjava\nscript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"vbscript:msgbox(1)", false},
      {"//a1.qpic.cn/x.jpg", false},
      {"https", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ArchiveItem item;
    item.picture_urls = {c.url};
    item.video_url = c.url;
    const std::string html = card(item);
    const std::string escaped = archive::html_escape(c.url);
    // When the only picture is refused, the surrounding container must go as well, not just the
    // image.
    EXPECT_EQ(html.find("<div class=\"pictures\">") != std::string::npos, c.kept) << c.url;
    EXPECT_EQ(html.find("<a class=\"video\"") != std::string::npos, c.kept) << c.url;
    // A kept address appears three times as a whole attribute value: the picture's link, the
    // picture's source and the video link. A refused one must not appear as an attribute at all.
    EXPECT_EQ(count(html, "=\"" + escaped + "\""), c.kept ? 3u : 0u) << c.url << "\n" << html;
  }
}

}  // namespace
}  // namespace browsetest
