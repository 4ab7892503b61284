#include "qzone/qzone_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/text.h"

namespace qzone {
namespace {

using common::Json;

constexpr std::string_view kCallbackMarker = "frameElement.callback(";
// The brace scan tries at most this many closing braces per opening one, farthest first.
constexpr size_t kEndsPerStart = 80;
constexpr size_t kExcerptChars = 180;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// strtod's reading, as the JSON reader does it: out-of-range values become infinities or zero.
double read_double(std::string_view number) {
  return std::strtod(std::string(number).c_str(), nullptr);
}

unsigned hex4(std::string_view t, size_t at) {
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = t[i];
    v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// What is known about the object that begins at one '{'.
struct ObjectScan {
  size_t end = 0;  // just behind its closing '}'; where its reading failed when it is not valid
  int depth = 0;   // nesting levels, the object itself counted
  bool valid = false;
  bool has_code = false;
};

// The objects already read by the brace scan, for the reading of an object that holds them.
// Starts are read from the last to the first, and an object is looked up only by the one that
// holds it directly (any other start that met its '{' met it inside a string), so an object that
// has been looked up is not needed again. Small objects are kept in a small table indexed by
// position: a small object that holds another one began less than the table's size before it, so
// no object read in between can have taken its slot. Larger objects are kept in a list until
// they are looked up; the ones kept at a time do not overlap, so the list stays a small fraction
// of the text. What is found in neither is read again, which costs at most its own (small) length.
class ScanMemo {
 public:
  void add(size_t at, const ObjectScan& scan) {
    // Field by field: a copy of the whole entry reads it back wider than it was just written,
    // which stalls the one step done for every '{' of the text.
    Entry& slot = recent_[at % kRecent];
    slot.at = at;
    slot.scan.end = scan.end;
    slot.scan.depth = scan.depth;
    slot.scan.valid = scan.valid;
    slot.scan.has_code = scan.has_code;
    if (scan.end - at >= kRecent) large_.push_back({at, scan});
  }

  std::optional<ObjectScan> find(size_t at) {
    const Entry& recent = recent_[at % kRecent];
    if (recent.at == at && recent.scan.end - at < kRecent) return recent.scan;
    // The list is in descending order of position.
    auto found = std::lower_bound(large_.begin(), large_.end(), at,
                                  [](const Entry& e, size_t p) { return e.at > p; });
    if (found == large_.end() || found->at != at || found->used) return std::nullopt;
    const ObjectScan scan = found->scan;
    found->used = true;
    ++used_;
    while (!large_.empty() && large_.back().used) {
      large_.pop_back();
      --used_;
    }
    if (used_ > 64 && used_ * 2 > large_.size()) {
      std::erase_if(large_, [](const Entry& e) { return e.used; });
      used_ = 0;
    }
    return scan;
  }

 private:
  static constexpr size_t kRecent = 256;
  struct Entry {
    size_t at = SIZE_MAX;
    ObjectScan scan;
    bool used = false;
  };
  std::array<Entry, kRecent> recent_;
  std::vector<Entry> large_;
  size_t used_ = 0;
};

// A strict JSON validator (RFC 8259: no comments, no trailing commas, UTF-8 checked inside
// strings, surrogate escapes paired) that reports where a value ends instead of building it, so
// the many candidate texts of the brace scan cost no allocations. With a memo of the objects that
// begin later in the text, a nested object is looked up instead of being scanned again: every
// object is then read about once, whichever start it is met from.
class Validator {
 public:
  explicit Validator(std::string_view text) : t_(text) {}

  void use_memo(ScanMemo* memo) { memo_ = memo; }

  size_t skip_space(size_t p) const {
    while (p < t_.size() && is_json_space(t_[p])) ++p;
    return p;
  }

  // The end of the value that starts exactly at p; `level` counts the containers around it.
  std::optional<size_t> value_end(size_t p, int level, int& depth) const {
    if (p >= t_.size()) return failed(p);
    switch (t_[p]) {
      case '{':
        if (memo_) {
          if (auto known = memo_->find(p)) return known_object_end(p, *known, level, depth);
        }
        return object_end(p, level + 1, depth, nullptr);
      case '[':
        return array_end(p, level + 1, depth);
      case '"':
        return string_end(p);
      case 't':
        return literal_end(p, "true");
      case 'f':
        return literal_end(p, "false");
      case 'n':
        return literal_end(p, "null");
      default:
        return number_end(p);
    }
  }

  // The object at p as one whole candidate: its end, depth and whether it has a `code` member.
  ObjectScan scan_object(size_t p) const {
    ObjectScan scan;
    int depth = 0;
    auto end = object_end(p, 1, depth, &scan.has_code);
    if (!end) return ObjectScan{.end = std::max(failed_at_, p + 1), .depth = 0};
    scan.valid = true;
    scan.end = *end;
    scan.depth = depth;
    return scan;
  }

  // True when the text from `from` to `to` is exactly one JSON value (white space around allowed).
  bool whole(size_t from, size_t to) const {
    Validator inner(t_.substr(0, to));
    int depth = 0;
    auto end = inner.value_end(inner.skip_space(from), 0, depth);
    return end && inner.skip_space(*end) == to;
  }

 private:
  // Notes how far the reading got before it failed.
  std::nullopt_t failed(size_t at) const {
    failed_at_ = at;
    return std::nullopt;
  }

  std::optional<size_t> known_object_end(size_t p, const ObjectScan& known, int level,
                                         int& depth) const {
    if (!known.valid) return failed(known.end);
    if (level + known.depth > kQzoneJsonMaxDepth) return failed(p);
    depth = std::max(depth, level + known.depth);
    return known.end;
  }

  std::optional<size_t> object_end(size_t p, int level, int& depth, bool* has_code) const {
    if (level > kQzoneJsonMaxDepth) return failed(p);
    depth = std::max(depth, level);
    size_t q = skip_space(p + 1);
    if (q < t_.size() && t_[q] == '}') return q + 1;
    while (q < t_.size() && t_[q] == '"') {
      auto key = string_end(q);
      if (!key) return std::nullopt;
      if (has_code && !*has_code) *has_code = is_code_key(t_.substr(q, *key - q));
      q = skip_space(*key);
      if (q >= t_.size() || t_[q] != ':') return failed(q);
      auto v = value_end(skip_space(q + 1), level, depth);
      if (!v) return std::nullopt;
      q = skip_space(*v);
      if (q >= t_.size()) return failed(q);
      if (t_[q] == '}') return q + 1;
      if (t_[q] != ',') return failed(q);
      q = skip_space(q + 1);
    }
    return failed(q);
  }

  std::optional<size_t> array_end(size_t p, int level, int& depth) const {
    if (level > kQzoneJsonMaxDepth) return failed(p);
    depth = std::max(depth, level);
    size_t q = skip_space(p + 1);
    if (q < t_.size() && t_[q] == ']') return q + 1;
    while (true) {
      auto v = value_end(q, level, depth);
      if (!v) return std::nullopt;
      q = skip_space(*v);
      if (q >= t_.size()) return failed(q);
      if (t_[q] == ']') return q + 1;
      if (t_[q] != ',') return failed(q);
      q = skip_space(q + 1);
    }
  }

  std::optional<size_t> string_end(size_t p) const {
    size_t q = p + 1;
    while (q < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[q]);
      if (c == '"') return q + 1;
      if (c < 0x20) return failed(q);
      if (c == '\\') {
        auto next = escape_end(q);
        if (!next) return std::nullopt;
        q = *next;
      } else if (c < 0x80) {
        ++q;
      } else {
        const size_t n = common::text::valid_utf8_length(t_, q);
        if (n == 0) return failed(q);
        q += n;
      }
    }
    return failed(q);
  }

  bool u_escape_at(size_t q) const {
    return q + 6 <= t_.size() && t_[q] == '\\' && t_[q + 1] == 'u' && is_hex(t_[q + 2]) &&
           is_hex(t_[q + 3]) && is_hex(t_[q + 4]) && is_hex(t_[q + 5]);
  }

  // q at the backslash.
  std::optional<size_t> escape_end(size_t q) const {
    if (q + 1 >= t_.size()) return failed(q);
    switch (t_[q + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return q + 2;
      case 'u':
        break;
      default:
        return failed(q);
    }
    if (!u_escape_at(q)) return failed(q);
    const unsigned unit = hex4(t_, q + 2);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return failed(q);
    if (unit < 0xD800 || unit > 0xDBFF) return q + 6;
    if (!u_escape_at(q + 6)) return failed(q + 6);
    const unsigned low = hex4(t_, q + 8);
    if (low < 0xDC00 || low > 0xDFFF) return failed(q);
    return q + 12;
  }

  std::optional<size_t> number_end(size_t p) const {
    size_t q = p;
    bool integral = true;
    if (q < t_.size() && t_[q] == '-') ++q;
    if (q >= t_.size() || !is_digit(t_[q])) return failed(q);
    if (t_[q] == '0') {
      ++q;
    } else {
      while (q < t_.size() && is_digit(t_[q])) ++q;
    }
    if (q < t_.size() && t_[q] == '.') {
      integral = false;
      ++q;
      if (q >= t_.size() || !is_digit(t_[q])) return failed(q);
      while (q < t_.size() && is_digit(t_[q])) ++q;
    }
    if (q < t_.size() && (t_[q] == 'e' || t_[q] == 'E')) {
      integral = false;
      ++q;
      if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
      if (q >= t_.size() || !is_digit(t_[q])) return failed(q);
      while (q < t_.size() && is_digit(t_[q])) ++q;
    }
    // Up to 18 digits always fit an integer; anything else may be read as a double, and one that
    // overflows to infinity is refused as the JSON reader refuses it.
    if ((!integral || q - p > 18) && !std::isfinite(read_double(t_.substr(p, q - p)))) {
      return failed(q);
    }
    return q;
  }

  std::optional<size_t> literal_end(size_t p, std::string_view word) const {
    if (t_.substr(p, word.size()) != word) return failed(p);
    return p + word.size();
  }

  // A key (with its quotes) that reads "code", escapes decoded.
  static bool is_code_key(std::string_view quoted) {
    if (quoted == "\"code\"") return true;
    // Four characters written as escapes take at most 24 bytes.
    if (quoted.find('\\') == std::string_view::npos || quoted.size() > 26) return false;
    Json key = Json::parse(quoted, nullptr, false);
    return key.is_string() && key.get_ref<const std::string&>() == "code";
  }

  std::string_view t_;
  ScanMemo* memo_ = nullptr;
  mutable size_t failed_at_ = 0;
};

// Builds the value of text that the validator accepted, the way the JSON reader would: integers
// without sign as unsigned, negative ones signed, either falling back to a double when out of
// range; a later duplicate member replaces an earlier one. Reading the validated text directly
// is several times faster than handing it to the general reader, which matters for answers of a
// megabyte.
class Builder {
 public:
  explicit Builder(std::string_view text) : t_(text) {}

  Json value() {
    skip_space();
    Json v = read_value();
    return v;
  }

 private:
  void skip_space() {
    while (p_ < t_.size() && is_json_space(t_[p_])) ++p_;
  }

  Json read_value() {
    switch (t_[p_]) {
      case '{':
        return read_object();
      case '[':
        return read_array();
      case '"':
        return Json(read_string());
      case 't':
        p_ += 4;
        return Json(true);
      case 'f':
        p_ += 5;
        return Json(false);
      case 'n':
        p_ += 4;
        return Json(nullptr);
      default:
        return read_number();
    }
  }

  Json read_object() {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    ++p_;
    skip_space();
    if (t_[p_] == '}') {
      ++p_;
      return out;
    }
    while (true) {
      std::string key = read_string();
      skip_space();
      ++p_;  // ':'
      skip_space();
      members.insert_or_assign(std::move(key), read_value());
      skip_space();
      if (t_[p_++] == '}') return out;
      skip_space();
    }
  }

  Json read_array() {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    ++p_;
    skip_space();
    if (t_[p_] == ']') {
      ++p_;
      return out;
    }
    while (true) {
      items.push_back(read_value());
      skip_space();
      if (t_[p_++] == ']') return out;
      skip_space();
    }
  }

  std::string read_string() {
    std::string out;
    p_ += 1 + common::text::append_json_string(out, t_.substr(p_ + 1));
    return out;
  }

  Json read_number() {
    const size_t start = p_;
    bool integral = true;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '.' || c == 'e' || c == 'E') {
        integral = false;
      } else if (!is_digit(c) && c != '-' && c != '+') {
        break;
      }
      ++p_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + p_;
    if (integral) {
      if (*first == '-') {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return Json(v);
      } else {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec == std::errc() && end == last) return Json(v);
      }
    }
    return Json(read_double(std::string_view(first, static_cast<size_t>(last - first))));
  }

