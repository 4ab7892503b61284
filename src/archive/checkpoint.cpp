/*
 * Keeps the archiving task's bookkeeping in the store: where to resume, how many page requests the
 * current window has used, and which positions were skipped. Each function opens the database for
 * itself, so no state is shared between calls except through the tables. Skips are identified by
 * owner, cursor offset and base time; record_archive_skip writes under that key and
 * known_skip_advance looks it up again. Only the page reservation needs an explicit transaction,
 * because it decides on a value that it then changes.
 */
#include "archive/checkpoint.h"

#include <limits>

#include "archive/database.h"
#include "archive/state.h"
#include "common/clock.h"
#include "common/text.h"

namespace archive {
namespace {

using common::sqlite::Database;
using common::sqlite::Transaction;

// Adds the window length without overflowing: a start of 1000 gives 1600, and a start too close to
// the largest int64 gives that largest value.
int64_t window_end(int64_t started_at) {
  int64_t end;
  if (__builtin_add_overflow(started_at, kRateWindowSeconds, &end)) {
    return std::numeric_limits<int64_t>::max();
  }
  return end;
}

}  // namespace

Result<std::optional<ArchiveCheckpoint>> load_checkpoint(app::Host& host, std::string_view owner) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  constexpr const char* kMessage = "读取归档续传位置失败";
  auto statement = db->prepare(
      "SELECT attach_info,pages,fetched,saved,updated_at FROM archive_checkpoints "
      "WHERE owner_uin=?1");
  if (!statement) return fail(kMessage, statement.error());
  if (auto bound = statement->bind(1, owner); !bound) return fail(kMessage, bound.error());
  auto row = statement->step();
  if (!row) return fail(kMessage, row.error());
  // A missing row is a normal answer, not a failure: there is nothing to resume.
  if (!*row) return std::optional<ArchiveCheckpoint>();

  auto attach_info = statement->column_text(0);
  if (!attach_info) return fail(kMessage, attach_info.error());
  // Tested before the counters are read, so a row with a blank cursor counts as absent even if its
  // counters are invalid. The cursor itself is stored untrimmed.
  if (common::text::trim(*attach_info).empty()) return std::optional<ArchiveCheckpoint>();
  ArchiveCheckpoint checkpoint;
  checkpoint.attach_info = std::move(*attach_info);
  auto pages = statement->column_i64(1);
  auto fetched = statement->column_i64(2);
  auto saved = statement->column_i64(3);
  auto updated_at = statement->column_i64(4);
  // All four columns are read first and then checked in select order, so the error reported is
  // that of the first bad one.
  for (const auto* column : {&pages, &fetched, &saved, &updated_at}) {
    if (!*column) return fail(kMessage, column->error());
  }
  // SQLite integers are signed 64-bit, so the range is checked before narrowing. Without this a
  // stored 4294967296 would become 0 pages in the cast below.
  if (*pages < 0 || *pages > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return fail(kMessage, "pages out of range: " + std::to_string(*pages));
  }
  if (*fetched < 0) return fail(kMessage, "fetched out of range: " + std::to_string(*fetched));
  if (*saved < 0) return fail(kMessage, "saved out of range: " + std::to_string(*saved));
  checkpoint.pages = static_cast<uint32_t>(*pages);
  checkpoint.fetched = static_cast<uint64_t>(*fetched);
  checkpoint.saved = static_cast<uint64_t>(*saved);
  checkpoint.updated_at = *updated_at;
  return std::optional(std::move(checkpoint));
}

// Picks one of three writes from the stored window: insert when the owner has none, restart when
// it has expired, add one otherwise. The request is counted here, before it is sent, so a caller
// that reserves and then does not send has still used a place.
Result<std::optional<int64_t>> reserve_archive_page(app::Host& host, std::string_view owner) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  const int64_t now = archive::now();
  constexpr const char* kReadMessage = "读取归档请求频率失败";
  // Read and write under one write lock, so that the task and a single retry reserving at the
  // same moment cannot both be admitted on the same count.
  auto transaction = Transaction::begin(*db, Transaction::Mode::Immediate);
  if (!transaction) return fail(kReadMessage, transaction.error());
  auto statement = db->prepare(
      "SELECT window_started_at,requested_pages FROM archive_rate_limits WHERE owner_uin=?1");
  if (!statement) return fail(kReadMessage, statement.error());
  if (auto bound = statement->bind(1, owner); !bound) return fail(kReadMessage, bound.error());
  auto row = statement->step();
  if (!row) return fail(kReadMessage, row.error());

  // The defaults describe the first request of an owner without a row; the branches below replace
  // the statement together with its error message.
  const char* message = "创建归档频率窗口失败";
  std::string_view sql =
      "INSERT INTO archive_rate_limits(owner_uin,window_started_at,requested_pages) "
      "VALUES (?1,?2,1)";
  bool binds_now = true;
  if (*row) {
    auto started_at = statement->column_i64(0);
    if (!started_at) return fail(kReadMessage, started_at.error());
    auto requested = statement->column_i64(1);
    if (!requested) return fail(kReadMessage, requested.error());
    // A clock set back (now before the start) would otherwise keep a full window closed for as
    // long as the clock was moved back; it starts a new window instead.
    int64_t elapsed = 0;
    // The order matters: the clock check comes first, then the subtraction, which counts as
    // expired if it overflows, and only then is elapsed meaningful. With a start of 1000, a time
    // of 1599 is still inside the window and 1600 begins a new one.
    const bool expired = now < *started_at || __builtin_sub_overflow(now, *started_at, &elapsed) ||
                         elapsed >= kRateWindowSeconds;
    // A stored count of 299 still admits the request and becomes 300; the next one is refused.
    // This return writes nothing, so refused requests do not add to the count.
    if (!expired && *requested >= kRateWindowPages) {
      return std::optional<int64_t>(window_end(*started_at));
    }
    if (expired) {
      // The restart sets the count to 1, not 0, because the present request is the first of the
      // new window.
      message = "重置归档频率窗口失败";
      sql =
          "UPDATE archive_rate_limits SET window_started_at=?2,requested_pages=1 "
          "WHERE owner_uin=?1";
    } else {
      message = "记录归档请求频率失败";
      sql = "UPDATE archive_rate_limits SET requested_pages=requested_pages+1 WHERE owner_uin=?1";
      // The increment has no ?2, and binding a parameter that a statement does not have is an
      // error in SQLite.
      binds_now = false;
    }
  }
  auto write = db->prepare(sql);
  if (!write) return fail(message, write.error());
  if (auto bound = write->bind(1, owner); !bound) return fail(message, bound.error());
  if (binds_now) {
    if (auto bound = write->bind(2, now); !bound) return fail(message, bound.error());
  }
  if (auto ran = write->run(); !ran) return fail(message, ran.error());
  // The request is admitted only once the count is committed; a failed commit is returned as an
  // error, not as permission.
  if (auto committed = transaction->commit(); !committed) return fail(message, committed.error());
  return std::optional<int64_t>();
}

