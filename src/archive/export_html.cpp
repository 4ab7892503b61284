#include "archive/export_html.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>

#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/browse.h"
#include "archive/comments.h"
#include "archive/database.h"
#include "common/endpoints.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "qlogin/session.h"

namespace archive {
namespace {

// The post columns in the order item_from_row reads them. Posts with equal times keep one order
// from export to export only with a second key. The like and comment counts are counted in the
// pass over the events, which reads every such row anyway, rather than by two searches per post
// here.
constexpr std::string_view kExportPostsSql =
    "SELECT d.id,d.owner_uin,d.cell_id,d.published_at,d.content,d.author_uin,d.author_name,"
    "d.pictures_json,d.video_json,0,0 "
    "FROM archive_dynamics d WHERE d.owner_uin=?1 AND d.category=?2";
constexpr std::string_view kExportPostsOrder = " ORDER BY d.published_at ASC,d.id ASC";
// The posts' times in export order, from the category's index alone.
constexpr const char* kExportTimesSql =
    "SELECT published_at FROM archive_dynamics WHERE owner_uin=?1 AND category=?2 "
    "ORDER BY published_at";

// The likes and comments of a span's posts in one query, instead of two per post and in one pass
// over the feed rows, which lie together post by post: the list of the posts' cells (?2, a JSON
// array) lets SQLite seek the per-post index cell by cell, so the rows arrive grouped by cell and
// only each cell's few rows are sorted. Within a cell the comments come in the order a post's own
// query gives them (time, and equal times in index order), so they merge exactly as they would
// there, and the likes in theirs (time, then row).
constexpr const char* kExportEventRowsSql =
    "SELECT f.event_type,f.cell_id,f.actor_uin,f.actor_name,f.comments_json,f.event_summary,"
    "f.event_time FROM archive_feeds f INDEXED BY idx_archive_feeds_dynamic_type\n"
    "WHERE f.owner_uin=?1 AND f.event_type IN (2,311,217) AND "
    "f.cell_id IN (SELECT value FROM json_each(?2))\n"
    "ORDER BY f.cell_id,f.event_time,f.event_type,f.id";

// Reading is nearly all of a large export's time, and it divides well: the posts are read in a few
// spans of time at once, each span with its events on a connection of its own, so a user waits a
// fraction of it. Small exports are not worth a thread.
constexpr size_t kPostsPerReader = 2000;
constexpr size_t kMostReaders = 4;
// The extra connections read each page once: a small cache of their own is enough.
constexpr const char* kReaderCache = "PRAGMA cache_size=-256";

constexpr std::string_view kStyleSheet =
    "*{box-sizing:border-box}"
    "body{margin:0;background:#f3f6fb;color:#243247;"
    "font:14px/1.7 system-ui,-apple-system,\"Microsoft YaHei\",sans-serif}"
    "main{width:min(820px,calc(100% - 24px));margin:30px auto}"
    "h1{margin:0}"
    ".intro{color:#758298;margin:0 0 20px}"
    ".card{background:#fff;border:1px solid #e5eaf2;border-radius:16px;padding:20px;margin:14px 0;"
    "box-shadow:0 8px 25px #2038580b}"
    "header{display:flex;gap:11px;align-items:center}"
    ".avatar{width:44px;height:44px;border-radius:50%}"
    "header strong,header small{display:block}"
    "small,.muted,.stats{color:#7e899a}"
    ".content{margin:14px 0;white-space:pre-wrap;overflow-wrap:anywhere}"
    ".mention,a{color:#2684ff}"
    ".pictures{display:grid;grid-template-columns:repeat(3,1fr);gap:6px}"
    ".pictures img{display:block;width:100%;height:210px;object-fit:cover;border-radius:8px}"
    ".video{display:inline-block;padding:7px 12px;background:#edf5ff;border-radius:9px;"
    "text-decoration:none}"
    ".stats{margin-top:12px}"
    ".comments{margin-top:12px;padding:12px;background:#f6f8fb;border-radius:10px}"
    ".comment{margin:8px 0}"
    ".comment-meta{margin-bottom:3px;color:#7e899a;font-size:11px}"
    ".comment-meta b{color:#2684ff}"
    ".replies{margin:6px 0 0 18px;padding:7px 10px;border-left:2px solid #c9dcf6;background:#fff;"
    "border-radius:0 7px 7px 0}"
    "@media(max-width:600px){main{margin:16px auto}.card{padding:15px}.pictures img{height:125px}}";

// Times travel as Unix seconds and are shown in the reader's own locale and time zone.
constexpr std::string_view kScript =
    "document.getElementById(\"export-time\").textContent=new Date().toLocaleString();"
    "document.querySelectorAll(\"time[data-time]\").forEach(function(e){"
    "e.textContent=new Date(Number(e.getAttribute(\"data-time\"))*1000).toLocaleString()})";

constexpr std::string_view kMutedPlaceholder = "<span class=\"muted\">该动态没有文字内容</span>";

// Writes the document into a string, or only counts its bytes: the document is measured first
// and then written into exactly that much room, so a large export never holds a half-empty buffer
// beside its records. Written as the inside of a JSON string, it is the command's answer without
// a second copy of the document. Every piece is valid UTF-8 (texts from the archive are checked
// when read), so escaping piece by piece equals escaping the whole.
class HtmlOut {
 public:
  enum class Form { Html, JsonString };
  explicit HtmlOut(std::string* out = nullptr, Form form = Form::Html) : out_(out), form_(form) {}
  size_t size() const { return size_; }

