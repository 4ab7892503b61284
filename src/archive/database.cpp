#include "archive/database.h"

#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/store.h"
#include "common/json.h"

namespace archive {
namespace {

using common::sqlite::Database;
using common::sqlite::Transaction;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS archive_feeds ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "owner_uin TEXT NOT NULL,"
    "feed_key TEXT NOT NULL,"
    "cell_id TEXT,"
    "event_type INTEGER NOT NULL DEFAULT 0,"
    "event_time INTEGER NOT NULL DEFAULT 0,"
    "title TEXT,"
    "content TEXT,"
    "event_summary TEXT,"
    "actor_uin TEXT,"
    "actor_name TEXT,"
    "original_author_uin TEXT,"
    "original_author_name TEXT,"
    "picture_count INTEGER NOT NULL DEFAULT 0,"
    "pictures_json TEXT,"
    "video_json TEXT,"
    "comments_json TEXT,"
    "raw_json TEXT NOT NULL,"
    "archived_at INTEGER NOT NULL,"
    "UNIQUE(owner_uin, feed_key));"
    "CREATE INDEX IF NOT EXISTS idx_archive_feeds_owner_time "
    "ON archive_feeds(owner_uin, event_time DESC);"
    "CREATE INDEX IF NOT EXISTS idx_archive_feeds_dynamic_type "
    "ON archive_feeds(owner_uin, cell_id, event_type);"
    "CREATE TABLE IF NOT EXISTS archive_dynamics ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "owner_uin TEXT NOT NULL,"
    "cell_id TEXT NOT NULL,"
    "published_at INTEGER NOT NULL DEFAULT 0,"
    "content TEXT,"
    "author_uin TEXT,"
    "author_name TEXT,"
    "category TEXT NOT NULL DEFAULT '',"
    "pictures_json TEXT,"
    "video_json TEXT,"
    "raw_original_json TEXT NOT NULL,"
    "archived_at INTEGER NOT NULL,"
    "UNIQUE(owner_uin, cell_id));"
    "CREATE INDEX IF NOT EXISTS idx_archive_dynamics_owner_time "
    "ON archive_dynamics(owner_uin, published_at DESC);"
    "CREATE TABLE IF NOT EXISTS archive_checkpoints ("
    "owner_uin TEXT PRIMARY KEY,"
    "attach_info TEXT NOT NULL,"
    "pages INTEGER NOT NULL DEFAULT 0,"
    "fetched INTEGER NOT NULL DEFAULT 0,"
    "saved INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS archive_rate_limits ("
    "owner_uin TEXT PRIMARY KEY,"
    "window_started_at INTEGER NOT NULL,"
    "requested_pages INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS archive_skips ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "owner_uin TEXT NOT NULL,"
    "cursor TEXT NOT NULL,"
    "resume_cursor TEXT NOT NULL,"
    "page_number INTEGER NOT NULL,"
    "cursor_offset INTEGER NOT NULL,"
    "offset_advance INTEGER NOT NULL,"
    "base_time INTEGER NOT NULL,"
    "error TEXT NOT NULL,"
    "skipped_at INTEGER NOT NULL,"
    "retry_count INTEGER NOT NULL DEFAULT 0,"
    "last_retry_at INTEGER,"
    "resolved_at INTEGER,"
    "recovered_records INTEGER NOT NULL DEFAULT 0,"
    "UNIQUE(owner_uin, cursor_offset, base_time));";

// Indexes of the browsing commands, added to files of every age. The category index serves a
// category's count and pages (and the probe for posts still without a category); the actor index
// covers the statistics over feed events, so that none of them reads the feed rows themselves.
constexpr const char* kBrowseIndexes =
    "CREATE INDEX IF NOT EXISTS idx_archive_dynamics_category "
    "ON archive_dynamics(category, owner_uin, published_at);"
    "CREATE INDEX IF NOT EXISTS idx_archive_feeds_actor "
    "ON archive_feeds(owner_uin, actor_uin, event_type, actor_name, event_time);";

// Three derived tables, caches of what browsing would otherwise compute from every stored row, so
// that the overview and the media timeline read a few index entries per post instead of parsing
// every stored picture block and counting every feed row:
// - archive_dynamic_media: per post its owner, category and time, whether a picture or video
//   block is stored, the number of pictures with a usable address and whether the video has one.
//   Triggers keep every column in step with the post, whoever writes it, except the two counts,
//   which need the address rules: a trigger sets them to NULL when their block changes, the post
//   writer fills them in the same transaction (store.cpp), and an open fills any left NULL.
// - archive_feed_type_counts: the number of feed rows per owner and event type, kept by triggers
//   on every insert, delete and change of the feed rows.
// - archive_feed_actor_counts: per owner, person, type of like or comment and name (absent and
//   empty alike) the number of feed rows and the latest event time, kept by triggers too. A
//   removed row that may have held the latest time has it read again from the actor index, a seek
//   per row, so clearing a million rows stays a linear pass.
// All are built whole, in one transaction, for a file that lacks any of their objects, and always
// equal their recomputation from the stored rows.
// The statements of the per-person counts' triggers: a feed row counts when it has a person and
// is a like or a comment. The latest time of a name's rows, when the removed row may have held it,
// is read again from the actor index: one seek for the name, one more for absent names when the
// key is the empty one.
#define ACTOR_LATEST(name_test)                                                        \
  "COALESCE((SELECT MAX(event_time) FROM archive_feeds WHERE owner_uin=old.owner_uin " \
  "AND actor_uin=old.actor_uin AND event_type=old.event_type AND " name_test           \
  "),"                                                                                 \
  "-9223372036854775808)"
#define ACTOR_COUNT_REMOVE \
  "UPDATE archive_feed_actor_counts SET events=events-1,last_at=CASE "                      \
  "WHEN old.event_time<last_at THEN last_at ELSE MAX("                                      \
  ACTOR_LATEST("actor_name=COALESCE(old.actor_name,'')") ","                               \
  ACTOR_LATEST("COALESCE(old.actor_name,'')='' AND actor_name IS NULL") ") END "           \
  "WHERE owner_uin=old.owner_uin AND actor_uin=old.actor_uin AND event_type=old.event_type " \
  "AND actor_name=COALESCE(old.actor_name,'');"                                             \
  "DELETE FROM archive_feed_actor_counts WHERE owner_uin=old.owner_uin "                    \
  "AND actor_uin=old.actor_uin AND event_type=old.event_type "                             \
  "AND actor_name=COALESCE(old.actor_name,'') AND events<=0;"
#define ACTOR_COUNT_ADD                                                              \
  "INSERT INTO archive_feed_actor_counts "                                           \
  "(owner_uin,actor_uin,event_type,actor_name,events,last_at) "                      \
  "SELECT new.owner_uin,new.actor_uin,new.event_type,COALESCE(new.actor_name,''),1," \
  "new.event_time WHERE new.actor_uin<>'' AND new.event_type IN (2,217,311) "        \
  "ON CONFLICT(owner_uin,actor_uin,event_type,actor_name) "                          \
  "DO UPDATE SET events=events+1,last_at=MAX(last_at,excluded.last_at);"

constexpr const char* kDerivedObjects =
    "DROP TRIGGER IF EXISTS archive_dynamic_media_insert;"
    "DROP TRIGGER IF EXISTS archive_dynamic_media_update;"
    "DROP TRIGGER IF EXISTS archive_dynamic_media_delete;"
    "DROP TRIGGER IF EXISTS archive_feed_type_counts_insert;"
    "DROP TRIGGER IF EXISTS archive_feed_type_counts_delete;"
    "DROP TRIGGER IF EXISTS archive_feed_type_counts_update;"
    "DROP TABLE IF EXISTS archive_dynamic_media;"
    "DROP TABLE IF EXISTS archive_feed_type_counts;"
    "DROP TRIGGER IF EXISTS archive_feed_actor_counts_insert;"
    "DROP TRIGGER IF EXISTS archive_feed_actor_counts_delete;"
    "DROP TRIGGER IF EXISTS archive_feed_actor_counts_update;"
    "DROP TABLE IF EXISTS archive_feed_actor_counts;"
    // The timeline index of earlier versions, which the derived table replaces.
    "DROP INDEX IF EXISTS idx_archive_dynamics_media;"
    "CREATE TABLE archive_dynamic_media ("
    "dynamic_id INTEGER PRIMARY KEY,"
    "owner_uin TEXT NOT NULL,"
    "category TEXT NOT NULL,"
    "published_at INTEGER NOT NULL,"
    "media_blocks INTEGER NOT NULL,"
    "pictures INTEGER,"
    "video INTEGER);"
    "CREATE INDEX idx_archive_dynamic_media_owner ON archive_dynamic_media(owner_uin, pictures);"
    "CREATE INDEX idx_archive_dynamic_media_timeline "
    "ON archive_dynamic_media(owner_uin, published_at, dynamic_id, pictures, video) "
    "WHERE category IN ('self','other') AND media_blocks=1;"
    "CREATE INDEX idx_archive_dynamic_media_pending ON archive_dynamic_media(dynamic_id) "
    "WHERE pictures IS NULL OR video IS NULL;"
    "CREATE TRIGGER archive_dynamic_media_insert AFTER INSERT ON archive_dynamics BEGIN "
    "INSERT OR REPLACE INTO archive_dynamic_media "
    "(dynamic_id,owner_uin,category,published_at,media_blocks,pictures,video) VALUES "
    "(new.id,new.owner_uin,new.category,new.published_at,"
    "new.pictures_json IS NOT NULL OR new.video_json IS NOT NULL,NULL,NULL); END;"
    // A post stored again unchanged (most sightings) leaves its media row alone.
    "CREATE TRIGGER archive_dynamic_media_update AFTER UPDATE ON archive_dynamics "
    "WHEN old.id IS NOT new.id OR old.owner_uin IS NOT new.owner_uin "
    "OR old.category IS NOT new.category OR old.published_at IS NOT new.published_at "
    "OR old.pictures_json IS NOT new.pictures_json OR old.video_json IS NOT new.video_json BEGIN "
    "UPDATE archive_dynamic_media SET dynamic_id=new.id,owner_uin=new.owner_uin,"
    "category=new.category,published_at=new.published_at,"
    "media_blocks=(new.pictures_json IS NOT NULL OR new.video_json IS NOT NULL),"
    "pictures=CASE WHEN new.pictures_json IS old.pictures_json THEN pictures END,"
    "video=CASE WHEN new.video_json IS old.video_json THEN video END "
    "WHERE dynamic_id=old.id; END;"
    "CREATE TRIGGER archive_dynamic_media_delete AFTER DELETE ON archive_dynamics BEGIN "
    "DELETE FROM archive_dynamic_media WHERE dynamic_id=old.id; END;"
    "INSERT INTO archive_dynamic_media "
    "(dynamic_id,owner_uin,category,published_at,media_blocks,pictures,video) "
    "SELECT id,owner_uin,category,published_at,"
    "pictures_json IS NOT NULL OR video_json IS NOT NULL,NULL,NULL FROM archive_dynamics;"
    "CREATE TABLE archive_feed_type_counts ("
    "owner_uin TEXT NOT NULL,"
    "event_type INTEGER NOT NULL,"
    "events INTEGER NOT NULL,"
    "PRIMARY KEY (owner_uin, event_type)) WITHOUT ROWID;"
    "CREATE TRIGGER archive_feed_type_counts_insert AFTER INSERT ON archive_feeds BEGIN "
    "INSERT INTO archive_feed_type_counts (owner_uin,event_type,events) "
    "VALUES (new.owner_uin,new.event_type,1) "
    "ON CONFLICT(owner_uin,event_type) DO UPDATE SET events=events+1; END;"
    "CREATE TRIGGER archive_feed_type_counts_delete AFTER DELETE ON archive_feeds BEGIN "
    "UPDATE archive_feed_type_counts SET events=events-1 "
    "WHERE owner_uin=old.owner_uin AND event_type=old.event_type;"
    "DELETE FROM archive_feed_type_counts "
    "WHERE owner_uin=old.owner_uin AND event_type=old.event_type AND events<=0; END;"
    "CREATE TRIGGER archive_feed_type_counts_update "
    "AFTER UPDATE OF owner_uin,event_type ON archive_feeds "
    "WHEN old.owner_uin IS NOT new.owner_uin OR old.event_type IS NOT new.event_type BEGIN "
    "UPDATE archive_feed_type_counts SET events=events-1 "
    "WHERE owner_uin=old.owner_uin AND event_type=old.event_type;"
    "DELETE FROM archive_feed_type_counts "
    "WHERE owner_uin=old.owner_uin AND event_type=old.event_type AND events<=0;"
    "INSERT INTO archive_feed_type_counts (owner_uin,event_type,events) "
    "VALUES (new.owner_uin,new.event_type,1) "
    "ON CONFLICT(owner_uin,event_type) DO UPDATE SET events=events+1; END;"
    // Grouped first in the order of the actor index, which yields a few thousand groups without
    // sorting a million feed rows.
    "INSERT INTO archive_feed_type_counts (owner_uin,event_type,events) "
    "SELECT owner_uin,event_type,SUM(n) FROM (SELECT owner_uin,actor_uin,event_type,COUNT(*) AS n "
    "FROM archive_feeds INDEXED BY idx_archive_feeds_actor "
    "GROUP BY owner_uin,actor_uin,event_type) GROUP BY owner_uin,event_type;"
    "CREATE TABLE archive_feed_actor_counts ("
    "owner_uin TEXT NOT NULL,"
    "actor_uin TEXT NOT NULL,"
    "event_type INTEGER NOT NULL,"
    "actor_name TEXT NOT NULL,"
    "events INTEGER NOT NULL,"
    "last_at INTEGER NOT NULL,"
    "PRIMARY KEY (owner_uin, actor_uin, event_type, actor_name)) WITHOUT ROWID;"
    "CREATE TRIGGER archive_feed_actor_counts_insert AFTER INSERT ON archive_feeds "
    "BEGIN " ACTOR_COUNT_ADD
    " END;"
    "CREATE TRIGGER archive_feed_actor_counts_delete AFTER DELETE ON archive_feeds "
    "BEGIN " ACTOR_COUNT_REMOVE
    " END;"
    "CREATE TRIGGER archive_feed_actor_counts_update "
    "AFTER UPDATE OF owner_uin,actor_uin,event_type,actor_name,event_time ON archive_feeds "
    "WHEN old.owner_uin IS NOT new.owner_uin OR old.actor_uin IS NOT new.actor_uin "
    "OR old.event_type IS NOT new.event_type OR old.actor_name IS NOT new.actor_name "
    "OR old.event_time IS NOT new.event_time BEGIN " ACTOR_COUNT_REMOVE ACTOR_COUNT_ADD
    " END;"
    "INSERT INTO archive_feed_actor_counts "
    "(owner_uin,actor_uin,event_type,actor_name,events,last_at) "
    "SELECT owner_uin,actor_uin,event_type,COALESCE(name,''),SUM(n),MAX(last_at) FROM "
    "(SELECT owner_uin,actor_uin,event_type,actor_name AS name,COUNT(*) AS n,"
    "MAX(event_time) AS last_at FROM archive_feeds INDEXED BY idx_archive_feeds_actor "
    "WHERE actor_uin<>'' AND event_type IN (2,217,311) "
    "GROUP BY owner_uin,actor_uin,event_type,actor_name) "
    "GROUP BY owner_uin,actor_uin,event_type,COALESCE(name,'');";

#undef ACTOR_COUNT_ADD
#undef ACTOR_COUNT_REMOVE
#undef ACTOR_LATEST

// Every object above and the browsing indexes: a file with all of them (and without the old
// timeline index) needs none of the work.
constexpr const char* kSchemaReadySql =
    "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_archive_dynamics_category',"
    "'idx_archive_feeds_actor','archive_dynamic_media','idx_archive_dynamic_media_owner',"
    "'idx_archive_dynamic_media_timeline','idx_archive_dynamic_media_pending',"
    "'archive_dynamic_media_insert','archive_dynamic_media_update','archive_dynamic_media_delete',"
    "'archive_feed_type_counts','archive_feed_type_counts_insert',"
    "'archive_feed_type_counts_delete','archive_feed_type_counts_update',"
    "'archive_feed_actor_counts','archive_feed_actor_counts_insert',"
    "'archive_feed_actor_counts_delete','archive_feed_actor_counts_update'))=17 "
    "AND NOT EXISTS (SELECT 1 FROM sqlite_master WHERE name='idx_archive_dynamics_media') "
    // The media row's update trigger of the first version wrote on every sighting.
    "AND EXISTS (SELECT 1 FROM sqlite_master WHERE name='archive_dynamic_media_update' "
    "AND sql LIKE '%WHEN old.id IS NOT new.id%')";

constexpr const char* kCountsPendingSql =
    "SELECT 1 FROM archive_dynamic_media INDEXED BY idx_archive_dynamic_media_pending "
    "WHERE pictures IS NULL OR video IS NULL LIMIT 1";

// Messages of one migration's reads and writes.
struct MigrationMessages {
  const char* prepare;
  const char* query;
  const char* begin;
  const char* commit;
};

// Re-saves the original post of every stored feed row (all owners, in the table's order) inside
// the caller's transaction. The rows are streamed: a file of a million feed rows is never held in
// memory. Rows whose values are not text or not JSON are passed over; an error while stepping
// fails, because committing a migration built from part of the rows would leave the rest
// unmigrated for good.
Result<void> resave_originals(Database& db, const MigrationMessages& messages) {
  auto statement = db.prepare("SELECT owner_uin,raw_json FROM archive_feeds");
  if (!statement) return fail(messages.prepare, statement.error());
  OriginalPostWriter writer(db);
  bool first = true;
  while (true) {
    auto more = statement->step();
    if (!more) return fail(first ? messages.query : messages.prepare, more.error());
    first = false;
    if (!*more) return {};
    auto owner = statement->column_text(0);
    auto raw = statement->column_text(1);
    if (!owner || !raw) continue;
    auto item = common::parse_json(*raw);
    if (!item) continue;
    if (auto saved = writer.save(*owner, *item); !saved) return saved;
  }
}

// Whether the statement yields a row. Opening runs these probes every time, so they stop at the
// first row instead of counting the table.
Result<bool> has_row(Database& db, std::string_view sql, const char* message) {
  auto statement = db.prepare(sql);
  if (!statement) return fail(message, statement.error());
  auto row = statement->step();
  if (!row) return fail(message, row.error());
  return *row;
}

bool probe(Database& db, std::string_view sql) { return has_row(db, sql, "").value_or(false); }

Result<void> upgrade_checkpoint_statistics(Database& db) {
  if (db.prepare("SELECT pages,fetched,saved FROM archive_checkpoints LIMIT 0")) return {};
  constexpr const char* kMessage = "升级归档续传统计失败";
  // One transaction: a crash between two ALTERs would otherwise leave a file on which this
  // upgrade fails at every later open (duplicate column).
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail(kMessage, transaction.error());
  auto altered = db.exec(
      "ALTER TABLE archive_checkpoints ADD COLUMN pages INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE archive_checkpoints ADD COLUMN fetched INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE archive_checkpoints ADD COLUMN saved INTEGER NOT NULL DEFAULT 0;");
  if (!altered) return fail(kMessage, altered.error());
  if (auto committed = transaction->commit(); !committed) return fail(kMessage, committed.error());
  return {};
}

Result<void> upgrade_category(Database& db) {
  if (db.prepare("SELECT category FROM archive_dynamics LIMIT 0")) return {};
  auto altered =
      db.exec("ALTER TABLE archive_dynamics ADD COLUMN category TEXT NOT NULL DEFAULT ''");
  if (!altered) return fail("升级归档分类失败", altered.error());
  return {};
}

bool schema_ready(Database& db) {
  auto statement = db.prepare(kSchemaReadySql);
  return statement && statement->step().value_or(false) && statement->column_i64(0).value_or(0);
}

// The derived tables and the browsing indexes, built in one transaction that takes the write lock
// first.
Result<void> build_browse_schema(Database& db) {
  if (schema_ready(db)) return {};
  constexpr const char* kMessage = "创建归档索引失败";
  auto transaction = Transaction::begin(db, Transaction::Mode::Immediate);
  if (!transaction) return fail(kMessage, transaction.error());
  if (auto indexed = db.exec(kBrowseIndexes); !indexed) return fail(kMessage, indexed.error());
  if (auto created = db.exec(kDerivedObjects); !created) return fail(kMessage, created.error());
  if (auto committed = transaction->commit(); !committed) return fail(kMessage, committed.error());
  return {};
}

// The picture counts and video flags left NULL: all of them after the derived table was built,
// or those of posts that something other than the post writer stored. Posts are read a batch at a
// time, so that memory stays small whatever the file's size, and each batch commits on its own.
Result<void> fill_media_counts(Database& db) {
  constexpr const char* kMessage = "统计归档图片失败";
  constexpr int64_t kBatch = 2000;
  struct Pending {
    int64_t id;
    std::optional<std::string> pictures_json, video_json;
  };
  while (probe(db, kCountsPendingSql)) {
    auto transaction = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!transaction) return fail(kMessage, transaction.error());
    std::vector<Pending> batch;
    {
      auto posts = db.prepare(
          "SELECT m.dynamic_id,d.pictures_json,d.video_json FROM archive_dynamic_media m "
          "INDEXED BY idx_archive_dynamic_media_pending "
          "JOIN archive_dynamics d ON d.id=m.dynamic_id "
          "WHERE m.pictures IS NULL OR m.video IS NULL LIMIT ?1");
      if (!posts) return fail(kMessage, posts.error());
      if (auto bound = posts->bind(1, kBatch); !bound) return fail(kMessage, bound.error());
      while (true) {
        auto more = posts->step();
        if (!more) return fail(kMessage, more.error());
        if (!*more) break;
        auto id = posts->column_i64(0);
        if (!id) return fail(kMessage, id.error());
        // A block that is not text holds no address, as the readers see it.
        batch.push_back({*id, posts->column_opt_text(1).value_or(std::nullopt),
                         posts->column_opt_text(2).value_or(std::nullopt)});
      }
    }
    // Only media rows without their post are left (something removed posts with the triggers
    // off): they go.
    if (batch.empty()) {
      auto removed = db.exec(
          "DELETE FROM archive_dynamic_media WHERE (pictures IS NULL OR video IS NULL) "
          "AND dynamic_id NOT IN (SELECT id FROM archive_dynamics)");
      if (!removed) return fail(kMessage, removed.error());
      if (auto committed = transaction->commit(); !committed)
        return fail(kMessage, committed.error());
      return {};
    }
    auto writer = DynamicMediaWriter::prepare(db);
    if (!writer) return fail(kMessage, writer.error());
    for (const Pending& post : batch) {
      if (auto written = writer->write(post.id, post.pictures_json, post.video_json); !written)
        return fail(kMessage, written.error());
    }
    if (auto committed = transaction->commit(); !committed)
      return fail(kMessage, committed.error());
  }
  return {};
}

// Whether an open has anything to create, upgrade or migrate. Each probe is cheap; one that cannot
// run counts as work, so that the step itself reports why.
bool upgrade_pending(Database& db) {
  if (!db.prepare("SELECT pages,fetched,saved FROM archive_checkpoints LIMIT 0")) return true;
  if (!db.prepare("SELECT category FROM archive_dynamics LIMIT 0")) return true;
  if (!schema_ready(db) || probe(db, kCountsPendingSql)) return true;
  if (!probe(db, "SELECT 1 FROM archive_dynamics LIMIT 1") &&
      probe(db, "SELECT 1 FROM archive_feeds LIMIT 1")) {
    return true;
  }
  return probe(db, "SELECT 1 FROM archive_dynamics WHERE category='' LIMIT 1");
}

// Upgrades run one open at a time in this process. Another open waits here, without SQLite's
// lock timeout, instead of failing with "database is locked" while the first one builds the
// derived tables or migrates a large file.
std::mutex& upgrade_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<void> upgrade(Database& db) {
  if (auto upgraded = upgrade_checkpoint_statistics(db); !upgraded) return upgraded;
  if (auto upgraded = upgrade_category(db); !upgraded) return upgraded;
  if (auto built = build_browse_schema(db); !built) return built;
  if (auto migrated = migrate_legacy_dynamics(db); !migrated) return migrated;
  if (auto migrated = migrate_dynamic_categories(db); !migrated) return migrated;
  return fill_media_counts(db);
}

}  // namespace

