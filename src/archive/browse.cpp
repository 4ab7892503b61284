/*
 * Reads archived posts back from the SQLite store and completes them with likes and merged
 * comments. A list or count command checks the category, takes the owner from the login and hands
 * the read to the executor; the single-post command reads on the calling thread. Each read opens
 * its own database, turns rows into items through item_from_row, and closes the post statement
 * before attach_comments_and_likes queries the feed events of each item. Failures on the posts
 * themselves end the command, while an unreadable like or comment row only leaves a shorter list.
 */
#include "archive/browse.h"

#include <utility>

#include "archive/comments.h"
#include "archive/database.h"
#include "archive/media.h"
#include "common/executor.h"
#include "common/sqlite.h"
#include "qlogin/session.h"

namespace archive {

// The select list is a macro so that the literals below join it at compile time. item_from_row
// reads these columns by position, 0 to 10, so a column added or moved here must be moved there
// too. A query using it has to name the post table d, because the two subqueries refer to it. They
// count event rows: two events of one comment give a count of 2, though merging shows a single
// comment.
#define POST_COLUMNS                                                                             \
  "SELECT d.id,d.owner_uin,d.cell_id,d.published_at,d.content,d.author_uin,d.author_name,d."     \
  "pictures_json,d.video_json,\n"                                                                \
  "(SELECT COUNT(*) FROM archive_feeds f WHERE f.owner_uin=d.owner_uin AND f.cell_id=d.cell_id " \
  "AND f.event_type=217),\n"                                                                     \
  "(SELECT COUNT(*) FROM archive_feeds f WHERE f.owner_uin=d.owner_uin AND f.cell_id=d.cell_id " \
  "AND f.event_type IN (2,311))\n"

// The select list alone, without a FROM clause, so it cannot be prepared as it stands.
const char* const kPostColumnsSql = POST_COLUMNS;
// Posts with equal times keep one order across pages only with a second key. The page's ids are
// chosen first, so that the counts and columns are computed for the page alone and not for every
// post skipped by the offset.
const char* const kListPostsSql = POST_COLUMNS
    "FROM archive_dynamics d WHERE d.id IN (SELECT id FROM archive_dynamics WHERE owner_uin=?1 "
    "AND category=?2 ORDER BY published_at ASC,id ASC LIMIT ?3 OFFSET ?4) "
    "ORDER BY d.published_at ASC,d.id ASC";
// The owner is part of the condition, so an id that belongs to another owner finds no row.
const char* const kSinglePostSql =
    POST_COLUMNS "FROM archive_dynamics d WHERE d.owner_uin=?1 AND d.id=?2";
// Filters exactly as the inner query of kListPostsSql does, so the count matches the posts that
// paging can reach.
const char* const kCountPostsSql =
    "SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin=?1 AND category=?2";
// Without the hint SQLite answers the ORDER BY from the (owner, time) index and walks every event
// of the owner for each post; the per-post index leaves only a handful of rows to sort.
const char* const kCommentRowsSql =
    "SELECT comments_json,actor_uin,actor_name,event_summary,event_time FROM archive_feeds "
    "INDEXED BY idx_archive_feeds_dynamic_type\n"
    "WHERE owner_uin=?1 AND cell_id=?2 AND event_type IN (2,311) ORDER BY event_time ASC";
// The event type matches the first subquery of POST_COLUMNS, just as the comment query matches the
// second; change them in pairs. INDEXED BY is binding in SQLite: without an index of that name the
// prepare fails instead of falling back to another plan.
const char* const kLikeRowsSql =
    "SELECT actor_uin,actor_name FROM archive_feeds INDEXED BY idx_archive_feeds_dynamic_type\n"
    "WHERE owner_uin=?1 AND cell_id=?2 AND event_type=217 ORDER BY event_time ASC";

#undef POST_COLUMNS

namespace {

// Serves both the comment and the like query, which therefore must keep the owner as ?1 and the
// cell as ?2. The reset has to come first, since SQLite refuses to bind a statement that has been
// stepped and not reset. A reset keeps old bindings, but both are overwritten here.
Result<void> bind_post(common::sqlite::Statement& s, const ArchiveItem& item) {
  // A stepping error of the previous post shows again in reset(); that post already ended its
  // list, so it must not fail the next one.
  (void)s.reset();
  auto bound = s.bind(1, item.owner_uin);
  if (bound) bound = s.bind(2, item.cell_id);
  return bound;
}

// Likes of the bound statement in row order: unreadable rows skipped, a stepping error ends them.
std::vector<LikeUser> read_likes(common::sqlite::Statement& s) {
  std::vector<LikeUser> likes;
  while (true) {
    auto stepped = s.step();
    // The end of the rows and a stepping error leave the loop alike, and the likes read so far are
    // returned without any sign of the error.
    if (!stepped || !*stepped) break;
    if (auto like = like_from_row(s)) likes.push_back(std::move(*like));
  }
  return likes;
}

}  // namespace

Result<void> validate_category(std::string_view category) {
  if (category == "self" || category == "other" || category == "guestbook") return {};
  return fail("无效的归档分类");
}

// Reads by position in the order of POST_COLUMNS, and the first column that fails ends the row
// with its error. The id, owner, cell, time and both counts are required; the texts between them
// may be NULL.
Result<ArchiveItem> item_from_row(const common::sqlite::Statement& row) {
  ArchiveItem item;
  auto id = row.column_i64(0);
  if (!id) return fail(id.error());
  item.id = *id;
  auto owner = row.column_text(1);
  if (!owner) return fail(owner.error());
  item.owner_uin = std::move(*owner);
  auto cell = row.column_text(2);
  if (!cell) return fail(cell.error());
  item.cell_id = std::move(*cell);
  auto published = row.column_i64(3);
  if (!published) return fail(published.error());
  item.published_at = *published;
  // The three optional texts lie side by side in columns 4 to 6, so the array order must follow
  // the select list: i=1 reads column 5 into author_uin.
  std::optional<std::string>* texts[] = {&item.content, &item.author_uin, &item.author_name};
  for (int i = 0; i < 3; ++i) {
    auto text = row.column_opt_text(4 + i);
    if (!text) return fail(text.error());
    *texts[i] = std::move(*text);
  }
  auto pictures = row.column_opt_text(7);
  if (!pictures) return fail(pictures.error());
  auto video = row.column_opt_text(8);
  if (!video) return fail(video.error());
  // Both JSON columns were checked above, so parsing starts only once the row's texts are known to
  // be readable.
  item.picture_urls = picture_urls(*pictures);
  auto addresses = video_addresses(*video);
  item.video_urls = std::move(addresses.urls);
  // The single address repeats the first of the list; with no videos it is left untouched.
  if (!item.video_urls.empty()) item.video_url = item.video_urls.front();
  item.video_cover_url = std::move(addresses.cover_url);
  auto likes = row.column_i64(9);
  if (!likes) return fail(likes.error());
  item.like_count = *likes;
  auto comments = row.column_i64(10);
  if (!comments) return fail(comments.error());
  item.comment_count = *comments;
  return item;
}

Result<LikeUser> like_from_row(const common::sqlite::Statement& row) {
  auto uin = row.column_opt_text(0);
  if (!uin) return fail(uin.error());
  auto nickname = row.column_opt_text(1);
  if (!nickname) return fail(nickname.error());
  return LikeUser{std::move(*uin), std::move(*nickname)};
}

// Works in two passes over the items, comments first and then likes, with one statement per pass
// that is bound again for each post. Both statements are prepared even when there are no items, so
// an empty page can still fail here. A failure in the second pass leaves the comments already
// filled in; the callers in this file then drop the items altogether.
Result<void> attach_comments_and_likes(common::sqlite::Database& db,
                                       std::vector<ArchiveItem>& items,
                                       const AttachMessages& messages) {
  {
    // The block ends the comment statement before the like statement is prepared.
    auto comments = db.prepare(kCommentRowsSql);
    if (!comments) return fail(messages.prepare_comments, comments.error());
    for (ArchiveItem& item : items) {
      if (auto bound = bind_post(*comments, item); !bound)
        return fail(messages.bind_comments, bound.error());
      // Steps the statement to its end or to an error; the bind_post of the next item resets it.
      item.comments = merge_comments(*comments);
    }
  }
  auto likes = db.prepare(kLikeRowsSql);
  if (!likes) return fail(messages.prepare_likes, likes.error());
  for (ArchiveItem& item : items) {
    if (auto bound = bind_post(*likes, item); !bound)
      return fail(messages.bind_likes, bound.error());
    item.likes = read_likes(*likes);
  }
  return {};
}

Result<std::vector<ArchiveItem>> read_archived_feeds(app::Host& host, const std::string& owner,
                                                     const std::string& category, uint32_t limit,
                                                     uint32_t offset) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  // Keeps the page between 1 and 200 posts: 0 becomes 1, 50 stays 50 and 500 becomes 200.
  const int64_t effective = limit == 0 ? 1 : std::min<uint32_t>(limit, 200);

