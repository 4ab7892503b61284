/*
 * Runs the three deletions, of chosen posts, of the signed-in owner's archive and of all app data,
 * and checks the rows, files, cookies, session and progress that remain. Most calls go through the
 * command layer by name, where a failure reads as "ERR " and its message. The shared task state
 * ties deletions to the rest: they refuse while an archive run or a retry is under way, and
 * retries refuse while a deletion is. Failures are forced midway to show which data must outlive
 * them.
 */
#include "archive/deletion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "archive/media_paths.h"
#include "archive/task.h"
#include "browse_fixture.h"

namespace browsetest {
namespace {

class DeletionTest : public CommandFixture {
 protected:
  // Writes the argument by hand, so ids 1 and 2 give {"ids":[1,2]} and an empty list gives
  // {"ids":[]}.
  std::string ids_arg(const std::vector<int64_t>& ids) {
    std::string out = R"({"ids":[)";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]}";
  }
  // Works only for tables that have an owner_uin column.
  int64_t count(const std::string& table, const std::string& owner = kOwner) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE owner_uin='" + owner + "'");
  }
  // Sets the status alone and starts no task, which is enough for the refusals to apply.
  void set_running() {
    archive::set_progress(state_, [](archive::ArchiveProgress& p) { p.status = "running"; });
  }
  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // helper returns.
    std::ofstream(file) << "data";
  }
};

TEST_F(DeletionTest, DeletesChosenPostsWithTheirEventsOnly) {
  int64_t a = add_post({.cell = "a"});
  int64_t b = add_post({.cell = "b"});
  int64_t keep = add_post({.cell = "k"});
  // Shares the cell id "a" with the first post but has another owner, so deleting events by cell
  // id alone would be noticed.
  int64_t foreign = add_post({.cell = "a", .owner = "99999"});
  for (const char* cell : {"a", "b", "k"})
    add_event({.cell = cell, .type = 217, .time = 1, .actor_uin = "5"});
  add_event({.cell = "a", .type = 217, .time = 1, .owner = "99999"});
  exec(
      "INSERT INTO archive_feeds(owner_uin,feed_key,cell_id,event_type,raw_json,archived_at) "
      "VALUES('10001','nullcell',NULL,217,'{}',1)");

  // Five ids go in and 2 comes out: the repeated id counts once, and the other owner's id and the
  // unknown one are ignored without an error.
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({a, b, b, foreign, 987654})), "2");
  EXPECT_EQ(count("archive_dynamics"), 1);
  EXPECT_EQ(scalar("SELECT id FROM archive_dynamics WHERE owner_uin='10001'"), keep);
  EXPECT_EQ(count("archive_feeds"), 2);  // the kept post's like and the row without a post
  EXPECT_EQ(count("archive_dynamics", "99999"), 1);
  EXPECT_EQ(count("archive_feeds", "99999"), 1);
}

TEST_F(DeletionTest, ListLimits) {
  int64_t a = add_post({.cell = "a"});
  // The limit applies to the list as sent, before repeats are merged: 501 copies of one id are
  // refused, while 500 copies delete a single post.
  std::vector<int64_t> many(501, a);
  EXPECT_EQ(text("delete_archived_feeds", ids_arg(many)), "ERR 单次最多删除 500 条归档记录");
  EXPECT_EQ(count("archive_dynamics"), 1);
  many.pop_back();
  EXPECT_EQ(text("delete_archived_feeds", ids_arg(many)), "1");
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({})), "0");
  sign_out();
  // Even an empty list, which answered 0 a moment ago, needs a session.
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({})), "ERR 尚未登录 QQ 空间");
}