  HtmlOut& raw(std::string_view s) {
    if (form_ == Form::JsonString) {
      size_ += json_escaped_size(s);
      if (out_) append_json_escaped(*out_, s);
      return *this;
    }
    size_ += s.size();
    if (out_) out_->append(s);
    return *this;
  }
  HtmlOut& number(int64_t value) { return raw(std::to_string(value)); }
  HtmlOut& text(std::string_view s) {
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      std::string_view entity;
      switch (s[i]) {
        case '&':
          entity = "&amp;";
          break;
        case '<':
          entity = "&lt;";
          break;
        case '>':
          entity = "&gt;";
          break;
        case '"':
          entity = "&quot;";
          break;
        case '\'':
          entity = "&#39;";
          break;
        default:
          continue;
      }
      raw(s.substr(plain, i - plain));
      raw(entity);
      plain = i + 1;
    }
    return raw(s.substr(plain));
  }

 private:
  std::string* out_;
  Form form_;
  size_t size_ = 0;
};

constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";

// Offset of the first character after the leading colons and then the leading white space.
size_t text_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == ':') {
      ++pos;
    } else if (s.substr(pos).starts_with(kFullWidthColon)) {
      pos += kFullWidthColon.size();
    } else {
      break;
    }
  }
  while (pos < s.size()) {
    const size_t length = common::text::valid_utf8_length(s, pos);
    if (length == 0) break;
    const std::u32string c = common::text::decode_utf8(s.substr(pos, length));
    if (c.empty() || !common::text::is_white_space(c.front())) break;
    pos += length;
  }
  return pos;
}

struct Mention {
  size_t begin = 0, end = 0;
  std::string_view uin, nick;
};

// The first mention at or after `from`: "@{uin:" one or more characters other than ',' and '}',
// ",nick:" one or more characters other than '}', then '}'. Each class stops at the first
// character it excludes, and that character must be the one the pattern needs next, so the first
// candidate that fits is the match.
std::optional<Mention> find_mention(std::string_view s, size_t from) {
  constexpr std::string_view kOpen = "@{uin:";
  constexpr std::string_view kNick = ",nick:";
  for (size_t at = s.find(kOpen, from); at != std::string_view::npos; at = s.find(kOpen, at + 1)) {
    const size_t uin_begin = at + kOpen.size();
    const size_t uin_end = std::min(s.find_first_of(",}", uin_begin), s.size());
    if (uin_end == uin_begin || s.substr(uin_end, kNick.size()) != kNick) continue;
    const size_t nick_begin = uin_end + kNick.size();
    const size_t nick_end = s.find('}', nick_begin);
    if (nick_end == std::string_view::npos || nick_end == nick_begin) continue;
    return Mention{at, nick_end + 1, s.substr(uin_begin, uin_end - uin_begin),
                   s.substr(nick_begin, nick_end - nick_begin)};
  }
  return std::nullopt;
}