  std::string_view t_;
  size_t p_ = 0;
};

Json build(std::string_view text) { return Builder(text).value(); }

// Steps 1 of the reading: Unicode white space, then byte-order marks, then white space again.
std::string_view trim_view(std::string_view s) {
  while (!s.empty()) {
    const size_t n = common::text::valid_utf8_length(s, 0);
    if (n == 0) break;
    const auto c = common::text::decode_utf8(s.substr(0, n));
    if (c.size() != 1 || !common::text::is_white_space(c[0])) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const size_t n = common::text::valid_utf8_length(s, start);
    if (n == 0 || start + n != s.size()) break;
    const auto c = common::text::decode_utf8(s.substr(start));
    if (c.size() != 1 || !common::text::is_white_space(c[0])) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view strip_for_reading(std::string_view text) {
  std::string_view t = trim_view(text);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (t.starts_with(kBom)) t.remove_prefix(kBom.size());
  return trim_view(t);
}

std::string excerpt(std::string_view t) {
  size_t at = 0;
  for (size_t chars = 0; at < t.size() && chars < kExcerptChars; ++chars) {
    const size_t n = common::text::valid_utf8_length(t, at);
    at += n == 0 ? 1 : n;
  }
  return common::text::sanitize_utf8(t.substr(0, at));
}

std::optional<Json> read_callback_page(std::string_view t, const Validator& validator) {
  // Forward searches run on memchr; the backward one reads the megabyte byte by byte.
  size_t marker = t.find(kCallbackMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  for (size_t next = marker;
       (next = t.find(kCallbackMarker, next + 1)) != std::string_view::npos;) {
    marker = next;
  }
  const size_t start = t.find('{', marker + kCallbackMarker.size());
  const size_t last = t.rfind('}');
  if (start == std::string_view::npos || last == std::string_view::npos || last <= start) {
    return std::nullopt;
  }
  if (!validator.whole(start, last + 1)) return std::nullopt;
  return build(t.substr(start, last + 1 - start));
}

struct Candidate {
  size_t start = 0;
  size_t end = 0;
  bool has_code = false;
};

// Every '{' from the last to the first; per '{' the text up to each of the (at most 80) farthest
// '}' behind it. Only the text up to the end of the object that begins at the '{' can parse, so
// each start has at most one candidate, and it is tried exactly when its closing '}' is among
// those farthest ones.
std::optional<Json> brace_scan(std::string_view t) {
  // The kEndsPerStart-th '}' from the end: closing braces before it are never tried.
  size_t first_tried = 0;
  size_t seen = 0;
  for (size_t i = t.size(); i-- > 0;) {
    if (t[i] == '}' && ++seen == kEndsPerStart) {
      first_tried = i;
      break;
    }
  }

  Validator validator(t);
  ScanMemo memo;
  validator.use_memo(&memo);
  std::optional<Candidate> best;
  std::optional<Candidate> fallback;
  // Not memrchr: the address sanitizer checks the whole range it is given on every call.
  for (size_t at = t.rfind('{'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : t.rfind('{', at - 1)) {
    // Most of a hostile text's braces fail at once; one that is met again is read again as fast.
    const size_t first = validator.skip_space(at + 1);
    if (first >= t.size() || (t[first] != '"' && t[first] != '}')) continue;
    const ObjectScan scan = validator.scan_object(at);
    memo.add(at, scan);
    if (!scan.valid || scan.end - 1 < first_tried) continue;
    const Candidate met{at, scan.end, scan.has_code};
    if (met.has_code && (!best || met.end - met.start > best->end - best->start)) {
      best = met;
    } else if (!fallback) {
      fallback = met;
    }
  }
  const std::optional<Candidate>& chosen = best ? best : fallback;
  if (!chosen) return std::nullopt;
  return build(t.substr(chosen->start, chosen->end - chosen->start));
}

// A JSON integer within signed 64-bit, or a string of an optional sign and ASCII digits in range.
std::optional<int64_t> code_number(const Json& code) {
  if (code.is_number_unsigned()) {
    const uint64_t u = code.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (code.is_number_integer()) return code.get<int64_t>();
  if (!code.is_string()) return std::nullopt;
  std::string_view s = code.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                             : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string error_text(const Json& value) {
  if (auto message = value.find("message"); message != value.end()) {
    return message->is_string() ? message->get<std::string>() : "未知错误";
  }
  if (auto msg = value.find("msg"); msg != value.end() && msg->is_string()) {
    return msg->get<std::string>();
  }
  return "未知错误";
}

Json success_object() { return Json{{"code", 0}}; }

}  // namespace

Result<Json> parse_qzone_json(std::string_view text) {
  const std::string_view t = strip_for_reading(text);
  if (t.empty()) return success_object();
  const Validator validator(t);
  if (validator.whole(0, t.size())) return build(t);
  if (auto value = read_callback_page(t, validator)) return std::move(*value);
  if (auto value = brace_scan(t)) return std::move(*value);
  return fail("解析 QQ 空间响应失败：响应片段：" + excerpt(t));
}

Result<Json> parse_qzone_action_response(std::string_view text) {
  if (trim_view(text).empty()) return success_object();
  return parse_qzone_json(text);
}

Result<Json> ensure_qzone_success(Json value) {
  std::optional<int64_t> code;
  if (value.is_object()) {
    if (auto found = value.find("code"); found != value.end()) code = code_number(*found);
  }
  if (!code) return fail("QQ 空间响应缺少 code 字段");
  if (*code == 0) return value;
  return fail("QQ 空间接口返回错误 " + std::to_string(*code) + "：" +
              common::text::quotable(error_text(value)));
}

}  // namespace qzone