TEST_F(DeletionTest, ClearEmptiesTheOwnersArchiveButKeepsSkips) {
  add_post({.cell = "a"});
  add_post({.cell = "b"});
  add_post({.cell = "x", .owner = "99999"});
  add_event({.cell = "a", .type = 217, .time = 1});
  exec(
      "INSERT INTO archive_checkpoints(owner_uin,attach_info,updated_at) "
      "VALUES('10001','c',1),('99999','c',1);"
      "INSERT INTO archive_rate_limits(owner_uin,window_started_at) VALUES('10001',1);"
      "INSERT INTO "
      "archive_skips(owner_uin,cursor,resume_cursor,page_number,cursor_offset,offset_advance,"
      "base_time,error,skipped_at) VALUES('10001','c','r',1,0,0,0,'e',1)");
  // The answer counts posts only; the event, the checkpoint and the rate limit are removed without
  // being counted.
  EXPECT_EQ(text("clear_archived_feeds"), "2");
  for (const char* table :
       {"archive_dynamics", "archive_feeds", "archive_checkpoints", "archive_rate_limits"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("archive_skips"), 1);
  EXPECT_EQ(count("archive_dynamics", "99999"), 1);
  EXPECT_EQ(count("archive_checkpoints", "99999"), 1);
}

TEST_F(DeletionTest, AClearThatFailsHalfwayLeavesTheArchiveWhole) {
  // Posts gone while the resume position stayed would make the next run skip them for good.
  add_post({.cell = "a"});
  add_event({.cell = "a", .type = 217, .time = 1});
  // The trigger makes deleting the checkpoint fail, so the clear breaks off at that step.
  exec(
      "INSERT INTO archive_checkpoints(owner_uin,attach_info,updated_at) VALUES('10001','c',1);"
      "CREATE TRIGGER refuse_checkpoint_delete BEFORE DELETE ON archive_checkpoints "
      "BEGIN SELECT RAISE(ABORT,'disk full'); END;");
  EXPECT_EQ(text("clear_archived_feeds"), "ERR 清空归档续传位置失败：disk full");
  // Each table still has its one row, so whatever was deleted before the refusal was rolled back.
  for (const char* table : {"archive_dynamics", "archive_feeds", "archive_checkpoints"}) {
    EXPECT_EQ(count(table), 1) << table;
  }
}

TEST_F(DeletionTest, EveryRefusalWhileATaskRuns) {
  int64_t a = add_post({.cell = "a"});
  const std::string running = "ERR 归档任务运行时不能删除数据，请先取消任务";
  set_running();
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({a})), running);
  EXPECT_EQ(text("clear_archived_feeds"), running);
  EXPECT_EQ(text("delete_all_app_data"), running);
  sign_out();
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({})), running);  // before the session check

  // A retry under way, batch or single, would write back what any of the three removes: each
  // refuses, and nothing is removed.
  archive::set_progress(state_, [](archive::ArchiveProgress& p) { p.status = "idle"; });
  sign_in(kOwner);
  // Calls all three each time, since one that went through would change the data or the session
  // checked below.
  auto refusals = [&] {
    return std::vector<std::string>{text("delete_archived_feeds", ids_arg({a})),
                                    text("clear_archived_feeds"), text("delete_all_app_data")};
  };
  state_.batch_retry_running = true;
  EXPECT_EQ(refusals(), std::vector<std::string>(3, running)) << "batch retry";
  state_.batch_retry_running = false;
  {
    // The claim lasts as long as this object, so the closing brace ends it and the deletion at the
    // end of the test is allowed again.
    auto single = archive::claim_single_retry(state_);
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(refusals(), std::vector<std::string>(3, running)) << "single retry";
  }
  EXPECT_TRUE(login_.qzone_auth().has_value());  // the session stays
  EXPECT_EQ(count("archive_dynamics"), 1);
  EXPECT_EQ(text("delete_archived_feeds", ids_arg({a})), "1");
}

// A host that holds whoever first asks it for the data folder until released.
class HoldingHost : public TempHost {
 public:
  using TempHost::TempHost;
  Result<fs::path> data_dir() override {
    // exchange returns the previous value, so only the first caller waits. A second pass through
    // this block would throw, because a promise can be set, and its future fetched, only once.
    if (!held_.exchange(true)) {
      entered_.set_value();
      release_.get_future().wait();
    }
    return TempHost::data_dir();
  }
  std::promise<void> entered_, release_;

 private:
  std::atomic_bool held_{false};
};

