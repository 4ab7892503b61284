#include "archive/media.h"

#include <algorithm>
#include <limits>

#include "archive/database.h"
#include "archive/records.h"
#include "archive/stored_json.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "qlogin/session.h"

namespace archive {
namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Addresses rarely carry white space: when both ends are plain ASCII characters other than white
// space there is nothing to trim (a multi-byte space would start or end with a non-ASCII byte).
std::string trimmed(std::string text) {
  if (!text.empty()) {
    unsigned char first = text.front(), last = text.back();
    if (first < 0x80 && !ascii_space(first) && last < 0x80 && !ascii_space(last)) return text;
  }
  return common::text::trim(text);
}

void add_trimmed(std::vector<std::string>& out, std::optional<std::string> text) {
  if (!text) return;
  std::string kept = trimmed(std::move(*text));
  if (!kept.empty()) out.push_back(std::move(kept));
}

bool usable(const std::optional<std::string>& text) { return text && !trimmed(*text).empty(); }

// Whether the element yields at least one candidate, without building the list.
bool has_candidate(const JsonRef& element) {
  JsonRef photourl = element.member("photourl");
  if (!photourl.valid()) return false;
  for (const JsonRef& source :
       photourl.is_array() ? photourl.elements() : photourl.values_by_key()) {
    if (usable(source.member("url").string())) return true;
  }
  return usable(element.member("busi_param").member("-1").string());
}

std::optional<std::vector<std::string>> candidates_of(const JsonRef& element) {
  JsonRef photourl = element.member("photourl");
  if (!photourl.valid()) return std::nullopt;
  std::vector<std::string> found;
  // Objects are visited in byte order of their keys ("0", "1", "10", "2"), whatever order QQ sent.
  for (const JsonRef& source :
       photourl.is_array() ? photourl.elements() : photourl.values_by_key()) {
    add_trimmed(found, source.member("url").string());
  }
  add_trimmed(found, element.member("busi_param").member("-1").string());

  std::vector<std::string> kept;
  kept.reserve(found.size());
  for (std::string& url : found) {
    if (url.starts_with("//")) url.insert(0, "https:");
    if (std::find(kept.begin(), kept.end(), url) == kept.end()) kept.push_back(std::move(url));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<StoredJson> parse_block(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return StoredJson::parse(*text);
}

std::vector<std::string> video_urls_of(const JsonRef& doc) {
  std::vector<std::string> urls;
  if (auto first = doc.member("videourl").string()) urls.push_back(std::move(*first));
  JsonRef more = doc.member("videourls");
  if (more.is_object()) {
    for (const JsonRef& value : more.values_by_key()) {
      auto url = value.member("url").string();
      if (url && std::find(urls.begin(), urls.end(), *url) == urls.end())
        urls.push_back(std::move(*url));
    }
  }
  return urls;
}

std::optional<std::string> video_cover_url_of(const JsonRef& doc) {
  JsonRef cover = doc.member("coverurl");
  if (cover.is_array()) {
    auto elements = cover.elements();
    if (elements.empty()) return std::nullopt;
    return elements.front().member("url").string();
  }
  if (cover.is_object()) {
    // A member named "0" is what the pointer /coverurl/0/url reaches, so it answers before keys
    // that sort earlier.
    if (auto url = cover.member("0").member("url").string()) return url;
    for (const JsonRef& value : cover.values_by_key()) {
      if (auto url = value.member("url").string()) return url;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::vector<std::string>> picture_url_candidates(
    const std::optional<std::string>& pictures_json) {
  std::vector<std::vector<std::string>> pictures;
  auto doc = parse_block(pictures_json);
  if (!doc) return pictures;
  JsonRef list = doc->root().member("picdata").member("pic");
  for (const JsonRef& element : list.elements()) {
    if (auto candidates = candidates_of(element)) pictures.push_back(std::move(*candidates));
  }
  return pictures;
}

uint64_t picture_count(const std::optional<std::string>& pictures_json) {
  if (!pictures_json) return 0;
  auto doc = StoredJson::parse(*pictures_json);
  if (!doc) return 0;
  uint64_t count = 0;
  for (const JsonRef& element : doc->root().member("picdata").member("pic").elements()) {
    if (has_candidate(element)) ++count;
  }
  return count;
}

std::vector<std::string> picture_urls(const std::optional<std::string>& pictures_json) {
  std::vector<std::string> urls;
  for (auto& candidates : picture_url_candidates(pictures_json)) {
    urls.push_back(std::move(candidates.front()));
  }
  return urls;
}

std::vector<std::string> video_urls(const std::optional<std::string>& video_json) {
  auto doc = parse_block(video_json);
  return doc ? video_urls_of(doc->root()) : std::vector<std::string>{};
}

std::optional<std::string> video_cover_url(const std::optional<std::string>& video_json) {
  auto doc = parse_block(video_json);
  return doc ? video_cover_url_of(doc->root()) : std::nullopt;
}

VideoAddresses video_addresses(const std::optional<std::string>& video_json) {
  auto doc = parse_block(video_json);
  if (!doc) return {};
  return {video_urls_of(doc->root()), video_cover_url_of(doc->root())};
}

void append_json(std::string& out, const ArchiveMediaItem& item) {
  JsonObject(out)
      .field("key", item.key)
      .field("dynamicId", item.dynamic_id)
      .field("mediaType", item.media_type)
      .field("pictureIndex", item.picture_index)
      .field("url", item.url)
      .field("coverUrl", item.cover_url)
      .field("publishedAt", item.published_at)
      .field("authorUin", item.author_uin)
      .field("authorName", item.author_name)
      .field("content", item.content);
}

void append_json(std::string& out, const ArchiveMediaPage& page) {
  JsonObject(out).field("items", page.items).field("total", page.total).field("years", page.years);
}

std::vector<int32_t> read_media_years(common::sqlite::Statement& statement) {
  std::vector<int32_t> years;
  while (true) {
    auto row = statement.step();
    if (!row || !*row) break;
    auto year = statement.column_i64(0);
    if (!year || *year < std::numeric_limits<int32_t>::min() ||
        *year > std::numeric_limits<int32_t>::max()) {
      continue;
    }
    years.push_back(static_cast<int32_t>(*year));
  }
  return years;
}

// The timeline reads the derived media table (see the database's schema) through its timeline
// index, which holds exactly the posts of the timeline in timeline order with their picture count
// and video flag: total and page come from the index alone, and only the page's posts are read
// and parsed. A post's year is the local calendar year SQLite's 'localtime' gives; evaluating it
// for every post costs more than the rest of the command, so a year is turned into the range of
// times it covers (see year_range) wherever that range can be checked.
#define TIMELINE_ROWS                                                          \
  "FROM archive_dynamic_media INDEXED BY idx_archive_dynamic_media_timeline\n" \
  "WHERE owner_uin=?1 AND category IN ('self','other') AND media_blocks=1\n"
#define LOCAL_YEAR(time) "CAST(strftime('%Y'," time ",'unixepoch','localtime') AS INTEGER)"

const char* const kYearsSql =
    "SELECT DISTINCT " LOCAL_YEAR("published_at") " " TIMELINE_ROWS "ORDER BY 1 DESC";
const char* const kMediaSql =
    "SELECT dynamic_id,pictures,video " TIMELINE_ROWS "ORDER BY published_at ASC,dynamic_id ASC";
const char* const kMediaOfYearSql = "SELECT dynamic_id,pictures,video " TIMELINE_ROWS
                                    "AND " LOCAL_YEAR("published_at") "=?2\n"
                                    "ORDER BY published_at ASC,dynamic_id ASC";
const char* const kMediaInRangeSql = "SELECT dynamic_id,pictures,video " TIMELINE_ROWS
                                     "AND published_at>=?2 AND published_at<=?3\n"
                                     "ORDER BY published_at ASC,dynamic_id ASC";
const char* const kMediaPostSql =
    "SELECT id,published_at,content,author_uin,author_name,pictures_json,video_json "
    "FROM archive_dynamics WHERE id=?1";

namespace {

// The latest and earliest time of the timeline, and the latest before ?2. Values that are not
// integers sort last and then fail the integer read, which leaves the years to the full
// conversion.
const char* const kLatestSql =
    "SELECT published_at " TIMELINE_ROWS "ORDER BY published_at DESC LIMIT 1";
const char* const kEarliestSql =
    "SELECT published_at " TIMELINE_ROWS "ORDER BY published_at ASC LIMIT 1";
const char* const kLatestBeforeSql =
    "SELECT published_at " TIMELINE_ROWS "AND published_at<?2 ORDER BY published_at DESC LIMIT 1";
// The first and last second of a local year and the years of the seconds around both ends.
const char* const kYearRangeSql =
    "SELECT lo,hi," LOCAL_YEAR("lo-1") "," LOCAL_YEAR("lo") "," LOCAL_YEAR("hi") "," LOCAL_YEAR(
        "hi+1") " FROM (SELECT CAST(strftime('%s',printf('%04d-01-01 00:00:00',?1),'utc') AS "
                "INTEGER) AS lo,CAST(strftime('%s',printf('%04d-01-01 00:00:00',?1+1),'utc') AS "
                "INTEGER)-1 AS hi)";
const char* const kYearOfSql = "SELECT " LOCAL_YEAR("?1");

#undef TIMELINE_ROWS
#undef LOCAL_YEAR

struct TimeRange {
  int64_t first = 0;
  int64_t last = 0;
};

// The seconds SQLite hands to the C library's localtime as they are (1970-01-01 to 2038-01-18 UTC).
// Outside them it first shifts the date into an equivalent year of that span, so that the local
// year can go backwards across 1970 or 2038 in a zone whose offset differs between the two years;
// ranges are used only inside this span.
constexpr TimeRange kDirectlyConverted{0, 2147385600};

bool directly_converted(const TimeRange& range) {
  return range.first >= kDirectlyConverted.first && range.last <= kDirectlyConverted.last;
}

// SQLite's local year of one time.
std::optional<int64_t> local_year(common::sqlite::Database& db, int64_t time) {
  auto s = db.prepare(kYearOfSql);
  if (!s || !s->bind(1, time) || !s->step().value_or(false)) return std::nullopt;
  auto value = s->column_i64(0);
  return value ? std::optional(*value) : std::nullopt;
}

// The seconds whose local year is `year`, when SQLite's own conversion confirms both ends (the
// first second and the one before it, the last second and the one after it) and the range lies
// where SQLite converts directly. Local time then only moves forward across a new year, so every
// second in between has that year too. Nothing when a check fails, and the caller converts every
// post instead.
std::optional<TimeRange> year_range(common::sqlite::Database& db, int64_t year) {
  auto s = db.prepare(kYearRangeSql);
  if (!s || !s->bind(1, year) || !s->step().value_or(false)) return std::nullopt;
  int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    auto read = s->column_i64(i);
    if (!read) return std::nullopt;
    v[i] = *read;
  }
  if (v[2] != year - 1 || v[3] != year || v[4] != year || v[5] != year + 1) return std::nullopt;
  const TimeRange range{v[0], v[1]};
  if (!directly_converted(range)) return std::nullopt;
  return range;
}

// Whether every post of the timeline lies where SQLite converts directly (or there is none):
// only then does a year's range hold exactly the posts of that year.
bool timeline_directly_converted(common::sqlite::Database& db, const std::string& owner) {
  for (const char* sql : {kEarliestSql, kLatestSql}) {
    auto s = db.prepare(sql);
    if (!s || !s->bind(1, owner)) return false;
    auto more = s->step();
    if (!more) return false;
    if (!*more) return true;
    auto time = s->column_i64(0);
    if (!time || *time < kDirectlyConverted.first || *time > kDirectlyConverted.last) return false;
  }
  return true;
}

// Newest first, one range lookup per year instead of one conversion per post; nothing when a time
// or a year cannot be checked, and the caller then converts every post.
std::optional<std::vector<int32_t>> years_by_range(common::sqlite::Database& db,
                                                   const std::string& owner) {
  std::vector<int32_t> years;
  auto latest = db.prepare(kLatestSql);
  auto latest_before = db.prepare(kLatestBeforeSql);
  if (!latest || !latest_before) return std::nullopt;
  std::optional<int64_t> before;
  while (true) {
    common::sqlite::Statement& s = before ? *latest_before : *latest;
    (void)s.reset();
    if (!s.bind(1, owner) || (before && !s.bind(2, *before))) return std::nullopt;
    auto more = s.step();
    if (!more) return std::nullopt;
    if (!*more) break;
    auto time = s.column_i64(0);
    if (!time) return std::nullopt;
    auto year = local_year(db, *time);
    if (!year || *year < INT32_MIN || *year > INT32_MAX) return std::nullopt;
    auto range = year_range(db, *year);
    if (!range || *time < range->first || *time > range->last) return std::nullopt;
    years.push_back(static_cast<int32_t>(*year));
    before = range->first;
  }
  return years;
}

struct MediaRow {
  int64_t id = 0;
  int64_t published_at = 0;
  std::optional<std::string> content, author_uin, author_name, pictures_json, video_json;
};

Result<MediaRow> read_media_row(const common::sqlite::Statement& s) {
  MediaRow row;
  auto id = s.column_i64(0);
  if (!id) return fail(id.error());
  row.id = *id;
  auto published = s.column_i64(1);
  if (!published) return fail(published.error());
  row.published_at = *published;
  std::optional<std::string>* texts[] = {&row.content, &row.author_uin, &row.author_name,
                                         &row.pictures_json, &row.video_json};
  for (int i = 0; i < 5; ++i) {
    auto text = s.column_opt_text(2 + i);
    if (!text) return fail(text.error());
    *texts[i] = std::move(*text);
  }
  return row;
}

// Builds the row's entries, keeping only those whose timeline position falls in [from, to); the
// position counter moves for every entry, so `total` stays exact without keeping the rest.
void append_entries(std::vector<ArchiveMediaItem>& page, uint64_t& position, uint64_t from,
                    uint64_t to, MediaRow& row) {
  auto make = [&](std::string key, const char* type) {
    ArchiveMediaItem item;
    item.key = std::move(key);
    item.dynamic_id = row.id;
    item.media_type = type;
    item.published_at = row.published_at;
    item.author_uin = row.author_uin;
    item.author_name = row.author_name;
    item.content = row.content;
    return item;
  };
  const std::string id = std::to_string(row.id);
  // Rows outside the page only move the position; their addresses are never built.
  const uint64_t count = picture_count(row.pictures_json);
  const bool on_page = count && position < to && position + count > from;
  auto pictures = on_page ? picture_urls(row.pictures_json) : std::vector<std::string>{};
  for (size_t i = 0; i < count; ++i, ++position) {
    if (position < from || position >= to) continue;
    ArchiveMediaItem item = make(id + "-photo-" + std::to_string(i), "photo");
    item.picture_index = i;
    item.url = std::move(pictures[i]);
    page.push_back(std::move(item));
  }
  auto video = video_addresses(row.video_json);
  if (video.urls.empty()) return;
  if (position >= from && position < to) {
    ArchiveMediaItem item = make(id + "-video", "video");
    item.url = std::move(video.urls.front());
    item.cover_url = std::move(video.cover_url);
    page.push_back(std::move(item));
  }
  ++position;
}

}  // namespace

Result<ArchiveMediaPage> list_archived_media(app::Host& host, qlogin::QLoginState& login,
                                             uint32_t limit, uint32_t offset,
                                             std::optional<int32_t> year) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  auto db = open_database(host);
  if (!db) return fail(db.error());

  ArchiveMediaPage page;
  // One snapshot for every statement: years, total and page agree while a page is being stored.
  auto snapshot = common::sqlite::Transaction::begin(*db);
  if (!snapshot) return fail("读取媒体归档失败", snapshot.error());
  const bool by_ranges = timeline_directly_converted(*db, auth->uin);
  std::optional<std::vector<int32_t>> by_range;
  if (by_ranges) by_range = years_by_range(*db, auth->uin);
  if (by_range) {
    page.years = std::move(*by_range);
  } else {
    auto years = db->prepare(kYearsSql);
    if (!years) return fail("读取媒体年份失败", years.error());
    if (auto bound = years->bind(1, auth->uin); !bound)
      return fail("查询媒体年份失败", bound.error());
    page.years = read_media_years(*years);
  }

  std::optional<TimeRange> range;
  if (year && by_ranges) range = year_range(*db, *year);
  auto media = db->prepare(!year ? kMediaSql : range ? kMediaInRangeSql : kMediaOfYearSql);
  if (!media) return fail("读取媒体归档失败", media.error());
  auto bound = media->bind(1, auth->uin);
  if (bound && range) bound = media->bind(2, range->first);
  if (bound && range) bound = media->bind(3, range->last);
  if (bound && year && !range) bound = media->bind(2, static_cast<int64_t>(*year));
  if (!bound) return fail("查询媒体归档失败", bound.error());

  // Every matching post is counted so that `total` is exact; only the posts with entries on the
  // page are read. When the offset lies past the end the page is empty.
  const uint64_t size = limit == 0 ? 1 : std::min<uint64_t>(limit, 100);
  const uint64_t from = offset;
  const uint64_t to = from + size;
  struct PagePost {
    int64_t id;
    uint64_t position;
  };
  std::vector<PagePost> on_page;
  uint64_t position = 0;
  while (true) {
    auto stepped = media->step();
    if (!stepped) return fail("读取媒体记录失败", stepped.error());
    if (!*stepped) break;
    auto id = media->column_i64(0);
    auto pictures = media->column_i64(1);
    auto video = media->column_i64(2);
    if (!id || !pictures || !video)
      return fail("读取媒体记录失败", !id         ? id.error()
                                      : !pictures ? pictures.error()
                                                  : video.error());
    const auto entries = static_cast<uint64_t>(*pictures + (*video ? 1 : 0));
    if (entries && position < to && position + entries > from) on_page.push_back({*id, position});
    position += entries;
  }
  page.total = position;

  auto post = db->prepare(kMediaPostSql);
  if (!post) return fail("读取媒体归档失败", post.error());
  for (PagePost& wanted : on_page) {
    (void)post->reset();
    if (auto bound_id = post->bind(1, wanted.id); !bound_id)
      return fail("查询媒体归档失败", bound_id.error());
    auto stepped = post->step();
    if (!stepped) return fail("读取媒体记录失败", stepped.error());
    if (!*stepped)
      return fail("读取媒体记录失败", "post " + std::to_string(wanted.id) + " missing");
    auto row = read_media_row(*post);
    if (!row) return fail("读取媒体记录失败", row.error());
    append_entries(page.items, wanted.position, from, to, *row);
  }
  return page;
}

}  // namespace archive
