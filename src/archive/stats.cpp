/*
 * Answers three questions about an archive: its totals, who interacted with the owner, and who did
 * so most. Each of these queries takes the logged-in owner's uin first, then opens the database,
 * binds the uin as ?1 and turns the rows into plain structs; the first failed step ends the call
 * with an error. The two people queries share one SELECT and one row loop, and differ in sort
 * order, limit and row reader. The append_json overloads then write the structs out as JSON.
 */
#include "archive/stats.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "archive/database.h"
#include "archive/records.h"
#include "common/sqlite.h"
#include "qlogin/session.h"

namespace archive {

// The per-person counts are a derived table (see the database's schema) holding per person, type
// and name the number of events and the latest time: a few rows per person instead of every event.
#define ACTOR_COUNTS                                                             \
  "SELECT actor_uin,COALESCE(MAX(NULLIF(actor_name,'')),actor_uin),SUM(events)," \
  "SUM(CASE WHEN event_type=217 THEN events ELSE 0 END),"                        \
  "SUM(CASE WHEN event_type IN (2,311) THEN events ELSE 0 END),MAX(last_at) "    \
  "FROM archive_feed_actor_counts WHERE owner_uin=?1 AND actor_uin<>?1 GROUP BY actor_uin "

// Equal counts (and times) keep the order the earlier grouping of every event row gave them.
const char* const kInteractorsSql = ACTOR_COUNTS "ORDER BY SUM(events) DESC,actor_uin DESC";

// The later sort keys make the order complete: equal counts go to the person with the latest
// event, equal times to the greater actor_uin. So LIMIT cuts at the same place on each run over
// the same rows.
const char* const kRankingSql =
    ACTOR_COUNTS "ORDER BY SUM(events) DESC,MAX(last_at) DESC,actor_uin DESC LIMIT ?2";

#undef ACTOR_COUNTS

const char* const kPostCountSql = "SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin=?1";
// Both sums come from the derived tables (see the database's schema), which hold per post its
// usable picture count and per event type its feed rows: a few thousand index entries instead of
// every stored picture block and every feed row.
const char* const kEventCountsSql =
    "SELECT COALESCE(SUM(CASE WHEN event_type=217 THEN events ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN event_type IN (2,311) THEN events ELSE 0 END),0) "
    "FROM archive_feed_type_counts WHERE owner_uin=?1";
// SUM over no rows is NULL, so COALESCE makes an owner without media rows read as 0.
const char* const kPictureCountSql =
    "SELECT COALESCE(SUM(pictures),0) FROM archive_dynamic_media WHERE owner_uin=?1";

namespace {

// SQLite integers are signed and the totals are not. A negative value becomes 0 instead of
// wrapping, so -1 does not turn into 18446744073709551615.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

Result<uint64_t> count_column(const common::sqlite::Statement& row, int column) {
  auto v = row.column_i64(column);
  if (!v) return fail(v.error());
  return non_negative(*v);
}

// The columns both people queries start with: the uin, the name shown, then three counts.
Result<void> read_person(const common::sqlite::Statement& row, std::string& uin,
                         std::string& nickname, std::initializer_list<uint64_t*> counts) {
  auto uin_text = row.column_text(0);
  if (!uin_text) return fail(uin_text.error());
  uin = std::move(*uin_text);
  auto name = row.column_text(1);
  if (!name) return fail(name.error());
  nickname = std::move(*name);
  // The pointers are filled in list order from column 2 on, so a caller's list must follow the
  // SELECT: event count, likes, comments.
  int column = 2;
  for (uint64_t* count : counts) {
    auto v = count_column(row, column++);
    if (!v) return fail(v.error());
    *count = *v;
  }
  return {};
}

// Binds the owner, steps once and reads `columns` integers of the single row.
Result<std::vector<uint64_t>> read_counts(common::sqlite::Database& db, const char* sql,
                                          const std::string& owner, int columns) {
  auto s = db.prepare(sql);
  if (!s) return fail(s.error());
  if (auto bound = s->bind(1, owner); !bound) return fail(bound.error());
  auto stepped = s->step();
  if (!stepped) return fail(stepped.error());
  // An aggregate SELECT without GROUP BY yields one row even over an empty table, so having no row
  // here is an error and not a count of 0.
  if (!*stepped) return fail("query returned no rows");
  std::vector<uint64_t> counts;
  for (int i = 0; i < columns; ++i) {
    auto v = count_column(*s, i);
    if (!v) return fail(v.error());
    counts.push_back(*v);
  }
  return counts;
}

// Collects the rows of an already bound statement, with reader turning the current row into a T. A
// failed step and a failed conversion carry different messages, and either one drops the people
// read so far.
template <class T, class Reader>
Result<std::vector<T>> read_people(common::sqlite::Statement& s, Reader reader,
                                   const char* step_error, const char* row_error) {
  std::vector<T> people;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return fail(step_error, stepped.error());
    if (!*stepped) break;
    auto person = reader(s);
    if (!person) return fail(row_error, person.error());
    people.push_back(std::move(*person));
  }
  return people;
}

}  // namespace

