/*
 * Turns fetched feed items into database rows. For each item the original post is upserted first,
 * then the picture count and video flag derived from it, then the feed row. save_page puts a page
 * of these and the resume checkpoint into one transaction, so that they are committed together.
 * The upsert statements are prepared on first use and reset before each further one. They match on
 * the owner plus the post id or feed key, so saving the same page again updates its rows instead
 * of adding more.
 */
#include "archive/store.h"

#include <cstdio>

#include "archive/database.h"
#include "archive/media.h"
#include "common/clock.h"

namespace archive {
namespace {

using common::Json;
using common::sqlite::Database;
using common::sqlite::Transaction;

// JSON text of a member when it exists; with skip_null a JSON null counts as missing.
std::optional<std::string> json_text_at(const Json& value, std::string_view pointer,
                                        bool skip_null) {
  const Json* found = value_at(value, pointer);
  if (!found) return std::nullopt;
  // Written out, a JSON null would be the four-letter text null, which is not an SQL NULL: in the
  // post upsert it would get past COALESCE and replace the stored block.
  if (skip_null && found->is_null()) return std::nullopt;
  return common::write_json(*found);
}

// True for an integer that fits int64_t. Unsigned values are tested first because they can lie
// above that range: 9223372036854775808 is refused, while -1 passes through the last line.
bool has_usable_integer(const Json& value, std::string_view pointer) {
  const Json* found = value_at(value, pointer);
  if (!found) return false;
  if (found->is_number_unsigned()) return found->get<uint64_t>() <= uint64_t{INT64_MAX};
  return found->is_number_integer();
}

std::string hex16(uint64_t value) {
  // Sixteen digits and the terminating zero. The padding keeps the width fixed, so 255 gives
  // 00000000000000ff.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Either sign is enough: an integer appid of 334, or a feedskey that starts with 334_. The
// underscore keeps out keys such as 3345_1.
bool is_guestbook(const Json& original) {
  const Json* appid = value_at(original, "/cell_comm/appid");
  if (appid && appid->is_number_integer() && integer_value(*appid) == 334) return true;
  auto feedskey = text_at(original, "/cell_comm/feedskey");
  return feedskey && feedskey->starts_with("334_");
}

// The length of the item's picture array, or 0 when it is absent or not an array. This number goes
// into the feed row; the media row gets its count from the stored block instead.
int64_t picture_count(const Json& item) {
  const Json* pictures = value_at(item, "/original/cell_pic/picdata/pic");
  return pictures && pictures->is_array() ? static_cast<int64_t>(pictures->size()) : 0;
}

// Binds one value per call and recurses with the rest, stopping at the first failure. The argument
// order must therefore match the placeholder numbers in the SQL: starting from index 1, the third
// value lands in ?3.
template <class First, class... Rest>
Result<void> bind_from(common::sqlite::Statement& statement, int index, const First& first,
                       const Rest&... rest) {
  if (auto bound = statement.bind(index, first); !bound) return bound;
  if constexpr (sizeof...(rest) > 0) return bind_from(statement, index + 1, rest...);
  return {};
}

// Prepares, binds ?1 … ?n in order and runs a statement without rows; any failure is the
// message with SQLite's text.
template <class... Values>
Result<void> run_statement(Database& db, std::string_view sql, const char* message,
                           const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(message, statement.error());
  // bind_from needs at least one value, so for a statement without parameters the call is compiled
  // out.
  if constexpr (sizeof...(values) > 0) {
    if (auto bound = bind_from(*statement, 1, values...); !bound) {
      return fail(message, bound.error());
    }
  }
  if (auto ran = statement->run(); !ran) return fail(message, ran.error());
  return {};
}

// On a conflict the two media blocks survive a fetch that lacks them, through COALESCE. The other
// updated columns take the incoming value even when it is NULL, so a missing text or author clears
// the stored one.
constexpr const char* kUpsertDynamic =
    "INSERT INTO archive_dynamics (owner_uin,cell_id,published_at,content,author_uin,author_name,"
    "category,pictures_json,video_json,raw_original_json,archived_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
    "ON CONFLICT(owner_uin,cell_id) DO UPDATE SET "
    "published_at=excluded.published_at,content=excluded.content,"
    "author_uin=excluded.author_uin,author_name=excluded.author_name,"
    "category=excluded.category,"
    "pictures_json=COALESCE(excluded.pictures_json,archive_dynamics.pictures_json),"
    "video_json=COALESCE(excluded.video_json,archive_dynamics.video_json),"
    "raw_original_json=excluded.raw_original_json,archived_at=excluded.archived_at "
    // The stored blocks after the upsert, which the derived media row is computed from: an
    // incoming block that is NULL keeps the stored one, and so keeps its counts.
    "RETURNING id,pictures_json,video_json";

// Unlike the post upsert, a conflict here overwrites every column outside the key, media blocks
// included: the feed row mirrors the latest fetch of the item.
constexpr const char* kUpsertFeed =
    "INSERT INTO archive_feeds (owner_uin,feed_key,cell_id,event_type,event_time,title,content,"
    "event_summary,actor_uin,actor_name,original_author_uin,original_author_name,picture_count,"
    "pictures_json,video_json,comments_json,raw_json,archived_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
    "ON CONFLICT(owner_uin,feed_key) DO UPDATE SET "
    "cell_id=excluded.cell_id,event_type=excluded.event_type,event_time=excluded.event_time,"
    "title=excluded.title,content=excluded.content,event_summary=excluded.event_summary,"
    "actor_uin=excluded.actor_uin,actor_name=excluded.actor_name,"
    "original_author_uin=excluded.original_author_uin,"
    "original_author_name=excluded.original_author_name,picture_count=excluded.picture_count,"
    "pictures_json=excluded.pictures_json,video_json=excluded.video_json,"
    "comments_json=excluded.comments_json,raw_json=excluded.raw_json,"
    "archived_at=excluded.archived_at";

}  // namespace

// The comparison uses IS NOT because it treats NULL as a value. With <> a row whose pictures is
// NULL would compare as NULL and never be updated.
Result<DynamicMediaWriter> DynamicMediaWriter::prepare(Database& db) {
  auto statement =
      // Unchanged counts are not written again, so that the indexes holding them stay untouched.
      db.prepare(
          "UPDATE archive_dynamic_media SET pictures=?2,video=?3 WHERE dynamic_id=?1 AND "
          "(pictures IS NOT ?2 OR video IS NOT ?3)");
  if (!statement) return fail(statement.error());
  return DynamicMediaWriter(std::move(*statement));
}

// Relies on the media row being there already: this is an UPDATE, so an id without a row changes
// nothing. The flag is 1 when the block yields at least one video URL, so a block without any
// counts as no video.
Result<void> DynamicMediaWriter::write(int64_t dynamic_id,
                                       const std::optional<std::string>& pictures_json,
                                       const std::optional<std::string>& video_json) {
  (void)statement_.reset();
  auto done =
      bind_from(statement_, 1, dynamic_id, static_cast<int64_t>(picture_count(pictures_json)),
                static_cast<int64_t>(video_urls(video_json).empty() ? 0 : 1));
  if (done) done = statement_.run();
  return done;
}

// The product wraps modulo 2^64, as unsigned arithmetic does, and unsigned char keeps bytes above
// 127 from being sign-extended into the high bits. Empty text returns the starting value. The
// result becomes part of stored fallback keys, so a changed constant would stop old rows from
// matching.
uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Takes the item's own feedskey, then the one of its original post, and only then builds a key.
// Type 217 on post abc at time 1700 by actor 42 gives 217:abc:1700:42. The upsert finds known rows
// by this text, so a change of format would store known items a second time.
std::string feed_key(const Json& item) {
  if (auto key = text_at(item, "/comm/feedskey")) return *key;
  if (auto key = text_at(item, "/original/cell_comm/feedskey")) return *key;
  const std::string event_type = std::to_string(integer_at(item, "/comm/subid"));
  const std::string event_time = std::to_string(integer_at(item, "/comm/time"));
  const std::string actor = text_at(item, "/userinfo/user/uin").value_or("unknown");
  if (auto cell_id = text_at(item, "/original/cell_id/cellid")) {
    return event_type + ":" + *cell_id + ":" + event_time + ":" + actor;
  }
  // Without a post id, type, time and actor may be the same for different items, so a hash of the
  // whole JSON text tells them apart. In turn, an item whose text has changed gets a new key and a
  // new row.
  return "fallback:" + event_type + ":" + event_time + ":" + actor + ":" +
         hex16(fnv1a_64(common::write_json(item)));
}

Result<void> OriginalPostWriter::save(std::string_view owner, const Json& item) {
  // No original, or one without a cell id, is a success with nothing written: the id is half of
  // the upsert's key.
  if (!item.is_object() || !item.contains("original")) return {};
  const Json& original = item["original"];
  auto cell_id = text_at(original, "/cell_id/cellid");
  if (!cell_id) return {};

  const bool guestbook = is_guestbook(original);
  // The post's own time is preferred. The time of the feed item stands in when that one is
  // missing, not an integer or too large for int64_t.
  const int64_t published_at = has_usable_integer(original, "/cell_comm/time")
                                   ? integer_at(original, "/cell_comm/time")
                                   : integer_at(item, "/comm/time");
  std::optional<std::string> content, author_uin, author_name;
  std::string category;
  // For a guestbook entry, text and author come from the feed item itself and not from its
  // original block.
  if (guestbook) {
    content = text_at(item, "/summary/summary");
    author_uin = text_at(item, "/userinfo/user/uin");
    author_name = text_at(item, "/userinfo/user/nickname");
    category = "guestbook";
  } else {
    content = text_at(original, "/cell_summary/summary");
    author_uin = text_at(original, "/cell_userinfo/user/uin");
    author_name = text_at(original, "/cell_userinfo/user/nickname");
    // A post without an author uin is filed under other, since self needs a uin equal to the
    // owner.
    category = author_uin && *author_uin == owner ? "self" : "other";
  }
  // Prepared only when a post is really to be stored, so a page without original posts does not
  // pay for it. Later calls reuse the statement.
  if (!upsert_) {
    auto prepared = db_.prepare(kUpsertDynamic);
    if (!prepared) return fail("保存原动态失败", prepared.error());
    upsert_.emplace(std::move(*prepared));
  }
  auto& statement = upsert_;
  (void)statement->reset();
  auto bound = bind_from(*statement, 1, owner, *cell_id, published_at, content, author_uin,
                         author_name, category, json_text_at(original, "/cell_pic", true),
                         json_text_at(original, "/cell_video", true), common::write_json(original),
                         archive::now());
  if (!bound) return fail("保存原动态失败", bound.error());
  auto stored = statement->step();
  if (!stored) return fail("保存原动态失败", stored.error());
  if (!*stored) return fail("保存原动态失败", "no row returned");
  // SQLite offers column values only while the statement stands on a row, so all three are read
  // before run() is called on it.
  auto id = statement->column_i64(0);
  if (!id) return fail("保存原动态失败", id.error());
  auto pictures = statement->column_opt_text(1);
  auto video = statement->column_opt_text(2);
  if (!pictures || !video)
    return fail("保存原动态失败", pictures ? video.error() : pictures.error());
  if (auto done = statement->run(); !done) return fail("保存原动态失败", done.error());
  if (!media_) {
    auto prepared = DynamicMediaWriter::prepare(db_);
    if (!prepared) return fail("保存原动态失败", prepared.error());
    media_.emplace(std::move(*prepared));
  }
  // Takes the blocks from RETURNING and not those of the item: if this fetch had no pictures but 3
  // are stored, the count stays 3.
  if (auto written = media_->write(*id, *pictures, *video); !written)
    return fail("保存原动态失败", written.error());
  return {};
}

Result<void> save_original_dynamic(Database& db, std::string_view owner, const Json& item) {
  // The writer lives for this one call, so its statements are prepared anew each time. A loop
  // should hold one OriginalPostWriter, as save_feed_rows does.
  return OriginalPostWriter(db).save(owner, item);
}

Result<uint64_t> save_feed_rows(Database& db, std::string_view owner,
                                const std::vector<Json>& items) {
  uint64_t count = 0;
  // Prepared once for the page: with the derived tables' triggers compiled into them, preparing
  // these statements costs more than running them.
  OriginalPostWriter originals(db);
  std::optional<common::sqlite::Statement> statement;
  for (const Json& item : items) {
    // The first failure ends the page. Rows written before it remain in the caller's transaction,
    // so the caller must not commit after an error.
    if (auto saved = originals.save(owner, item); !saved) return fail(saved.error());
    if (!statement) {
      auto prepared = db.prepare(kUpsertFeed);
      if (!prepared) return fail("保存动态失败", prepared.error());
      statement.emplace(std::move(*prepared));
    }
    (void)statement->reset();
    // Eighteen values in the column order of kUpsertFeed. Only the picture block is read without
    // skip_null, so a JSON null there is stored as the text null and not as an SQL NULL.
    auto bound = bind_from(
        *statement, 1, owner, feed_key(item), text_at(item, "/original/cell_id/cellid"),
        integer_at(item, "/comm/subid"), integer_at(item, "/comm/time"),
        text_at(item, "/title/title"), text_at(item, "/original/cell_summary/summary"),
        text_at(item, "/summary/summary"), text_at(item, "/userinfo/user/uin"),
        text_at(item, "/userinfo/user/nickname"), text_at(item, "/original/cell_userinfo/user/uin"),
        text_at(item, "/original/cell_userinfo/user/nickname"), picture_count(item),
        json_text_at(item, "/original/cell_pic", false),
        json_text_at(item, "/original/cell_video", true),
        json_text_at(item, "/original/cell_comment", true), common::write_json(item),
        archive::now());
    if (!bound) return fail("保存动态失败", bound.error());
    if (auto ran = statement->run(); !ran) return fail("保存动态失败", ran.error());
    // SQLite counts an upsert that updates a row as a change too, so the sum is of rows written
    // and not of new ones: 10 known items still add 10.
    count += static_cast<uint64_t>(db.changes());
  }
  return count;
}

Result<uint64_t> save_page(app::Host& host, std::string_view owner, const std::vector<Json>& items,
                           const std::optional<std::string>& next_cursor, bool reset) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  return save_page(*db, owner, items, next_cursor, reset);
}

Result<uint64_t> save_page(Database& db, std::string_view owner, const std::vector<Json>& items,
                           const std::optional<std::string>& next_cursor, bool reset) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail("无法开始数据库事务", transaction.error());
  auto saved = save_feed_rows(db, owner, items);
  if (!saved) return fail(saved.error());

