/*
 * Opens the archive database from many starting states, such as no file, old tables, a half-done
 * upgrade or a damaged page, and checks the schema, the migrated rows and the error text. Most
 * tests prepare the file through a raw connection in its own scope, so that it is closed before
 * the archive opens the same file. After a failed open, a new raw connection shows what was left
 * behind, which is how the tests prove that a failed step was rolled back.
 */
#include "archive/database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store_fixture.h"

namespace {

using storetest::exec;
using storetest::one;
using storetest::raw;
using storetest::rows;
using storetest::TempHost;

// Row order in sqlite_master follows creation while nothing has been dropped, so the result shows
// the order of the schema steps as well as their outcome. SQLite's own objects, such as automatic
// indexes, are filtered out.
std::string schema_objects(common::sqlite::Database& db) {
  std::string out;
  for (const auto& row :
       rows(db,
            "SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
    out += row[0] + ":" + row[1] + "\n";
  }
  return out;
}

// Gives the names in table order, each followed by a comma, and an empty string for a table that
// does not exist. The table name is pasted into the SQL, so pass only plain literal names.
std::string columns(common::sqlite::Database& db, const std::string& table) {
  std::string out;
  for (const auto& row : rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
    out += row[0] + ",";
  }
  return out;
}

// The tables as an early version wrote them: checkpoints without statistics, posts without a
// category.
const char* kOldTables =
    "CREATE TABLE archive_feeds (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_uin TEXT NOT NULL,"
    " feed_key TEXT NOT NULL, cell_id TEXT, event_type INTEGER NOT NULL DEFAULT 0,"
    " event_time INTEGER NOT NULL DEFAULT 0, title TEXT, content TEXT, event_summary TEXT,"
    " actor_uin TEXT, actor_name TEXT, original_author_uin TEXT, original_author_name TEXT,"
    " picture_count INTEGER NOT NULL DEFAULT 0, pictures_json TEXT, video_json TEXT,"
    " comments_json TEXT, raw_json TEXT NOT NULL, archived_at INTEGER NOT NULL,"
    " UNIQUE(owner_uin, feed_key));"
    "CREATE TABLE archive_dynamics (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_uin TEXT NOT NULL,"
    " cell_id TEXT NOT NULL, published_at INTEGER NOT NULL DEFAULT 0, content TEXT,"
    " author_uin TEXT, author_name TEXT, pictures_json TEXT, video_json TEXT,"
    " raw_original_json TEXT NOT NULL, archived_at INTEGER NOT NULL, UNIQUE(owner_uin, cell_id));"
    "CREATE TABLE archive_checkpoints (owner_uin TEXT PRIMARY KEY, attach_info TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL);";

// Fills only the required columns, so whatever a migration learns about the post has to come from
// raw_json. A failed ASSERT here returns from this helper only; the calling test carries on.
void add_feed_row(common::sqlite::Database& db, const std::string& owner, const std::string& key,
                  const std::string& raw_json) {
  auto statement = db.prepare(
      "INSERT INTO archive_feeds(owner_uin,feed_key,raw_json,archived_at) VALUES (?1,?2,?3,1)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind(1, owner));
  ASSERT_TRUE(statement->bind(2, key));
  ASSERT_TRUE(statement->bind(3, raw_json));
  ASSERT_TRUE(statement->run());
}

TEST(ArchiveDatabase, CreatesFolderFileAndSchemaAndReopensUnchanged) {
  TempHost host;
  // Starting without the folder means the calls below can succeed only if one of them creates it.
  ASSERT_FALSE(std::filesystem::exists(host.db_file().parent_path()));
  auto path = archive::database_path(host);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, host.db_file());

  std::string first_schema;
  // The second pass opens the file that the first one wrote. Comparing the full SQL of the schema
  // shows that reopening neither adds nor rewrites an object.
  for (int open = 0; open < 2; ++open) {
    auto db = archive::open_database(host);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(one(*db, "PRAGMA journal_mode"), "wal");
    // Foreign key enforcement belongs to the connection and not to the file, so it has to be
    // switched on at each open. The WAL mode above, in contrast, is stored in the file.
    EXPECT_EQ(one(*db, "PRAGMA foreign_keys"), "1");
    const std::string schema = schema_objects(*db);
    // A new table, index or trigger has to be listed here at the place where opening creates it.
    EXPECT_EQ(schema,
              "table:archive_feeds\nindex:idx_archive_feeds_owner_time\n"
              "index:idx_archive_feeds_dynamic_type\ntable:archive_dynamics\n"
              "index:idx_archive_dynamics_owner_time\ntable:archive_checkpoints\n"
              "table:archive_rate_limits\ntable:archive_skips\n"
              "index:idx_archive_dynamics_category\nindex:idx_archive_feeds_actor\n"
              "table:archive_dynamic_media\nindex:idx_archive_dynamic_media_owner\n"
              "index:idx_archive_dynamic_media_timeline\nindex:idx_archive_dynamic_media_pending\n"
              "trigger:archive_dynamic_media_insert\ntrigger:archive_dynamic_media_update\n"
              "trigger:archive_dynamic_media_delete\ntable:archive_feed_type_counts\n"
              "trigger:archive_feed_type_counts_insert\ntrigger:archive_feed_type_counts_delete\n"
              "trigger:archive_feed_type_counts_update\ntable:archive_feed_actor_counts\n"
              "trigger:archive_feed_actor_counts_insert\ntrigger:archive_feed_actor_counts_delete\n"
              "trigger:archive_feed_actor_counts_update\n");
    if (open == 0)
      first_schema = one(*db, "SELECT group_concat(sql,';') FROM sqlite_master");
    else
      EXPECT_EQ(one(*db, "SELECT group_concat(sql,';') FROM sqlite_master"), first_schema);
    // In a new file the statistics stand before updated_at. An upgraded table has them at the end,
    // since ALTER TABLE appends columns, so queries on this table should name their columns.
    EXPECT_EQ(columns(*db, "archive_checkpoints"),
              "owner_uin,attach_info,pages,fetched,saved,updated_at,");
    EXPECT_EQ(one(*db, "SELECT COUNT(*) FROM archive_dynamics"), "0");
  }
  EXPECT_TRUE(std::filesystem::exists(host.db_file()));
}

TEST(ArchiveDatabase, DataFolderFailures) {
  TempHost host;
  host.fail_data_dir("no home");
  auto missing = archive::open_database(host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法获取应用数据目录：no home");

  TempHost blocked;
  std::filesystem::create_directories(blocked.root());
  { std::ofstream(blocked.root() / "file") << "x"; }
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are.
  blocked.set_data_dir(blocked.root() / "file" / "app");
  auto not_creatable = archive::open_database(blocked);
  ASSERT_FALSE(not_creatable);
  // Only the start is compared, because the rest of the message is not fixed here.
  EXPECT_TRUE(not_creatable.error().starts_with("无法创建应用数据目录：")) << not_creatable.error();
}

TEST(ArchiveDatabase, UpgradesCheckpointStatisticsWithZeros) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    // The old table has three columns, so 5 is updated_at. It must still be 5 after the upgrade,
    // with the three new statistics at 0.
    exec(db, "INSERT INTO archive_checkpoints VALUES ('10001','att=x',5)");
  }
  auto db = archive::open_database(host);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db,
                 "SELECT owner_uin,attach_info,pages,fetched,saved,updated_at FROM "
                 "archive_checkpoints"),
            (std::vector<std::vector<std::string>>{{"10001", "att=x", "0", "0", "0", "5"}}));
}

