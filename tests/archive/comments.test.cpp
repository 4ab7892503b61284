/*
 * Pins how a comment thread is rebuilt from a stored event, and how the same comment found in
 * several events becomes one. comment_from_values() turns one event's block and columns into a
 * comment, which is compared as JSON text. merge_comment() folds comments one at a time into a
 * list, which is compared in the short form made by describe(). The two halves share no state:
 * both run over literal tables, and in the merge table the order of the inputs matters, because
 * the first of two equal comments is the one kept.
 */
#include "archive/comments.h"

#include <gtest/gtest.h>

#include "archive/records.h"

namespace {

using archive::ArchiveComment;
using archive::ArchiveReply;
using archive::comment_from_values;
using archive::merge_comment;
using archive::to_json_text;
using Text = std::optional<std::string>;

// One event's columns and the comment they must give. The columns also fill gaps in the block,
// field by field: a main comment with uin 111 but no nickname takes the actor's name B and keeps
// 111.
struct RebuildCase {
  const char* name;
  Text comments_json, actor_uin, actor_name, summary;
  int64_t event_time;
  // Compared as a whole, so key order counts. A reply carries replyToUin and replyToNickname even
  // when they are null, and the comment's id is not written.
  const char* expected;  // the comment as the interface receives it
};

// A comment by 111 at 100 with two replies (333 at 150, 222 at 180) and a reply count of 2.
constexpr const char* kThread =
    R"({"main_comment":{"commentid":"c1","user":{"uin":111,"nickname":"A"},"content":"hi","date":100,)"
    R"("replynum":2,"replys":[{"content":"r1","date":150,"user":{"uin":"333","nickname":"C"}},)"
    R"({"content":"r2","date":180,"user":{"uin":"222","nickname":"B"}}]}})";

// An event may itself be a new reply in the thread. In these cases it is added when the main
// comment has a replynum above 0, the event is later than the comment, and its text differs from
// the comment's and from the actor's existing replies. In kThread, "again" by 222 at 200 passes
// all of these. It is addressed to 333, because the later reply, at 180, is 222's own. With no
// reply by someone else, the target is the comment's author.
TEST(CommentRebuild, FromOneEvent) {
  // A date of 1.5 is not a whole number, so the comment takes the event time 70, and an event at
  // 70 is then not later than its comment. Repeats are dropped just while joining the post's list:
  // the two equal "a" replies inside main_comment both stay, the third "a" under c1 is skipped,
  // "b" is added, and c2 is passed over because its id differs.
  const RebuildCase cases[] = {
      {"no block: the event itself", std::nullopt, "222", "B", "nice", 50,
       R"({"uin":"222","nickname":"B","content":"nice","createdAt":50,"replies":[]})"},
      {"no block and no text", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50,
       R"({"uin":null,"nickname":null,"content":"评论了这条动态","createdAt":50,"replies":[]})"},
      {"block not JSON", "{oops", "222", "B", "nice", 50,
       R"({"uin":"222","nickname":"B","content":"nice","createdAt":50,"replies":[]})"},
      {"object without main_comment ignores its comments array",
       R"({"comments":[{"commentid":"c1","replys":[{"content":"x","date":1}]}]})", "222", "B",
       "nice", 50, R"({"uin":"222","nickname":"B","content":"nice","createdAt":50,"replies":[]})"},
      {"main comment date a fraction takes the event time and adds no event reply",
       R"({"main_comment":{"user":{"uin":"111"},"content":"hi","date":1.5,"replynum":3}})", "222",
       "B", "other", 70,
       R"({"uin":"111","nickname":"B","content":"hi","createdAt":70,"replies":[]})"},
      {"stored replies: no text dropped, no date gives 0, replyuser only is both sides",
       R"({"main_comment":{"content":"hi","date":10,"replys":[{"date":5},{"content":""},)"
       R"({"content":"x","replyuser":{"uin":"7","nickname":"R"}}]}})",
       "222", "B", "hi", 20,
       R"({"uin":"222","nickname":"B","content":"hi","createdAt":10,"replies":[{"uin":"7","nickname":"R",)"
       R"("replyToUin":"7","replyToNickname":"R","content":"x","createdAt":0}]})"},
      {"event reply targets the latest reply by someone else", kThread, "222", "B", "again", 200,
       R"({"uin":"111","nickname":"A","content":"hi","createdAt":100,"replies":[)"
       R"({"uin":"333","nickname":"C","replyToUin":null,"replyToNickname":null,"content":"r1","createdAt":150},)"
       R"({"uin":"222","nickname":"B","replyToUin":null,"replyToNickname":null,"content":"r2","createdAt":180},)"
       R"({"uin":"222","nickname":"B","replyToUin":"333","replyToNickname":"C","content":"again","createdAt":200}]})"},
      {"event not later than the comment adds nothing", kThread, "222", "B", "again", 100,
       R"({"uin":"111","nickname":"A","content":"hi","createdAt":100,"replies":[)"
       R"({"uin":"333","nickname":"C","replyToUin":null,"replyToNickname":null,"content":"r1","createdAt":150},)"
       R"({"uin":"222","nickname":"B","replyToUin":null,"replyToNickname":null,"content":"r2","createdAt":180}]})"},
      {"event text equal to an existing reply of the actor adds nothing", kThread, "222", "B", "r2",
       900,
       R"({"uin":"111","nickname":"A","content":"hi","createdAt":100,"replies":[)"
       R"({"uin":"333","nickname":"C","replyToUin":null,"replyToNickname":null,"content":"r1","createdAt":150},)"
       R"({"uin":"222","nickname":"B","replyToUin":null,"replyToNickname":null,"content":"r2","createdAt":180}]})"},
      {"event text equal to the comment's adds nothing", kThread, "222", "B", "hi", 900,
       R"({"uin":"111","nickname":"A","content":"hi","createdAt":100,"replies":[)"
       R"({"uin":"333","nickname":"C","replyToUin":null,"replyToNickname":null,"content":"r1","createdAt":150},)"
       R"({"uin":"222","nickname":"B","replyToUin":null,"replyToNickname":null,"content":"r2","createdAt":180}]})"},
      {"without a qualifying target the event replies to the comment",
       R"({"main_comment":{"user":{"uin":"111","nickname":"A"},"content":"hi","date":100,"replynum":1}})",
       "222", "B", "yo", 300,
       R"({"uin":"111","nickname":"A","content":"hi","createdAt":100,"replies":[)"
       R"({"uin":"222","nickname":"B","replyToUin":"111","replyToNickname":"A","content":"yo","createdAt":300}]})"},
      {"replynum 0 adds nothing",
       R"({"main_comment":{"user":{"uin":"111"},"content":"hi","date":100,"replynum":0}})", "222",
       "B", "yo", 300,
       R"({"uin":"111","nickname":"B","content":"hi","createdAt":100,"replies":[]})"},
      {"replies filed under the comment in the post's list join without repeats",
       R"({"main_comment":{"commentid":"c1","content":"hi","date":1,"replys":[)"
       R"({"content":"a","date":2,"user":{"uin":"5"}},{"content":"a","date":2,"user":{"uin":"5"}}]},)"
       R"("comments":[{"commentid":"c2","replys":[{"content":"z","date":3}]},)"
       R"({"commentid":"c1","replys":[{"content":"a","date":2,"user":{"uin":"5"}},{"content":"b","date":4}]}]})",
       std::nullopt, std::nullopt, std::nullopt, 9,
       R"({"uin":null,"nickname":null,"content":"hi","createdAt":1,"replies":[)"
       R"({"uin":"5","nickname":null,"replyToUin":null,"replyToNickname":null,"content":"a","createdAt":2},)"
       R"({"uin":"5","nickname":null,"replyToUin":null,"replyToNickname":null,"content":"a","createdAt":2},)"
       R"({"uin":null,"nickname":null,"replyToUin":null,"replyToNickname":null,"content":"b","createdAt":4}]})"},
  };
  for (const auto& c : cases) {
    ArchiveComment comment =
        comment_from_values(c.comments_json, c.actor_uin, c.actor_name, c.summary, c.event_time);
    // A mismatch does not stop the loop, so the name is needed to tell which row failed.
    EXPECT_EQ(to_json_text(comment), c.expected) << c.name;
  }
}

// Leaves the nickname and the reply target unset. The merge cases tell replies apart by person,
// text and time, which these arguments cover.
ArchiveReply reply(Text uin, std::string content, int64_t at) {
  ArchiveReply r;
  r.uin = std::move(uin);
  r.content = std::move(content);
  r.created_at = at;
  return r;
}

// A nullopt id is a comment that came without one, so it can be matched on person, text and time
// alone.
ArchiveComment comment(Text id, Text uin, std::string content, int64_t at,
                       std::vector<ArchiveReply> replies = {}) {
  ArchiveComment c;
  c.id = std::move(id);
  c.uin = std::move(uin);
  c.content = std::move(content);
  c.created_at = at;
  c.replies = std::move(replies);
  return c;
}

struct MergeCase {
  const char* name;
  // Given in the order the events would arrive, since the first occurrence fixes both the values
  // and the position.
  std::vector<ArchiveComment> input;
  std::vector<std::string> expected;  // per comment: content@time followed by its replies
};

// Ids and uins are left out, so comments wrongly merged across persons show up as a missing
// string, not as a different one. A comment without replies ends at the colon, as in x@5:.
std::string describe(const ArchiveComment& c) {
  std::string out = c.content + "@" + std::to_string(c.created_at) + ":";
  for (const auto& r : c.replies) out += " " + r.content + "@" + std::to_string(r.created_at);
  return out;
}

// Two comments are one when their ids are equal or when person, text and time all agree, and the
// second rule holds even if both have ids and these differ. Two absent persons count as equal, so
// the texts x and y are what keeps that pair apart.
TEST(CommentMerge, SameCommentsBecomeOne) {
  // In the case with equal ids, the second comment's text "changed" and time 99 are dropped. Its
  // reply a@20 is already there and c@25 is new, so sorting by time gives a@20 c@25 b@30.
  const MergeCase cases[] = {
      {"nothing", {}, {}},
      {"same id: union of replies in time order, first event's values kept",
       {comment("c1", "1", "first", 10, {reply("2", "b", 30), reply("3", "a", 20)}),
        comment("c1", "9", "changed", 99, {reply("3", "a", 20), reply("4", "c", 25)})},
       {"first@10: a@20 c@25 b@30"}},
      {"no ids, same person, text and time",
       {comment(std::nullopt, "1", "x", 5), comment(std::nullopt, "1", "x", 5)},
       {"x@5:"}},
      {"different persons stay apart",
       {comment(std::nullopt, "1", "x", 5), comment(std::nullopt, "2", "x", 5)},
       {"x@5:", "x@5:"}},
      {"both persons absent, different texts stay apart",
       {comment(std::nullopt, std::nullopt, "x", 5), comment(std::nullopt, std::nullopt, "y", 5)},
       {"x@5:", "y@5:"}},
      {"id and no id merge on person, text and time",
       {comment("c1", "1", "x", 5), comment(std::nullopt, "1", "x", 5, {reply("2", "r", 6)})},
       {"x@5: r@6"}},
      {"different ids still merge on person, text and time",
       {comment("c1", "1", "x", 5), comment("c2", "1", "x", 5, {reply("2", "r", 6)})},
       {"x@5: r@6"}},
      {"replies built out of order are sorted, equal times keep their order",
       {comment(std::nullopt, "1", "x", 5,
                {reply("2", "late", 9), reply("3", "p", 7), reply("4", "q", 7)})},
       {"x@5: p@7 q@7 late@9"}},
      {"order of first appearance, not of comment time",
       {comment("c2", "1", "later", 50), comment("c1", "1", "earlier", 10),
        comment("c2", "1", "later", 50)},
       {"later@50:", "earlier@10:"}},
  };
  for (const auto& c : cases) {
    std::vector<ArchiveComment> merged;
    // Replies are sorted even when a comment merges with nothing, and equal times keep their
    // order: late@9 p@7 q@7 becomes p@7 q@7 late@9. Comments themselves are not sorted, so one
    // from time 50 that came first stays ahead of one from time 10.
    for (const auto& one : c.input) merge_comment(merged, one);
    std::vector<std::string> got;
    for (const auto& m : merged) got.push_back(describe(m));
    // Comparing whole vectors checks the number of comments as well as their order.
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