  std::vector<ArchiveItem> items;
  {
    // The page is read completely into items and its statement destroyed with this block, before
    // the per-post queries start.
    auto posts = db->prepare(kListPostsSql);
    if (!posts) return fail("读取归档失败", posts.error());
    auto bound = posts->bind(1, owner);
    if (bound) bound = posts->bind(2, category);
    if (bound) bound = posts->bind(3, effective);
    // The offset counts posts, not pages: limit 50 with offset 100 gives the 101st to the 150th
    // post. An offset past the end gives an empty list and no error.
    if (bound) bound = posts->bind(4, static_cast<int64_t>(offset));
    if (!bound) return fail("查询归档失败", bound.error());
    while (true) {
      auto stepped = posts->step();
      if (!stepped) return fail("读取归档记录失败", stepped.error());
      if (!*stepped) break;
      auto item = item_from_row(*posts);
      // One unreadable post fails the whole page, unlike an unreadable like or comment, which is
      // skipped.
      if (!item) return fail("读取归档记录失败", item.error());
      items.push_back(std::move(*item));
    }
  }
  if (auto attached = attach_comments_and_likes(*db, items); !attached)
    return fail(attached.error());
  return items;
}

Result<uint64_t> read_archived_feed_count(app::Host& host, const std::string& owner,
                                          const std::string& category) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto count = db->prepare(kCountPostsSql);
  if (!count) return fail("统计归档数量失败", count.error());
  auto done = count->bind(1, owner);
  if (done) done = count->bind(2, category);
  if (!done) return fail("统计归档数量失败", done.error());
  auto stepped = count->step();
  if (!stepped) return fail("统计归档数量失败", stepped.error());
  if (!*stepped) return fail("统计归档数量失败", "no row");
  auto value = count->column_i64(0);
  if (!value) return fail("统计归档数量失败", value.error());
  // A negative value would turn into a huge number in the unsigned cast, so it becomes 0.
  return *value < 0 ? 0 : static_cast<uint64_t>(*value);
}