// Posts re-derived from stored feed rows, for files written before posts had a table of their own.
Result<void> migrate_legacy_dynamics(Database& db) {
  auto any = has_row(db, "SELECT 1 FROM archive_dynamics LIMIT 1", "检查原动态迁移状态失败");
  if (!any) return fail(any.error());
  if (*any) return {};
  const MigrationMessages messages{"读取旧归档失败", "查询旧归档失败", "开始旧归档迁移失败",
                                   "提交旧归档迁移失败"};
  auto feeds = has_row(db, "SELECT 1 FROM archive_feeds LIMIT 1", messages.query);
  if (!feeds) return fail(feeds.error());
  if (!*feeds) return {};
  auto transaction = Transaction::begin(db, Transaction::Mode::Immediate);
  if (!transaction) return fail(messages.begin, transaction.error());
  if (auto saved = resave_originals(db, messages); !saved) return saved;
  if (auto committed = transaction->commit(); !committed) {
    return fail(messages.commit, committed.error());
  }
  return {};
}

// Fills the category of posts stored before it existed.
Result<void> migrate_dynamic_categories(Database& db) {
  // The category index answers this without reading the posts.
  auto pending = has_row(db, "SELECT 1 FROM archive_dynamics WHERE category='' LIMIT 1",
                         "检查归档分类迁移状态失败");
  if (!pending) return fail(pending.error());
  if (!*pending) return {};
  const MigrationMessages messages{"读取待分类归档失败", "查询待分类归档失败",
                                   "开始归档分类迁移失败", "提交归档分类迁移失败"};
  auto transaction = Transaction::begin(db, Transaction::Mode::Immediate);
  if (!transaction) return fail(messages.begin, transaction.error());
  if (auto saved = resave_originals(db, messages); !saved) return saved;
  auto filled = db.exec(
      "UPDATE archive_dynamics SET category=CASE WHEN author_uin=owner_uin THEN 'self' ELSE "
      "'other' END WHERE category=''");
  if (!filled) return fail("补全归档分类失败", filled.error());
  if (auto committed = transaction->commit(); !committed) {
    return fail(messages.commit, committed.error());
  }
  return {};
}

Result<std::filesystem::path> database_path(app::Host& host) {
  auto dir = host.data_dir();
  if (!dir) return fail("无法获取应用数据目录", dir.error());
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return fail("无法创建应用数据目录", error.message());
  return *dir / kDatabaseFileName;
}

Result<Database> open_database_at(const std::filesystem::path& path) {
  auto db = Database::open(path, Database::OpenMode::ReadWriteCreate, 5000);
  if (!db) return fail("无法打开归档数据库", db.error());
  if (auto created = db->exec(kSchema); !created) {
    return fail("初始化归档数据库失败", created.error());
  }
  if (upgrade_pending(*db)) {
    std::lock_guard lock(upgrade_mutex());
    if (auto upgraded = upgrade(*db); !upgraded) return fail(upgraded.error());
  }
  return std::move(*db);
}

Result<Database> open_database(app::Host& host) {
  auto path = database_path(host);
  if (!path) return fail(path.error());
  return open_database_at(*path);
}

}  // namespace archive
