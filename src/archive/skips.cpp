#include <limits>

#include "archive/checkpoint.h"
#include "archive/database.h"
#include "archive/store.h"
#include "archive/task.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "qlogin/session.h"

namespace archive {
namespace {

template <class T>
Result<T> unsigned_column(const common::sqlite::Statement& st, int column) {
  auto value = st.column_i64(column);
  if (!value) return fail(value.error());
  if (*value < 0 || static_cast<uint64_t>(*value) > std::numeric_limits<T>::max())
    return fail("Integral value out of range at index " + std::to_string(column));
  return static_cast<T>(*value);
}

Result<ArchiveSkipItem> skip_item_from_row(const common::sqlite::Statement& st) {
  ArchiveSkipItem item;
  auto id = st.column_i64(0);
  if (!id) return fail(id.error());
  item.id = *id;
  auto page = unsigned_column<uint32_t>(st, 1);
  if (!page) return fail(page.error());
  item.page_number = *page;
  auto offset = st.column_i64(2);
  if (!offset) return fail(offset.error());
  item.cursor_offset = *offset;
  auto advance = st.column_i64(3);
  if (!advance) return fail(advance.error());
  item.offset_advance = *advance;
  auto base = st.column_i64(4);
  if (!base) return fail(base.error());
  item.base_time = *base;
  auto error = st.column_text(5);
  if (!error) return fail(error.error());
  item.error = *error;
  auto skipped = st.column_i64(6);
  if (!skipped) return fail(skipped.error());
  item.skipped_at = *skipped;
  auto retries = unsigned_column<uint32_t>(st, 7);
  if (!retries) return fail(retries.error());
  item.retry_count = *retries;
  auto last = st.column_opt_i64(8);
  if (!last) return fail(last.error());
  item.last_retry_at = *last;
  auto resolved = st.column_opt_i64(9);
  if (!resolved) return fail(resolved.error());
  item.resolved_at = *resolved;
  auto records = unsigned_column<uint64_t>(st, 10);
  if (!records) return fail(records.error());
  item.recovered_records = *records;
  return item;
}

// Sleeps in slices of at most 200 ms, so that a cancel is seen quickly; false when cancelled.
bool sleep_unless_cancelled(ArchiveState& state, int64_t total_ms) {
  while (total_ms > 0) {
    if (state.batch_cancel_requested.load()) return false;
    const int64_t slice = std::min<int64_t>(total_ms, 200);
    common::clock().sleep_ms(slice);
    total_ms -= slice;
  }
  return true;
}

void publish_batch(ArchiveState& state, const ArchiveSkipBatchRetryResult& counts,
                   uint32_t current) {
  set_progress(state, [&](ArchiveProgress& p) {
    p.batch_retry = BatchRetryProgress{current, counts.total, counts.recovered, counts.failed,
                                       counts.recovered_records};
  });
}

Result<std::vector<int64_t>> unresolved_skip_ids(app::Host& host, const std::string& owner) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto st = db->prepare(
      "SELECT id FROM archive_skips WHERE owner_uin=?1 AND resolved_at IS NULL ORDER BY "
      "skipped_at ASC");
  if (!st) return fail("读取异常跳过列表失败", st.error());
  if (auto b = st->bind(1, owner); !b) return fail("查询异常跳过列表失败", b.error());
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st->step();
    if (!row)
      return fail(ids.empty() ? "查询异常跳过列表失败" : "解析异常跳过列表失败", row.error());
    if (!*row) break;
    auto id = st->column_i64(0);
    if (!id) return fail("解析异常跳过列表失败", id.error());
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

common::OrderedJson to_json(const ArchiveSkipItem& item) {
  common::OrderedJson j;
  j["id"] = item.id;
  j["pageNumber"] = item.page_number;
  j["cursorOffset"] = item.cursor_offset;
  j["offsetAdvance"] = item.offset_advance;
  j["baseTime"] = item.base_time;
  j["error"] = item.error;
  j["skippedAt"] = item.skipped_at;
  j["retryCount"] = item.retry_count;
  j["lastRetryAt"] = item.last_retry_at ? common::OrderedJson(*item.last_retry_at) : nullptr;
  j["resolvedAt"] = item.resolved_at ? common::OrderedJson(*item.resolved_at) : nullptr;
  j["recoveredRecords"] = item.recovered_records;
  return j;
}

common::OrderedJson to_json(const ArchiveSkipRetryResult& result) {
  common::OrderedJson j;
  j["success"] = result.success;
  j["message"] = result.message;
  j["recoveredRecords"] = result.recovered_records;
  return j;
}

common::OrderedJson to_json(const ArchiveSkipBatchRetryResult& result) {
  common::OrderedJson j;
  j["total"] = result.total;
  j["recovered"] = result.recovered;
  j["failed"] = result.failed;
  j["recoveredRecords"] = result.recovered_records;
  return j;
}

Result<std::vector<ArchiveSkipItem>> list_archive_skips(app::Host& host,
                                                        qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto st = db->prepare(
      "SELECT id,page_number,cursor_offset,offset_advance,base_time,error,skipped_at, "
      "retry_count,last_retry_at,resolved_at,recovered_records FROM archive_skips WHERE "
      "owner_uin=?1 ORDER BY resolved_at IS NOT NULL, skipped_at DESC");
  if (!st) return fail("读取异常跳过列表失败", st.error());
  if (auto b = st->bind(1, auth->uin); !b) return fail("查询异常跳过列表失败", b.error());
  std::vector<ArchiveSkipItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("解析异常跳过列表失败", row.error());
    if (!*row) break;
    auto item = skip_item_from_row(*st);
    if (!item) return fail("解析异常跳过列表失败", item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<ArchiveSkipRetryResult> retry_archive_skip(app::Host& host, qlogin::QLoginState& login,
                                                  ArchiveState& state, int64_t id) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto claim = claim_single_retry(state);
  if (!claim) return fail(claim.error());
  return retry_single_skip(host, login, state, auth->uin, id);
}

Result<ArchiveSkipRetryResult> retry_single_skip(app::Host& host, qlogin::QLoginState& login,
                                                 ArchiveState& state, const std::string& owner,
                                                 int64_t id) {
  std::string cursor;
  {
    auto db = open_database(host);
    if (!db) return fail(db.error());
    auto st =
        db->prepare("SELECT cursor,resolved_at FROM archive_skips WHERE id=?1 AND owner_uin=?2");
    if (!st) return fail("读取异常跳过记录失败", st.error());
    if (auto b = st->bind(1, id); !b) return fail("读取异常跳过记录失败", b.error());
    if (auto b = st->bind(2, owner); !b) return fail("读取异常跳过记录失败", b.error());
    auto row = st->step();
    if (!row) return fail("读取异常跳过记录失败", row.error());
    if (!*row) return fail("找不到这条异常跳过记录");
    auto stored = st->column_text(0);
    if (!stored) return fail("读取异常跳过记录失败", stored.error());
    auto resolved = st->column_opt_i64(1);
    if (!resolved) return fail("读取异常跳过记录失败", resolved.error());
    if (*resolved) return ArchiveSkipRetryResult{true, "该异常位置已经重试成功", 0};
    cursor = *stored;
  }

  auto reserved = reserve_archive_page(host, owner);
  if (!reserved) return fail(reserved.error());
  if (*reserved) return fail("请求频率保护中，请在 " + std::to_string(**reserved) + " 后重试");

  const int64_t retry_time = archive::now();
  auto page = fetch_for_owner(login, owner, "2", cursor, 6);
  if (!page) {
    const std::string shortened = concise_archive_error(page.error());
    auto db = open_database(host);
    if (!db) return fail(db.error());
    auto st = db->prepare(
        "UPDATE archive_skips SET retry_count=retry_count+1,last_retry_at=?2,error=?3 WHERE "
        "id=?1 AND owner_uin=?4");
    if (!st) return fail("保存异常重试失败结果失败", st.error());
    Result<void> ok = st->bind(1, id);
    if (ok) ok = st->bind(2, retry_time);
    if (ok) ok = st->bind(3, shortened);
    if (ok) ok = st->bind(4, owner);
    if (ok) ok = st->run();
    if (!ok) return fail("保存异常重试失败结果失败", ok.error());
    return ArchiveSkipRetryResult{false, "重试仍然失败：" + shortened, 0};
  }

  auto written = save_retried_page(host, owner, page->feeds);
  if (!written) return fail(written.error());
  {
    auto db = open_database(host);
    if (!db) return fail(db.error());
    auto st = db->prepare(
        "UPDATE archive_skips SET retry_count=retry_count+1,last_retry_at=?2, "
        "resolved_at=?2,recovered_records=?3 WHERE id=?1 AND owner_uin=?4");
    if (!st) return fail("更新异常重试结果失败", st.error());
    Result<void> ok = st->bind(1, id);
    if (ok) ok = st->bind(2, retry_time);
    if (ok) ok = st->bind(3, static_cast<int64_t>(*written));
    if (ok) ok = st->bind(4, owner);
    if (ok) ok = st->run();
    if (!ok) return fail("更新异常重试结果失败", ok.error());
  }
  auto count = unresolved_skip_count(host, owner);
  if (!count) return fail(count.error());
  set_progress(state, [&](ArchiveProgress& p) { p.skipped = *count; });
  return ArchiveSkipRetryResult{true,
                                "重试成功，已恢复 " + std::to_string(*written) + " 条接口记录",
                                static_cast<uint64_t>(*written)};
}

Result<ArchiveSkipBatchRetryResult> retry_all_archive_skips(app::Host& host,
                                                            qlogin::QLoginState& login,
                                                            ArchiveState& state,
                                                            uint64_t interval_ms) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  const std::string owner = auth->uin;

  // The status test and the claim happen under one hold of the progress lock, the same hold in
  // which a starting task tests the flag, so a task and a batch never run together.
  auto claimed = with_progress(state, [&](ArchiveProgress& p) -> Result<void> {
    if (p.status == "running") return fail("归档任务运行时不能批量重试，请先取消任务");
    if (state.deletions > 0) return fail(kDeletionRunning);
    bool expected = false;
    if (!state.batch_retry_running.compare_exchange_strong(expected, true))
      return fail("已有批量重试在进行中");
    return {};
  });
  if (!claimed) return fail(claimed.error());

  auto ids = unresolved_skip_ids(host, owner);
  if (!ids) {
    state.batch_retry_running.store(false);
    return fail(ids.error());
  }
  ArchiveSkipBatchRetryResult counts;
  counts.total = static_cast<uint32_t>(std::min<size_t>(ids->size(), UINT32_MAX));
  state.batch_cancel_requested.store(false);

  for (size_t i = 0; i < ids->size(); ++i) {
    if (state.batch_cancel_requested.load()) break;
    const uint32_t current = static_cast<uint32_t>(i + 1);
    publish_batch(state, counts, current);
    auto result = retry_single_skip(host, login, state, owner, (*ids)[i]);
    if (!result) {
      if (result.error().starts_with("请求频率保护中")) break;
      ++counts.failed;
    } else if (result->success) {
      ++counts.recovered;
      counts.recovered_records += result->recovered_records;
    } else {
      ++counts.failed;
    }
    publish_batch(state, counts, current);
    if (!sleep_unless_cancelled(state, jittered_wait_ms(interval_ms))) break;
  }

  // The progress and the cancel flag are cleared before the running flag is released, so a new
  // batch that claims the flag right away keeps its own cancel request and progress.
  set_progress(state, [](ArchiveProgress& p) { p.batch_retry.reset(); });
  state.batch_cancel_requested.store(false);
  state.batch_retry_running.store(false);
  return counts;
}

Result<uint64_t> clear_resolved_archive_skips(app::Host& host, qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto st = db->prepare("DELETE FROM archive_skips WHERE owner_uin=?1 AND resolved_at IS NOT NULL");
  if (!st) return fail("清理已恢复的异常跳过记录失败", st.error());
  if (auto b = st->bind(1, auth->uin); !b) return fail("清理已恢复的异常跳过记录失败", b.error());
  if (auto r = st->run(); !r) return fail("清理已恢复的异常跳过记录失败", r.error());
  return static_cast<uint64_t>(db->changes());
}

}  // namespace archive