TEST_F(DeletionTest, NoRetryStartsWhileChosenPostsAreDeleted) {
  int64_t a = add_post({.cell = "a"});
  close_seed();
  // The deletion is held as it opens the archive, after its checks.
  HoldingHost holding(root_);
  // The async policy is needed. A deferred call would start only at get(), and the wait below
  // would never end.
  auto deleting = std::async(std::launch::async, [&] {
    return archive::delete_archived_feeds(holding, login_, state_, {a});
  });
  holding.entered_.get_future().wait();
  auto batch = archive::retry_all_archive_skips(*host_, login_, state_, 0);
  // No skip was stored, so getting the deletion message shows that the running deletion is checked
  // before the id is looked up.
  auto single = archive::retry_archive_skip(*host_, login_, state_, 1);
  // Must stay EXPECT. An ASSERT would leave the test before the release, and the future's
  // destructor would then wait forever for the held deletion.
  EXPECT_EQ((std::vector<std::string>{batch ? "batch ran" : batch.error(),
                                      single ? "retried" : single.error()}),
            (std::vector<std::string>(2, archive::kDeletionRunning)));
  holding.release_.set_value();
  auto deleted = deleting.get();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 1u);
  // Its claim ends with it.
  auto after = archive::retry_all_archive_skips(*host_, login_, state_, 0);
  EXPECT_TRUE(after) << after.error();
}

TEST_F(DeletionTest, DeleteAllRemovesFilesSessionCookiesAndProgress) {
  add_post({.cell = "a"});
  close_seed();
  touch(host_->data() / archive::kImagesFolder / kOwner / "1-0.jpg");
  touch(host_->cache() / archive::kVideosFolder / "10001-1.mp4");
  touch(host_->data() / "keep.txt");
  const fs::path db = host_->data() / archive::kDatabaseFileName;
  // SQLite usually removes these two files when the last connection closes, so they are put here
  // by hand to have something to delete.
  touch(fs::path(db.string() + "-wal"));
  touch(fs::path(db.string() + "-shm"));
  // Cookies of qq.com and its subdomains go, with or without a leading dot and in any letter case.
  // "notqq.com" only ends in the same letters, so it stays.
  host_->cookies["main"] = {{"p_skey", "1", ".qq.com"}, {"uin", "2", "qzone.qq.com"},
                            {"skey", "3", "qq.com"},    {"pt4_token", "6", ".QZone.QQ.com"},
                            {"x", "4", "notqq.com"},    {"y", "5", ".example.org"}};
  // Values that differ from the defaults, so that the reset is visible.
  archive::set_progress(state_, [](archive::ArchiveProgress& p) {
    p.status = "completed";
    p.pages = 9;
    p.message = "done";
  });

  EXPECT_EQ(text("delete_all_app_data"), "null");
  for (const auto& gone :
       {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
        host_->data() / archive::kImagesFolder, host_->cache() / archive::kVideosFolder}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(host_->data() / "keep.txt"));
  EXPECT_FALSE(login_.qzone_auth().has_value());
  std::vector<std::string> left;
  for (const auto& c : host_->cookies["main"]) left.push_back(c.name);
  EXPECT_EQ(left, (std::vector<std::string>{"x", "y"}));
  auto progress = archive::get_archive_progress(state_);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(archive::to_json(*progress),
            archive::to_json(archive::ArchiveProgress::default_progress()));

  // Nothing left to remove, and nobody signed in: still fine.
  EXPECT_EQ(text("delete_all_app_data"), "null");
}

TEST_F(DeletionTest, CachesGoBeforeTheDatabase) {
  // A cache that cannot be removed must leave the database, so ids are never reused under it.
  close_seed();
  // First the cache folder cannot even be located; further down it is located but cannot be
  // removed. The database has to survive both.
  host_->cache_error = "no cache folder";
  EXPECT_EQ(text("delete_all_app_data"), "ERR 无法获取缓存目录：no cache folder");
  EXPECT_TRUE(fs::exists(host_->data() / archive::kDatabaseFileName));

  // A folder whose name the system refuses fails the removal even for root, who ignores
  // folder permissions.
  host_->cache_error.clear();
  fs::create_directories(host_->cache());
  // 300 characters is more than the 255 bytes that common file systems allow for one name.
  host_->cache_override = host_->cache() / std::string(300, 'x');
  app::Answer answer = call("delete_all_app_data");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("删除视频缓存失败：")) << answer.text;
  EXPECT_TRUE(fs::exists(host_->data() / archive::kDatabaseFileName));
}

}  // namespace
}  // namespace browsetest