  const auto fetched = static_cast<int64_t>(items.size());
  const auto saved_rows = static_cast<int64_t>(*saved);
  const int64_t updated_at = archive::now();
  Result<void> checkpoint;
  // With 2 pages, 20 fetched and 20 saved on record, a further page of 10 makes it 3, 30 and 30.
  // With reset the same page makes it 1, 10 and 10, and without a next cursor the record is
  // deleted.
  if (!next_cursor) {
    checkpoint = run_statement(db, "DELETE FROM archive_checkpoints WHERE owner_uin=?1",
                               "清除归档续传位置失败", owner);
  } else if (reset) {
    checkpoint = run_statement(
        db,
        "INSERT INTO archive_checkpoints (owner_uin,attach_info,pages,fetched,saved,updated_at) "
        "VALUES (?1,?2,1,?3,?4,?5) ON CONFLICT(owner_uin) DO UPDATE SET "
        "attach_info=excluded.attach_info,pages=1,fetched=excluded.fetched,"
        "saved=excluded.saved,updated_at=excluded.updated_at",
        "重置归档续传位置失败", owner, *next_cursor, fetched, saved_rows, updated_at);
  } else {
    // The inserted page count of 1 applies when the owner has no checkpoint yet, so continuing
    // without one begins at the same numbers as a reset.
    checkpoint = run_statement(
        db,
        "INSERT INTO archive_checkpoints (owner_uin,attach_info,pages,fetched,saved,updated_at) "
        "VALUES (?1,?2,1,?3,?4,?5) ON CONFLICT(owner_uin) DO UPDATE SET "
        "attach_info=excluded.attach_info,pages=archive_checkpoints.pages+1,"
        "fetched=archive_checkpoints.fetched+excluded.fetched,"
        "saved=archive_checkpoints.saved+excluded.saved,updated_at=excluded.updated_at",
        "保存归档续传位置失败", owner, *next_cursor, fetched, saved_rows, updated_at);
  }
  if (!checkpoint) return fail(checkpoint.error());
  // Rows and cursor become durable in the same commit. A cursor stored ahead of its rows would
  // make a resumed run pass over this page.
  if (auto committed = transaction->commit(); !committed) {
    return fail("提交归档事务失败", committed.error());
  }
  return *saved;
}

// save_page cannot stand in for this: without a cursor it would delete the checkpoint, and with
// one it would move the resume position there.
Result<uint64_t> save_retried_page(app::Host& host, std::string_view owner,
                                   const std::vector<Json>& items) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto transaction = Transaction::begin(*db);
  if (!transaction) return fail("无法开始重试事务", transaction.error());
  auto saved = save_feed_rows(*db, owner, items);
  if (!saved) return fail(saved.error());
  if (auto committed = transaction->commit(); !committed) {
    return fail("提交重试事务失败", committed.error());
  }
  return *saved;
}

}  // namespace archive