Result<void> record_archive_skip(app::Host& host, std::string_view owner,
                                 const ArchiveSkipRecord& record) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  constexpr const char* kMessage = "保存异常跳过记录失败";
  // An upsert: a second skip at the same owner, offset and base time replaces the earlier details
  // instead of adding a row. It also clears resolved_at and recovered_records, so a position that
  // was resolved counts as unresolved again. ON CONFLICT needs a unique index over exactly these
  // three columns.
  auto statement = db->prepare(
      "INSERT INTO archive_skips (owner_uin,cursor,resume_cursor,page_number,cursor_offset,"
      "offset_advance,base_time,error,skipped_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) "
      "ON CONFLICT(owner_uin,cursor_offset,base_time) DO UPDATE SET "
      "cursor=excluded.cursor,resume_cursor=excluded.resume_cursor,"
      "page_number=excluded.page_number,offset_advance=excluded.offset_advance,"
      "error=excluded.error,skipped_at=excluded.skipped_at,"
      "resolved_at=NULL,recovered_records=0");
  if (!statement) return fail(kMessage, statement.error());
  const std::string error = concise_archive_error(record.error);
  // All binds run while the list is built; the loop then looks for the first that failed, so the
  // order has to follow the numbered parameters only for reading.
  for (auto step :
       {statement->bind(1, owner), statement->bind(2, record.cursor),
        statement->bind(3, record.resume_cursor),
        statement->bind(4, static_cast<int64_t>(record.page_number)),
        statement->bind(5, record.details.offset), statement->bind(6, record.offset_advance),
        statement->bind(7, record.details.basetime), statement->bind(8, error),
        statement->bind(9, archive::now())}) {
    if (!step) return fail(kMessage, step.error());
  }
  if (auto ran = statement->run(); !ran) return fail(kMessage, ran.error());
  return {};
}

Result<uint32_t> unresolved_skip_count(app::Host& host, std::string_view owner) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  constexpr const char* kMessage = "读取异常跳过数量失败";
  auto statement =
      db->prepare("SELECT COUNT(*) FROM archive_skips WHERE owner_uin=?1 AND resolved_at IS NULL");
  if (!statement) return fail(kMessage, statement.error());
  if (auto bound = statement->bind(1, owner); !bound) return fail(kMessage, bound.error());
  auto row = statement->step();
  if (!row) return fail(kMessage, row.error());
  if (!*row) return uint32_t{0};
  auto count = statement->column_i64(0);
  if (!count) return fail(kMessage, count.error());
  if (*count <= 0) return uint32_t{0};
  // A count beyond uint32 is reported as the largest uint32 instead of wrapping round to a small
  // number.
  if (*count > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(*count);
}

Result<std::optional<std::pair<int64_t, std::string>>> known_skip_advance(
    app::Host& host, std::string_view owner, const FeedCursorDetails& details) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  constexpr const char* kMessage = "读取已知异常位置失败";
  // Uses the same three key columns as the upsert in record_archive_skip, so at most one row can
  // match. A resolved skip does not match and is answered as unknown.
  auto statement = db->prepare(
      "SELECT offset_advance,error FROM archive_skips WHERE owner_uin=?1 AND cursor_offset=?2 "
      "AND base_time=?3 AND resolved_at IS NULL");
  if (!statement) return fail(kMessage, statement.error());
  for (auto step : {statement->bind(1, owner), statement->bind(2, details.offset),
                    statement->bind(3, details.basetime)}) {
    if (!step) return fail(kMessage, step.error());
  }
  auto row = statement->step();
  if (!row) return fail(kMessage, row.error());
  if (!*row) return std::optional<std::pair<int64_t, std::string>>();
  auto advance = statement->column_i64(0);
  if (!advance) return fail(kMessage, advance.error());
  auto error = statement->column_text(1);
  if (!error) return fail(kMessage, error.error());
  return std::optional(std::pair(*advance, std::move(*error)));
}

}  // namespace archive
