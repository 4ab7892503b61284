/*
 * Builds an archive of made-up posts that comes out the same on every run, and a login that can
 * read it. Each post is worked out from its index alone: the index is mixed into a 64-bit number,
 * whose bits decide author, pictures, video, likes and comments. The post becomes a list of feed
 * items, which are stored in batches through the archive's own saving code. An archive that
 * already has the wanted number of posts is reused, so only the first run for a size pays for the
 * building.
 */
#include "synthetic_archive.h"

#include <cstdio>
#include <cstdlib>

#include "archive/database.h"
#include "archive/store.h"
#include "common/sqlite.h"
#include "qlogin/session.h"

namespace bench {
namespace {

using common::Json;

// The SplitMix64 step: neighbouring indexes give unrelated bits, and the same index always gives
// the same ones. Callers can therefore take separate choices from separate bit positions of one
// result.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

Json user(const std::string& uin, const std::string& nickname) {
  return Json{{"uin", uin}, {"nickname", nickname}};
}

// There are 800 actors. Number and name both come from n % 800, so they agree as long as the same
// n is passed to both: 1700 gives 200100 and 好友100.
std::string actor_uin(uint64_t n) { return std::to_string(200000 + n % 800); }
std::string actor_name(uint64_t n) { return "好友" + std::to_string(n % 800); }

// Gives each picture three sizes and a further address under "-1". Some addresses carry https: and
// others start with //, so both forms occur in the data. The first picture is marked as the
// master, and the album repeats every 37 posts.
Json picture_block(uint64_t index, uint64_t count) {
  Json pics = Json::array();
  for (uint64_t p = 0; p < count; ++p) {
    const std::string stem =
        "//photo.store.qq.com/psc?/V" + std::to_string(index) + "/p" + std::to_string(p);
    pics.push_back(
        Json{{"photourl",
              {{"0", {{"url", "https:" + stem + "/b"}, {"width", 1080}, {"height", 1440}}},
               {"1", {{"url", "https:" + stem + "/m"}, {"width", 540}, {"height", 720}}},
               {"11", {{"url", stem + "/s"}, {"width", 200}, {"height", 200}}}}},
             {"busi_param", {{"-1", stem + "/o"}}},
             {"picname", "p" + std::to_string(p)},
             {"ismaster", p == 0 ? 1 : 0}});
  }
  return Json{{"picdata", {{"pic", pics}}}, {"albumid", "V" + std::to_string(index % 37)}};
}

Json video_block(uint64_t index) {
  const std::string base = "https://photovideo.photo.qq.com/1075_" + std::to_string(index);
  return Json{
      {"videourl", base + ".f20.mp4?dis_k=abc&dis_t=1"},
      {"videourls",
       {{"0", {{"url", base + ".f0.mp4"}}}, {"1", {{"url", base + ".f20.mp4?dis_k=abc&dis_t=1"}}}}},
      {"coverurl",
       Json::array({Json{{"url", "https://photo.store.qq.com/cover/" + std::to_string(index)}}})},
      {"videotime", 15000 + index % 60000}};
}

// The comments of a post are planned once and then written from the plan, because the same comment
// appears in several feed items and must read the same in each.
struct CommentPlan {
  std::string id, uin, nickname, content;
  int64_t time;
  bool owner_replied;
};

Json comment_object(const CommentPlan& c, const std::string& owner) {
  Json replys = Json::array();
  if (c.owner_replied) {
    // substr counts bytes. Every planned comment starts with 评论, two characters of three bytes
    // each, so the cut at 6 falls between characters and the text stays valid UTF-8.
    replys.push_back(Json{{"content", "谢谢～ " + c.content.substr(0, 6)},
                          {"date", c.time + 50},
                          {"user", user(owner, "我")},
                          {"replyuser", user(c.uin, c.nickname)}});
  }
  return Json{{"commentid", c.id},
              {"content", c.content},
              {"date", c.time},
              {"user", user(c.uin, c.nickname)},
              {"replynum", replys.size()},
              {"replys", replys}};
}

}  // namespace

// The first item is the post itself, followed by its likes and then its comments: 1 + 3 to 5 + 4
// to 6, so 8 to 12 items.
std::vector<Json> synthetic_post_items(uint64_t index, const std::string& owner) {
  const uint64_t r = mix(index);
  const std::string cell = "cell" + std::to_string(index);
  // Pairs of posts share a time, so the listing's second key matters.
  const int64_t published = 1400000000 + static_cast<int64_t>(index / 2) * 6000;
  // Of 20 kinds, 0 is a guestbook entry, 1 to 5 are posts by others and the remaining 14 are the
  // owner's own, which makes seven in ten.
  const uint64_t kind = r % 20;
  const bool guestbook = kind == 0;
  const bool other = kind >= 1 && kind <= 5;
  const std::string author = other ? actor_uin(r >> 8) : owner;
  const std::string author_name = other ? actor_name(r >> 8) : "我";
  // Six posts in ten have pictures, 1 to 9 of them. Each choice shifts to other bits of r, so
  // having pictures says little about having a video or many likes.
  const uint64_t pictures = (r >> 16) % 10 < 6 ? 1 + (r >> 20) % 9 : 0;
  const bool video = (r >> 24) % 10 == 7;
  const uint64_t likes = 3 + (r >> 28) % 3;
  const uint64_t comments = 4 + (r >> 32) % 3;
  const std::string content = "第" + std::to_string(index) + "条动态 @{uin:" + actor_uin(r >> 40) +
                              ",nick:" + actor_name(r >> 40) + "} 今天天气不错，出去走走。";

  Json original{{"cell_id", {{"cellid", cell}}},
                {"cell_comm",
                 {{"time", published},
                  {"appid", guestbook ? 334 : 311},
                  {"feedskey", (guestbook ? "334_" : "311_") + cell}}},
                {"cell_summary", {{"summary", content}}},
                {"cell_userinfo", {{"user", user(author, author_name)}}}};
  std::vector<CommentPlan> plans;
  for (uint64_t j = 0; j < comments; ++j) {
    // Comments seed with r + j and likes with r ^ (m + 77), so the two lists draw their actors
    // separately.
    const uint64_t who = mix(r + j);
    plans.push_back({"c" + std::to_string(index) + "_" + std::to_string(j), actor_uin(who),
                     actor_name(who),
                     "评论" + std::to_string(j) + "：好看！" + std::string(j % 3 * 6, 'x'),
                     published + 100 * static_cast<int64_t>(j + 1), j % 2 == 1});
  }

  std::vector<Json> items;
  // Raised by each call of the lambda, which gives every item of the post its own key: fk_cell7_0,
  // fk_cell7_1 and so on.
  uint64_t sequence = 0;
  auto item = [&](int subid, int64_t time, const std::string& uin, const std::string& name,
                  const std::string& summary, Json original_copy) {
    return Json{{"comm",
                 {{"feedskey", "fk_" + cell + "_" + std::to_string(sequence++)},
                  {"subid", subid},
                  {"time", time},
                  {"appid", 311}}},
                {"userinfo", {{"user", user(uin, name)}}},
                {"summary", {{"summary", summary}}},
                {"title", {{"title", ""}}},
                {"original", std::move(original_copy)}};
  };

  // Only the first item carries pictures, video and the guestbook summary. The likes and comments
  // embed the plain original, so the media must survive the saving of those later items.
  Json post = original;
  if (guestbook) {
    post["cell_summary"] = Json{{"summary", "留言"}};
  }
  if (pictures) post["cell_pic"] = picture_block(index, pictures);
  if (video) post["cell_video"] = video_block(index);
  // A guestbook entry belongs to the owner's space but is written by a visitor, so the acting user
  // differs from the author in the original.
  items.push_back(item(1, published, guestbook ? actor_uin(r >> 8) : author,
                       guestbook ? actor_name(r >> 8) : author_name, content, post));

  for (uint64_t m = 0; m < likes; ++m) {
    const uint64_t who = mix(r ^ (m + 77));
    items.push_back(item(217, published + 10 * static_cast<int64_t>(m + 1), actor_uin(who),
                         actor_name(who), "", original));
  }
  for (uint64_t j = 0; j < comments; ++j) {
    Json block{{"num", j + 1}, {"main_comment", comment_object(plans[j], owner)}};
    Json list = Json::array();
    // Each comment item repeats all comments up to its own: the third has num 3 and lists comments
    // 0, 1 and 2. Saving thus meets the same comment ids again and again.
    for (uint64_t k = 0; k <= j; ++k) list.push_back(comment_object(plans[k], owner));
    block["comments"] = std::move(list);
    Json with_comments = original;
    with_comments["cell_comment"] = std::move(block);
    items.push_back(item(j % 2 ? 2 : 311, plans[j].time, plans[j].uin, plans[j].nickname,
                         plans[j].content, std::move(with_comments)));
  }
  return items;
}

Result<void> ensure_synthetic_archive(app::Host& host, uint64_t posts) {
  auto db = archive::open_database(host);
  if (!db) return fail(db.error());
  {
    // The block ends the statement before the writing starts. The count takes in every category,
    // and only an exact match is reused; any other number makes the loop below write all posts
    // again from index 0.
    auto count = db->prepare("SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin=?1");
    if (!count) return fail(count.error());
    (void)count->bind(1, kBenchOwner);
    if (count->step().value_or(false) &&
        count->column_i64(0).value_or(0) == static_cast<int64_t>(posts)) {
      return {};
    }
  }
  // Skips waiting for the disk on this connection only. A power cut could damage the file, which
  // costs no more than building it again.
  if (auto r = db->exec("PRAGMA synchronous=OFF"); !r) return r;
  // One transaction per 2,000 posts bounds the items held in memory and saves a commit per post:
  // 14,251 posts take eight batches, the last with 251.
  constexpr uint64_t kBatch = 2000;
  for (uint64_t start = 0; start < posts; start += kBatch) {
    std::vector<Json> items;
    for (uint64_t i = start; i < std::min(posts, start + kBatch); ++i) {
      auto more = synthetic_post_items(i, kBenchOwner);
      std::move(more.begin(), more.end(), std::back_inserter(items));
    }
    auto tx = common::sqlite::Transaction::begin(*db);
    if (!tx) return fail(tx.error());
    if (auto saved = archive::save_feed_rows(*db, kBenchOwner, items); !saved)
      return fail(saved.error());
    if (auto done = tx->commit(); !done) return done;
  }
  // Moves the write-ahead log into the database file and empties it, so that the benchmarks do not
  // start with a long log left from the build.
  return db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The session's uin must be the owner under which the rows were stored, or the commands would look
// for another account's posts. A failed build ends the process, since no time measured without the
// archive would mean anything.
void prepare_archive_or_abort(app::Host& host, uint64_t posts, qlogin::QLoginState& login) {
  auto built = ensure_synthetic_archive(host, posts);
  if (!built) {
    std::fprintf(stderr, "cannot build the synthetic archive: %s\n", built.error().c_str());
    std::abort();
  }
  qlogin::LoginSession s;
  s.uin = kBenchOwner;
  s.g_tk = 1;
  s.cookies = {{"p_skey", "k"}};
  login.session = s;
}

}  // namespace bench
