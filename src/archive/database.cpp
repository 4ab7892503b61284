#include "archive/database.h"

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
// category's count and pages (and the probe for posts still without a category); the media index
// holds exactly the posts of the media timeline in timeline order; the actor index covers the
// statistics over feed events, so that none of them reads the feed rows themselves.
constexpr const char* kBrowseIndexes =
    "CREATE INDEX IF NOT EXISTS idx_archive_dynamics_category "
    "ON archive_dynamics(category, owner_uin, published_at);"
    "CREATE INDEX IF NOT EXISTS idx_archive_dynamics_media "
    "ON archive_dynamics(owner_uin, published_at) WHERE category IN ('self','other') "
    "AND (pictures_json IS NOT NULL OR video_json IS NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_archive_feeds_actor "
    "ON archive_feeds(owner_uin, actor_uin, event_type, actor_name, event_time);";

// Messages of one migration's reads and writes.
struct MigrationMessages {
  const char* prepare;
  const char* query;
  const char* begin;
  const char* commit;
};

// Every (owner, raw JSON) pair of the stored feed rows. Rows whose values are not text are left
// out; an error while stepping fails with the read message, because committing a migration built
// from part of the rows would leave the rest unmigrated for good.
Result<std::vector<std::pair<std::string, std::string>>> stored_feed_rows(
    Database& db, const MigrationMessages& messages) {
  auto statement = db.prepare("SELECT owner_uin,raw_json FROM archive_feeds");
  if (!statement) return fail(messages.prepare, statement.error());
  std::vector<std::pair<std::string, std::string>> rows;
  bool first = true;
  while (true) {
    auto more = statement->step();
    if (!more) return fail(first ? messages.query : messages.prepare, more.error());
    first = false;
    if (!*more) break;
    auto owner = statement->column_text(0);
    auto raw = statement->column_text(1);
    if (!owner || !raw) continue;
    rows.emplace_back(std::move(*owner), std::move(*raw));
  }
  return rows;
}

Result<void> resave_originals(Database& db,
                              const std::vector<std::pair<std::string, std::string>>& rows) {
  for (const auto& [owner, raw] : rows) {
    auto item = common::parse_json(raw);
    if (!item) continue;
    if (auto saved = save_original_dynamic(db, owner, *item); !saved) return saved;
  }
  return {};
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

}  // namespace

// Posts re-derived from stored feed rows, for files written before posts had a table of their own.
Result<void> migrate_legacy_dynamics(Database& db) {
  auto any = has_row(db, "SELECT 1 FROM archive_dynamics LIMIT 1", "检查原动态迁移状态失败");
  if (!any) return fail(any.error());
  if (*any) return {};
  const MigrationMessages messages{"读取旧归档失败", "查询旧归档失败", "开始旧归档迁移失败",
                                   "提交旧归档迁移失败"};
  auto rows = stored_feed_rows(db, messages);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return {};
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail(messages.begin, transaction.error());
  if (auto saved = resave_originals(db, *rows); !saved) return saved;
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
  auto rows = stored_feed_rows(db, messages);
  if (!rows) return fail(rows.error());
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail(messages.begin, transaction.error());
  if (auto saved = resave_originals(db, *rows); !saved) return saved;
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
  if (auto upgraded = upgrade_checkpoint_statistics(*db); !upgraded) return fail(upgraded.error());
  if (auto upgraded = upgrade_category(*db); !upgraded) return fail(upgraded.error());
  if (auto migrated = migrate_legacy_dynamics(*db); !migrated) return fail(migrated.error());
  if (auto migrated = migrate_dynamic_categories(*db); !migrated) return fail(migrated.error());
  // Built once, on the first open of a file without them; a no-op afterwards.
  if (auto indexed = db->exec(kBrowseIndexes); !indexed) {
    return fail("创建归档索引失败", indexed.error());
  }
  return std::move(*db);
}

Result<Database> open_database(app::Host& host) {
  auto path = database_path(host);
  if (!path) return fail(path.error());
  return open_database_at(*path);
}

}  // namespace archive