void append_json(std::string& out, const ArchiveOverview& o) {
  JsonObject(out)
      .field("dynamics", o.dynamics)
      .field("pictures", o.pictures)
      .field("comments", o.comments)
      .field("likes", o.likes)
      .field("databaseBytes", o.database_bytes);
}

void append_json(std::string& out, const Interactor& p) {
  JsonObject(out)
      .field("uin", p.uin)
      .field("nickname", p.nickname)
      .field("likes", p.likes)
      .field("comments", p.comments)
      .field("total", p.total)
      .field("lastAt", p.last_at);
}

void append_json(std::string& out, const InteractionRank& p) {
  JsonObject(out)
      .field("uin", p.uin)
      .field("nickname", p.nickname)
      .field("interactions", p.interactions)
      .field("likes", p.likes)
      .field("comments", p.comments);
}

void append_json(std::string& out, const std::vector<Interactor>& list) {
  append_json_array(out, list);
}
void append_json(std::string& out, const std::vector<InteractionRank>& list) {
  append_json_array(out, list);
}

Result<Interactor> interactor_from_row(const common::sqlite::Statement& row) {
  Interactor p;
  // total comes first because column 2 sums all event types, so it can exceed likes plus comments:
  // 5 likes, 2 comments and 1 event of another type give a total of 8.
  if (auto read = read_person(row, p.uin, p.nickname, {&p.total, &p.likes, &p.comments}); !read)
    return fail(read.error());
  auto last = row.column_i64(5);
  if (!last) return fail(last.error());
  p.last_at = *last;
  return p;
}

// Reads columns 0 to 4. The ranking query also returns the latest time in column 5, which is left
// unread here.
Result<InteractionRank> interaction_rank_from_row(const common::sqlite::Statement& row) {
  InteractionRank p;
  if (auto read = read_person(row, p.uin, p.nickname, {&p.interactions, &p.likes, &p.comments});
      !read)
    return fail(read.error());
  return p;
}

Result<ArchiveOverview> get_archive_overview(app::Host& host, qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  // The path is needed besides the connection because the size at the end is taken from the file
  // itself.
  auto path = database_path(host);
  if (!path) return fail(path.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());

  ArchiveOverview overview;
  auto posts = read_counts(*db, kPostCountSql, auth->uin, 1);
  if (!posts) return fail("统计原动态失败", posts.error());
  overview.dynamics = (*posts)[0];
  auto events = read_counts(*db, kEventCountsSql, auth->uin, 2);
  if (!events) return fail("统计互动记录失败", events.error());
  // The indexes follow the SELECT: the sum for type 217 comes first, the one for types 2 and 311
  // second.
  overview.likes = (*events)[0];
  overview.comments = (*events)[1];

  auto pictures = db->prepare(kPictureCountSql);
  if (!pictures) return fail("读取图片统计失败", pictures.error());
  if (auto bound = pictures->bind(1, auth->uin); !bound)
    return fail("查询图片统计失败", bound.error());
  auto summed = pictures->step();
  if (!summed) return fail("查询图片统计失败", summed.error());
  overview.pictures = *summed ? non_negative(pictures->column_i64(0).value_or(0)) : 0;

  // With an error_code, file_size reports failure through ec instead of throwing. The size then
  // reads 0 and the counts are still returned.
  std::error_code ec;
  auto size = std::filesystem::file_size(*path, ec);
  overview.database_bytes = ec ? 0 : static_cast<uint64_t>(size);
  return overview;
}

// Returns one entry per person with counted events, the owner excluded by the query, with no upper
// limit on the length of the list.
Result<std::vector<Interactor>> list_interactors(app::Host& host, qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto s = db->prepare(kInteractorsSql);
  if (!s) return fail("准备联系人查询失败", s.error());
  if (auto bound = s->bind(1, auth->uin); !bound) return fail("查询联系人失败", bound.error());
  return read_people<Interactor>(*s, interactor_from_row, "查询联系人失败", "读取联系人失败");
}

Result<std::vector<InteractionRank>> get_interaction_ranking(app::Host& host,
                                                             qlogin::QLoginState& login,
                                                             uint32_t limit) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());
  // Keeps the limit within 1 to 50: 0 becomes 1, 20 stays 20, 500 becomes 50. SQLite takes a
  // negative LIMIT as no limit, which this range rules out.
  const int64_t effective = limit == 0 ? 1 : std::min<uint32_t>(limit, 50);
  auto s = db->prepare(kRankingSql);
  if (!s) return fail("准备互动排行榜查询失败", s.error());
  auto bound = s->bind(1, auth->uin);
  // The second bind runs only if the first one worked, so the check below covers both.
  if (bound) bound = s->bind(2, effective);
  if (!bound) return fail("查询互动排行榜失败", bound.error());
  return read_people<InteractionRank>(*s, interaction_rank_from_row, "查询互动排行榜失败",
                                      "读取互动排行榜失败");
}

}  // namespace archive