void write_qzone_text(HtmlOut& out, const std::optional<std::string>& stored) {
  std::string_view s = stored ? std::string_view(*stored) : std::string_view();
  s.remove_prefix(text_start(s));
  if (s.empty()) {
    out.raw(kMutedPlaceholder);
    return;
  }
  size_t pos = 0;
  while (auto m = find_mention(s, pos)) {
    out.text(s.substr(pos, m->begin - pos));
    out.raw("<span class=\"mention\" title=\"QQ ").text(m->uin).raw("\">@").text(m->nick);
    out.raw("</span>");
    pos = m->end;
  }
  out.text(s.substr(pos));
}

// First present choice, else the fallback; an empty text counts as present.
std::string_view display_name(const std::optional<std::string>& first,
                              const std::optional<std::string>& second, std::string_view fallback) {
  if (first) return *first;
  if (second) return *second;
  return fallback;
}

constexpr std::string_view kUnknownUser = "QQ 用户";

// Only web addresses may become a link or a picture source: a stored "javascript:" address would
// run when clicked, escaped or not.
bool is_web_address(std::string_view url) {
  auto starts = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

void write_time(HtmlOut& out, int64_t seconds) {
  out.raw("<time data-time=\"").number(seconds).raw("\"></time>");
}

void write_stats(HtmlOut& out, const ArchiveItem& item) {
  out.raw("<div class=\"stats\">");
  if (!item.likes.empty()) {
    out.raw("♥ ");
    const auto names = export_like_names(item.likes, 10);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out.raw("、");
      out.raw(names[i]);
    }
    if (item.likes.size() > 10) {
      out.raw(" 等 ").number(item.like_count).raw(" 人赞了");
    } else {
      out.raw(" 赞了");
    }
  }
  out.raw("\u3000💬 ").number(item.comment_count).raw(" 条评论</div>");
}

void write_comments(HtmlOut& out, const std::vector<ArchiveComment>& comments) {
  if (comments.empty()) return;
  out.raw("<section class=\"comments\">");
  for (const ArchiveComment& comment : comments) {
    const std::string_view name = display_name(comment.nickname, comment.uin, kUnknownUser);
    out.raw("<div class=\"comment\"><div class=\"comment-meta\"><b>").text(name);
    out.raw("</b> 评论于 ");
    write_time(out, comment.created_at);
    out.raw("</div>");
    write_qzone_text(out, comment.content);
    if (!comment.replies.empty()) {
      out.raw("<div class=\"replies\">");
      for (const ArchiveReply& reply : comment.replies) {
        out.raw("<div><div class=\"comment-meta\"><b>");
        out.text(display_name(reply.nickname, reply.uin, kUnknownUser)).raw("</b> 回复 ");
        out.text(display_name(reply.reply_to_nickname, reply.reply_to_uin, name)).raw(" · ");
        write_time(out, reply.created_at);
        out.raw("</div>");
        write_qzone_text(out, reply.content);
        out.raw("</div>");
      }
      out.raw("</div>");
    }
    out.raw("</div>");
  }
  out.raw("</section>");
}