Result<std::vector<ArchiveItem>> list_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                                     common::Executor& executor, uint32_t limit,
                                                     uint32_t offset, const std::string& category) {
  // Checked before the login and the executor, so an invalid category is reported as such even
  // when signed out, and no job is queued for it.
  if (auto valid = validate_category(category); !valid) return fail(valid.error());
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  // The job holds its own copies of owner and category but only a reference to the host, which
  // must outlive it.
  auto joined = executor.run_blocking([&host, owner = auth->uin, category, limit, offset] {
    return read_archived_feeds(host, owner, category, limit, offset);
  });
  // Two results are nested here: the outer one fails when the job itself did not finish, the inner
  // one carries the read's own error and is passed on unchanged.
  if (!joined) return fail("归档查询任务异常退出", joined.error());
  return std::move(*joined);
}

Result<uint64_t> count_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                      common::Executor& executor, const std::string& category) {
  if (auto valid = validate_category(category); !valid) return fail(valid.error());
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  // Same pattern as in list_archived_feeds: copies for the job, and an outer and an inner result
  // to tell apart.
  auto joined = executor.run_blocking([&host, owner = auth->uin, category] {
    return read_archived_feed_count(host, owner, category);
  });
  if (!joined) return fail("归档统计任务异常退出", joined.error());
  return std::move(*joined);
}

Result<ArchiveItem> get_archived_feed(app::Host& host, qlogin::QLoginState& login, int64_t id) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());

  // A list of one, so that attach_comments_and_likes serves the single post as it does a page.
  std::vector<ArchiveItem> items;
  {
    auto post = db->prepare(kSinglePostSql);
    if (!post) return fail("读取原始动态失败", post.error());
    auto bound = post->bind(1, auth->uin);
    if (bound) bound = post->bind(2, id);
    if (!bound) return fail("读取原始动态失败", bound.error());
    auto stepped = post->step();
    if (!stepped) return fail("读取原始动态失败", stepped.error());
    // No row means an unknown id or one of another owner; the message does not distinguish them.
    if (!*stepped) return fail("原始动态不存在或已删除");
    auto item = item_from_row(*post);
    if (!item) return fail("读取原始动态失败", item.error());
    items.push_back(std::move(*item));
  }
  if (auto attached = attach_comments_and_likes(*db, items); !attached)
    return fail(attached.error());
  // The list holds exactly one item here, as every path without a post has returned already.
  return std::move(items.front());
}

}  // namespace archive