TEST(ArchiveDatabase, PartlyUpgradedCheckpointsFailWithoutAddingColumns) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    // With only fetched present the table still counts as old. Another statistics column is added
    // first, and then adding fetched is refused.
    exec(db, "ALTER TABLE archive_checkpoints ADD COLUMN fetched INTEGER NOT NULL DEFAULT 0");
  }
  auto opened = archive::open_database(host);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("升级归档续传统计失败：")) << opened.error();
  // SQLite's own wording proves that the open failed for this reason and not for some other one.
  EXPECT_NE(opened.error().find("duplicate column"), std::string::npos) << opened.error();
  // The ALTER that ran before the failing one is rolled back with it.
  auto db = raw(host.db_file());
  EXPECT_EQ(columns(db, "archive_checkpoints"), "owner_uin,attach_info,updated_at,fetched,");
}

TEST(ArchiveDatabase, CategoryUpgradeReDerivesStoredPostsAndFillsTheRest) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    // Only "gb" gets a feed row below, so the other three are classified by their stored author:
    // the owner's own uin gives self, while another uin or NULL gives other.
    exec(db,
         "INSERT INTO archive_dynamics(owner_uin,cell_id,author_uin,raw_original_json,archived_at)"
         " VALUES ('10001','gb','777','{}',1),('10001','mine','10001','{}',1),"
         " ('10001','theirs','20002','{}',1),('10001','nobody',NULL,'{}',1)");
    // The feed row overrides what was stored for "gb": appid 334 makes it a guestbook entry, the
    // author changes from 777 to the feed's user 20002, and the content comes from the summary.
    add_feed_row(db, "10001", "k1",
                 R"({"original":{"cell_id":{"cellid":"gb"},"cell_comm":{"appid":334}},)"
                 R"("summary":{"summary":"hello"},"userinfo":{"user":{"uin":"20002"}}})");
  }
  auto db = archive::open_database(host);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(
      rows(*db, "SELECT cell_id,category,author_uin,content FROM archive_dynamics ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"gb", "guestbook", "20002", "hello"},
                                             {"mine", "self", "10001", "NULL"},
                                             {"theirs", "other", "20002", "NULL"},
                                             {"nobody", "other", "NULL", "NULL"}}));
}