void write_card(HtmlOut& out, const ArchiveItem& item) {
  const std::string_view avatar_uin = item.author_uin ? std::string_view(*item.author_uin) : "0";
  out.raw("<article class=\"card\"><header><img class=\"avatar\" src=\"https://");
  out.raw(common::endpoints::kAvatarStoreHost).raw("/qzone/").text(avatar_uin).raw("/");
  out.text(avatar_uin).raw("/50\"><div><strong>");
  out.text(display_name(item.author_name, item.author_uin, kUnknownUser)).raw("</strong><small>");
  if (item.author_uin) out.raw("QQ ").text(*item.author_uin).raw(" · ");
  write_time(out, item.published_at);
  out.raw("</small></div></header><div class=\"content\">");
  write_qzone_text(out, item.content);
  out.raw("</div>");

  bool pictures = false;
  for (const std::string& url : item.picture_urls) {
    if (!is_web_address(url)) continue;
    if (!pictures) out.raw("<div class=\"pictures\">");
    pictures = true;
    out.raw("<a href=\"").text(url).raw("\" target=\"_blank\">");
    out.raw("<img loading=\"lazy\" referrerpolicy=\"no-referrer\" src=\"").text(url).raw("\"></a>");
  }
  if (pictures) out.raw("</div>");
  if (item.video_url && is_web_address(*item.video_url)) {
    out.raw("<p><a class=\"video\" href=\"").text(*item.video_url);
    out.raw("\" target=\"_blank\">▶ 查看视频</a></p>");
  }
  write_stats(out, item);
  write_comments(out, item.comments);
  out.raw("</article>");
}

std::string_view category_label(std::string_view category) {
  if (category == "self") return "本人动态";
  if (category == "other") return "其他动态";
  return "留言";
}

