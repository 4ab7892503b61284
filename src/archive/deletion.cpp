#include "archive/deletion.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "app/host.h"
#include "archive/database.h"
#include "archive/media_paths.h"
#include "archive/state.h"
#include "common/sqlite.h"
#include "qlogin/login.h"
#include "qlogin/session.h"

namespace archive {
namespace {

Result<int64_t> run_owner_delete(common::sqlite::Database& db, const char* sql,
                                 const std::string& owner) {
  auto s = db.prepare(sql);
  if (!s) return fail(s.error());
  if (auto bound = s->bind(1, owner); !bound) return fail(bound.error());
  if (auto ran = s->run(); !ran) return fail(ran.error());
  return db.changes();
}

// Cookies that a sign-in copied into the main web view; it would stay signed in to QQ Zone
// otherwise. Best effort: without a main window there is nothing to delete.
void delete_main_view_qq_cookies(app::Host& host) {
  auto cookies = host.all_cookies("main");
  if (!cookies) return;
  for (const app::Cookie& cookie : *cookies) {
    // Domains fold case, as in the web view's own jar.
    if (qlogin::within_qq_web_domain(cookie.domain)) (void)host.delete_cookie("main", cookie);
  }
}

Result<void> remove_folder(const std::filesystem::path& folder, const char* message) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(message, ec.message());
  return {};
}

}  // namespace

Result<uint64_t> clear_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                      ArchiveState& state) {
  // A retry finishing afterwards would write its page back into the emptied archive.
  auto claim = claim_archive_deletion(state);
  if (!claim) return fail(claim.error());
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());
  // One transaction: a clear cut short must not leave the posts gone while the resume position
  // stays, or the next run would start behind them and never fetch them again.
  auto tx = common::sqlite::Transaction::begin(*db);
  if (!tx) return fail("开始删除事务失败", tx.error());
  auto posts = run_owner_delete(*db, "DELETE FROM archive_dynamics WHERE owner_uin=?1", auth->uin);
  if (!posts) return fail("清空原动态失败", posts.error());
  if (auto r = run_owner_delete(*db, "DELETE FROM archive_feeds WHERE owner_uin=?1", auth->uin);
      !r) {
    return fail("清空互动记录失败", r.error());
  }
  if (auto r =
          run_owner_delete(*db, "DELETE FROM archive_checkpoints WHERE owner_uin=?1", auth->uin);
      !r) {
    return fail("清空归档续传位置失败", r.error());
  }
  if (auto r =
          run_owner_delete(*db, "DELETE FROM archive_rate_limits WHERE owner_uin=?1", auth->uin);
      !r) {
    return fail("清空归档频率记录失败", r.error());
  }
  if (auto committed = tx->commit(); !committed) return fail("提交删除事务失败", committed.error());
  return *posts < 0 ? 0 : static_cast<uint64_t>(*posts);
}

Result<uint64_t> delete_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                       ArchiveState& state, const std::vector<int64_t>& ids) {
  // A retry finishing afterwards would write the deleted posts back.
  auto claim = claim_archive_deletion(state);
  if (!claim) return fail(claim.error());
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  if (ids.empty()) return 0;
  if (ids.size() > kMaxDeleteIds) return fail("单次最多删除 500 条归档记录");

  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto tx = common::sqlite::Transaction::begin(*db);
  if (!tx) return fail("开始删除事务失败", tx.error());
  // The events go first, while the post's cell_id can still be looked up.
  auto events = db->prepare(
      "DELETE FROM archive_feeds WHERE owner_uin=?1 AND cell_id=(SELECT cell_id FROM "
      "archive_dynamics WHERE id=?2 AND owner_uin=?1)");
  if (!events) return fail("删除动态互动失败", events.error());
  auto posts = db->prepare("DELETE FROM archive_dynamics WHERE id=?1 AND owner_uin=?2");
  if (!posts) return fail("批量删除归档失败", posts.error());

  uint64_t deleted = 0;
  for (int64_t id : ids) {
    (void)events->reset();
    auto done = events->bind(1, auth->uin);
    if (done) done = events->bind(2, id);
    if (done) done = events->run();
    if (!done) return fail("删除动态互动失败", done.error());
    (void)posts->reset();
    done = posts->bind(1, id);
    if (done) done = posts->bind(2, auth->uin);
    if (done) done = posts->run();
    if (!done) return fail("批量删除归档失败", done.error());
    deleted += static_cast<uint64_t>(db->changes());
  }
  if (auto committed = tx->commit(); !committed) return fail("提交删除事务失败", committed.error());
  return deleted;
}

Result<void> delete_all_app_data(app::Host& host, qlogin::QLoginState& login, ArchiveState& state) {
  // A retry finishing afterwards would write the deleted account's page into a new database.
  auto claim = claim_archive_deletion(state);
  if (!claim) return fail(claim.error());

  login.clear_session();
  delete_main_view_qq_cookies(host);

  auto db_path = database_path(host);
  if (!db_path) return fail(db_path.error());

  // The caches go before the database: a new database reuses post ids, and a cache left behind
  // would show the old pictures and videos under new posts.
  auto cache = host.cache_dir();
  if (!cache) return fail("无法获取缓存目录", cache.error());
  if (auto r = remove_folder(*cache / kVideosFolder, "删除视频缓存失败"); !r) return r;
  auto data = host.data_dir();
  if (!data) return fail("无法获取图片归档目录", data.error());
  if (auto r = remove_folder(*data / kImagesFolder, "删除图片归档失败"); !r) return r;

  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = *db_path;
    file += suffix;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail("删除应用数据库失败", ec.message());
  }

  set_progress(state, [](ArchiveProgress& p) { p = ArchiveProgress::default_progress(); });
  return {};
}

}  // namespace archive