TEST(ArchiveDatabase, LegacyMigrationCreatesPostsFromFeedRows) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    add_feed_row(db, "10001", "a", R"({"original":{"cell_id":{"cellid":"p1"}}})");
    // Neither text that is not JSON nor an item without a cell id may stop the open. Both rows are
    // passed over, and only "p1" becomes a post. It has no author, so its category is other.
    add_feed_row(db, "10001", "b", "{not json");
    add_feed_row(db, "10001", "c", R"({"comm":{"time":5}})");
  }
  auto db = archive::open_database(host);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(rows(*db, "SELECT owner_uin,cell_id,category FROM archive_dynamics"),
            (std::vector<std::vector<std::string>>{{"10001", "p1", "other"}}));
}

TEST(ArchiveDatabase, FailedLegacyMigrationLeavesNoPostAndRunsAgainNextOpen) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    add_feed_row(db, "10001", "a", R"({"original":{"cell_id":{"cellid":"p1"}}})");
    add_feed_row(db, "10001", "b", R"({"original":{"cell_id":{"cellid":"p2"}}})");
    // Lets the migration store p1 and then fail on p2, so that there is something to roll back.
    exec(db,
         "CREATE TRIGGER refuse_p2 BEFORE INSERT ON archive_dynamics WHEN NEW.cell_id='p2' "
         "BEGIN SELECT RAISE(ABORT,'refused p2'); END");
  }
  auto failed = archive::open_database(host);
  ASSERT_FALSE(failed);
  // The text after the prefix is what the trigger raised.
  EXPECT_EQ(failed.error(), "保存原动态失败：refused p2");
  {
    auto db = raw(host.db_file());
    // Zero rows, not one, shows that p1 was written in the same transaction as the refused p2.
    EXPECT_EQ(one(db, "SELECT COUNT(*) FROM archive_dynamics"), "0");
    exec(db, "DROP TRIGGER refuse_p2");
  }
  // With the trigger gone, this open has to migrate both rows, so the failed attempt must not have
  // been recorded as finished.
  auto db = archive::open_database(host);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(one(*db, "SELECT group_concat(cell_id) FROM archive_dynamics"), "p1,p2");
}

TEST(ArchiveDatabase, IndexStepFailureHasItsOwnMessageAndLeavesTheFileOpenable) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
    // Tables and indexes share one namespace in SQLite, so a table of this name makes creating the
    // index fail, even with IF NOT EXISTS.
    exec(db, "CREATE TABLE idx_archive_feeds_actor (x)");
  }
  auto opened = archive::open_database(host);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("创建归档索引失败：")) << opened.error();
  {
    auto db = raw(host.db_file());
    exec(db, "DROP TABLE idx_archive_feeds_actor");
  }
  auto db = archive::open_database(host);
  ASSERT_TRUE(db) << db.error();
  // The blocked index and two others must all exist once the obstacle is removed, so the failed
  // step is made up for in full.
  EXPECT_EQ(one(*db,
                "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                "('idx_archive_dynamics_category','idx_archive_dynamic_media_timeline',"
                "'idx_archive_feeds_actor')"),
            "3");
}

TEST(ArchiveDatabase, ReadErrorWhileCollectingRowsFailsTheOpenAndMigratesNothing) {
  TempHost host;
  {
    auto db = raw(host.db_file());
    exec(db, kOldTables);
  }
  // Upgraded before the rows come, so that opening has nothing to build from the damaged table.
  ASSERT_TRUE(archive::open_database(host));
  {
    auto db = raw(host.db_file());
    // Outside WAL mode, commits go straight into the main file, so the size and the last page used
    // below include the new rows.
    exec(db, "PRAGMA journal_mode=DELETE");
    // One row per page, so that the last page of the file holds only the last feed row.
    for (int i = 0; i < 6; ++i) {
      // With 3000 letters of padding, one row takes more than half of a 4096-byte page, so two
      // never fit together, yet it still fits in one page.
      add_feed_row(db, "10001", "k" + std::to_string(i),
                   R"({"original":{"cell_id":{"cellid":"p)" + std::to_string(i) + R"("}},"pad":")" +
                       std::string(3000, 'x') + "\"}");
    }
  }
  const auto size = std::filesystem::file_size(host.db_file());
  // The seek below relies on 4096-byte pages; with another page size the damage would not line up
  // with the last row's page.
  ASSERT_EQ(size % 4096, 0u);
  {
    std::fstream file(host.db_file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - 4096));
    // 0xff is not a valid type byte for a b-tree page, so SQLite reports corruption once the scan
    // gets there.
    file.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  auto opened = archive::open_database(host);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("读取旧归档失败：")) << opened.error();
  auto db = raw(host.db_file());
  // The five rows on intact pages could have been migrated, so a count of 0 shows that an
  // incomplete read is not used in part.
  EXPECT_EQ(one(db, "SELECT COUNT(*) FROM archive_dynamics"), "0");
}

}  // namespace