void write_document(HtmlOut& out, std::string_view owner, std::string_view category,
                    const std::vector<ArchiveItem>& items) {
  const std::string_view label = category_label(category);
  out.raw("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">");
  out.raw("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">");
  out.raw("<title>QQOstrevane - ").text(label).raw("</title><style>").raw(kStyleSheet);
  out.raw("</style></head><body><main><h1>QQOstrevane · ").text(label).raw("</h1>");
  out.raw("<p class=\"intro\">账号 ").text(owner).raw(" · 共 ");
  out.number(static_cast<int64_t>(items.size())).raw(" 条 · 导出时间 ");
  out.raw("<span id=\"export-time\"></span></p>");
  for (const ArchiveItem& item : items) write_card(out, item);
  out.raw("</main><script>").raw(kScript).raw("</script></body></html>");
}

// The whole document in the given form, measured first and then written into exactly that room.
std::string whole_document(std::string_view owner, std::string_view category,
                           const std::vector<ArchiveItem>& items, HtmlOut::Form form) {
  const size_t quotes = form == HtmlOut::Form::JsonString ? 2 : 0;
  HtmlOut measure(nullptr, form);
  write_document(measure, owner, category, items);
  std::string document;
  document.reserve(measure.size() + quotes);
  if (quotes) document += '"';
  HtmlOut out(&document, form);
  write_document(out, owner, category, items);
  if (quotes) document += '"';
  return document;
}

// The command body in either form: checks, reading and the document.
Result<std::string> export_in_form(app::Host& host, qlogin::QLoginState& login,
                                   const std::string& category,
                                   const std::optional<std::vector<int64_t>>& ids,
                                   HtmlOut::Form form) {
  if (auto valid = validate_category(category); !valid) return fail(valid.error());
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  std::optional<std::set<int64_t>> chosen;
  if (ids) {
    if (ids->empty()) return fail("请先选择需要导出的归档");
    chosen.emplace(ids->begin(), ids->end());
  }
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto items = archive_items_for_export(*db, auth->uin, category, chosen);
  if (!items) return fail(items.error());
  if (items->empty()) return fail("当前分类没有可以导出的归档");
  return whole_document(auth->uin, category, *items, form);
}

// Fills the likes and comments of `items` from the event rows. Unreadable rows are skipped, as a
// post's own lists skip them; a stepping error fails the export rather than leave the remaining
// posts silently without their events.
Result<void> read_events(common::sqlite::Database& db, const std::string& owner,
                         std::vector<ArchiveItem>& items) {
  if (items.empty()) return {};
  std::unordered_map<std::string_view, ArchiveItem*> by_cell;
  by_cell.reserve(items.size());
  common::Json cells = common::Json::array();
  for (ArchiveItem& item : items) {
    by_cell.emplace(item.cell_id, &item);
    cells.push_back(item.cell_id);
  }
  auto rows = db.prepare(kExportEventRowsSql);
  if (!rows) return fail("准备导出评论失败", rows.error());
  auto bound = rows->bind(1, owner);
  if (bound) bound = rows->bind(2, cells.dump());
  if (!bound) return fail("查询导出评论失败", bound.error());
  // One parse buffer for every comment block.
  StoredJson scratch;
  std::string cell;
  ArchiveItem* item = nullptr;
  while (true) {
    auto stepped = rows->step();
    if (!stepped) return fail("查询导出评论失败", stepped.error());
    if (!*stepped) return {};
    auto row_cell = rows->column_opt_view(1);
    if (!row_cell || !*row_cell) continue;
    if (**row_cell != cell || item == nullptr) {
      cell = **row_cell;
      auto found = by_cell.find(cell);
      item = found == by_cell.end() ? nullptr : found->second;
    }
    if (!item) continue;
    auto type = rows->column_i64(0);
    if (!type) continue;
    // Every stored event counts, also one whose values cannot be read.
    const bool like = *type == 217;
    ++(like ? item->like_count : item->comment_count);
    auto actor_uin = rows->column_opt_text(2);
    auto actor_name = rows->column_opt_text(3);
    if (!actor_uin || !actor_name) continue;
    if (like) {
      item->likes.push_back(LikeUser{std::move(*actor_uin), std::move(*actor_name)});
      continue;
    }
    auto json = rows->column_opt_view(4);
    auto summary = rows->column_opt_text(5);
    auto time = rows->column_i64(6);
    if (!json || !summary || !time) continue;
    merge_comment(item->comments,
                  comment_from_values(scratch, *json, *actor_uin, *actor_name, *summary, *time));
  }
}

// One span of the export: the posts from time `from` (inclusive) up to `to` (exclusive), either
// bound open when absent.
struct Span {
  std::optional<int64_t> from, to;
  std::vector<ArchiveItem> items;
  Result<void> posts, events;
};

// The spans for `readers` readers: the posts' times split into shares of about equal size, each
// starting where the time changes, so posts of equal time stay in one span and keep their order.
// One open span when the times cannot be read as numbers (the read itself then reports it).
std::vector<Span> export_spans(common::sqlite::Database& db, const std::string& owner,
                               const std::string& category, size_t readers) {
  std::vector<Span> spans(1);
  if (readers < 2) return spans;
  auto times = db.prepare(kExportTimesSql);
  if (!times || !times->bind(1, owner) || !times->bind(2, category)) return spans;
  std::vector<int64_t> all;
  while (true) {
    auto stepped = times->step();
    if (!stepped) return spans;
    if (!*stepped) break;
    auto time = times->column_i64(0);
    if (!time) return spans;
    all.push_back(*time);
  }
  if (all.empty()) return spans;
  for (size_t k = 1; k < readers; ++k) {
    const int64_t start = all[all.size() * k / readers];
    if (start <= (spans.back().from ? *spans.back().from : all.front())) continue;
    spans.back().to = start;
    spans.push_back(Span{start, std::nullopt, {}, {}, {}});
  }
  return spans;
}

// Reads one span's posts (kept to `ids` when given), then their events.
void read_span(common::sqlite::Database& db, const std::string& owner, const std::string& category,
               const std::optional<std::set<int64_t>>& ids, Span& span) {
  std::string sql(kExportPostsSql);
  if (span.from) sql += " AND d.published_at>=?3";
  if (span.to) sql += " AND d.published_at<?4";
  sql += kExportPostsOrder;
  auto posts = db.prepare(sql);
  if (!posts) {
    span.posts = fail("准备导出查询失败", posts.error());
    return;
  }
  auto bound = posts->bind(1, owner);
  if (bound) bound = posts->bind(2, category);
  if (bound && span.from) bound = posts->bind(3, *span.from);
  if (bound && span.to) bound = posts->bind(4, *span.to);
  if (!bound) {
    span.posts = fail("查询导出内容失败", bound.error());
    return;
  }
  while (true) {
    auto stepped = posts->step();
    if (!stepped) {
      span.posts = fail("读取导出内容失败", stepped.error());
      return;
    }
    if (!*stepped) break;
    auto item = item_from_row(*posts);
    if (!item) {
      span.posts = fail("读取导出内容失败", item.error());
      return;
    }
    if (!ids || ids->contains(item->id)) span.items.push_back(std::move(*item));
  }
  span.events = read_events(db, owner, span.items);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  HtmlOut(&out).text(text);
  return out;
}

std::string qzone_text_html(const std::optional<std::string>& text) {
  std::string out;
  HtmlOut html(&out);
  write_qzone_text(html, text);
  return out;
}

std::vector<std::string> export_like_names(const std::vector<LikeUser>& likes, size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < likes.size() && i < n; ++i) {
    names.push_back(html_escape(display_name(likes[i].nickname, likes[i].uin, "QQ用户")));
  }
  return names;
}

Result<std::vector<ArchiveItem>> archive_items_for_export(
    common::sqlite::Database& db, const std::string& owner, const std::string& category,
    const std::optional<std::set<int64_t>>& ids, size_t readers) {
  size_t expected = 0;
  if (auto count = db.prepare(kCountPostsSql);
      count && count->bind(1, owner) && count->bind(2, category) && count->step().value_or(false)) {
    const int64_t posts = count->column_i64(0).value_or(0);
    if (posts > 0) expected = ids ? std::min(ids->size(), static_cast<size_t>(posts)) : posts;
  }
  if (readers == 0) {
    readers = std::min<size_t>({kMostReaders, std::max(1u, std::thread::hardware_concurrency()),
                                expected / kPostsPerReader + 1});
  }
  // A database without a file (in memory) has no second connection to offer.
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file == nullptr || *file == '\0') readers = 1;
  std::vector<Span> spans = export_spans(db, owner, category, readers);
  // Room for every post of a span at once: a growing list would move the posts read so far.
  for (Span& span : spans) span.items.reserve(expected / spans.size() + 1);
  {
    std::vector<std::jthread> others;
    others.reserve(spans.size() - 1);
    for (size_t i = 1; i < spans.size(); ++i) {
      others.emplace_back([&, i] {
        auto own =
            common::sqlite::Database::open(file, common::sqlite::Database::OpenMode::ReadWrite);
        if (!own) {
          spans[i].posts = fail("准备导出查询失败", own.error());
          return;
        }
        (void)own->exec(kReaderCache);
        read_span(*own, owner, category, ids, spans[i]);
      });
    }
    read_span(db, owner, category, ids, spans.front());
  }
  // The posts' failures first, as when the posts were read before any of their events.
  for (const Span& span : spans)
    if (!span.posts) return fail(span.posts.error());
  for (const Span& span : spans)
    if (!span.events) return fail(span.events.error());
  if (spans.size() == 1) return std::move(spans.front().items);
  std::vector<ArchiveItem> items;
  size_t total = 0;
  for (const Span& span : spans) total += span.items.size();
  items.reserve(total);
  for (Span& span : spans)
    std::move(span.items.begin(), span.items.end(), std::back_inserter(items));
  return items;
}

std::string export_document(std::string_view owner, std::string_view category,
                            const std::vector<ArchiveItem>& items) {
  return whole_document(owner, category, items, HtmlOut::Form::Html);
}

Result<std::string> export_archived_html(app::Host& host, qlogin::QLoginState& login,
                                         const std::string& category,
                                         const std::optional<std::vector<int64_t>>& ids) {
  return export_in_form(host, login, category, ids, HtmlOut::Form::Html);
}

void register_export_commands(app::Dispatcher& d) {
  d.add({"export_archived_html",
         {{"category", app::ArgType::Text}, {"ids", app::ArgType::I64List, true}},
         false,
         [](app::Context& c, const app::Args& a) -> Result<std::string> {
           // The answer is the document as one JSON string, written as such from the start.
           return export_in_form(c.host, c.login, a.text("category"), a.opt_i64_list("ids"),
                                 HtmlOut::Form::JsonString);
         }});
}

}  // namespace archive
