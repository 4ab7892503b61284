/*
 * Parses JSON text in one pass into a flat vector of nodes in document order, which JsonRef then
 * walks. A node's next is the index just past its whole subtree, so a lookup can skip a value
 * without visiting its contents. Strings are kept as offsets into the text and decoded only on
 * request. A JsonRef is a document pointer and a node index, so the document must stay in place
 * and not be reparsed while refs to it are in use. A ref without a document answers as a missing
 * value.
 */
#include "archive/stored_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "common/text.h"

namespace archive {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[p..p+4).
int hex4(std::string_view s, size_t p) {
  // The result is 0 to 65535, so -1 is free to mean too few characters or a non-hex one. 00e9
  // gives 233.
  if (p + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[p + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::optional<StoredJson> StoredJson::parse(std::string_view text) {
  StoredJson doc;
  if (!doc.build(text)) return std::nullopt;
  return doc;
}

// clear() keeps the vector's capacity, so one document can take many texts in turn without
// allocating afresh. After a failure it is emptied, so that no half-built nodes are left behind.
bool StoredJson::reparse(std::string_view text) {
  if (build(text)) return true;
  text_ = {};
  nodes_.clear();
  return false;
}

bool StoredJson::build(std::string_view s) {
  text_ = s;
  nodes_.clear();
  // A first guess of one node per eight bytes; a denser text merely makes the vector grow.
  nodes_.reserve(s.size() / 8 + 4);
  const size_t n = s.size();
  // Offsets are kept in 32 bits.
  if (n >= UINT32_MAX) return false;
  size_t p = 0;
  auto ws = [&] {
    while (p < n && is_ws(s[p])) ++p;
  };
  // next starts as the following index, which is already final for a scalar or an empty container;
  // other containers get theirs at the closing bracket. An index is returned because a later push
  // may move the nodes in memory.
  auto push = [&](Type type) {
    Node node{};
    node.type = type;
    node.next = static_cast<uint32_t>(nodes_.size() + 1);
    nodes_.push_back(node);
    return static_cast<uint32_t>(nodes_.size() - 1);
  };
  // A string at s[p] == '"'; leaves p after the closing quote.
  auto string = [&]() -> bool {
    uint32_t idx = push(Type::String);
    size_t start = ++p;
    bool escaped = false;
    while (true) {
      // Runs over plain ASCII and stops at whatever needs a decision: the closing quote, a
      // backslash, a control character or the start of a multi-byte sequence.
      while (p < n) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
      }
      if (p >= n) return false;
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len = common::text::valid_utf8_length(s, p);
        if (!len) return false;
        p += len;
        continue;
      }
      // Escapes are only checked here, not converted. The flag tells decode and key_equals that
      // the raw text differs from the value.
      escaped = true;
      if (++p >= n) return false;
      switch (s[p]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p;
          break;
        case 'u': {
          int cp = hex4(s, p + 1);
          if (cp < 0) return false;
          p += 5;
          // A low surrogate may not come first, and a high one needs a low one right after it:
          // D83D followed by DE00 is accepted, D83D alone is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p + 1 >= n || s[p] != '\\' || s[p + 1] != 'u') return false;
            int low = hex4(s, p + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p += 6;
          }
          break;
        }
        default:
          return false;
      }
    }
    Node& node = nodes_[idx];
    node.escaped = escaped;
    node.offset = static_cast<uint32_t>(start);
    node.length = static_cast<uint32_t>(p - start);
    ++p;
    return true;
  };
  auto number = [&]() -> bool {
    size_t start = p;
    if (s[p] == '-') ++p;
    if (p >= n) return false;
    // A leading 0 stands alone. For 01 the number ends after the 0, and the 1 then fails as
    // neither a separator nor a closing bracket.
    if (s[p] == '0') {
      ++p;
    } else if (s[p] >= '1' && s[p] <= '9') {
      while (p < n && s[p] >= '0' && s[p] <= '9') ++p;
    } else {
      return false;
    }
    bool integral = true;
    if (p < n && s[p] == '.') {
      integral = false;
      if (++p >= n || s[p] < '0' || s[p] > '9') return false;
      while (p < n && s[p] >= '0' && s[p] <= '9') ++p;
    }
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
      integral = false;
      ++p;
      if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
      if (p >= n || s[p] < '0' || s[p] > '9') return false;
      while (p < n && s[p] >= '0' && s[p] <= '9') ++p;
    }
    // Starts as Double and changes once an integer parse succeeds: -5 becomes Int, 5 becomes UInt,
    // 5.0 stays Double. 18446744073709551616 does not fit uint64_t and falls through to the double
    // below.
    uint32_t idx = push(Type::Double);
    Node& node = nodes_[idx];
    node.offset = static_cast<uint32_t>(start);
    node.length = static_cast<uint32_t>(p - start);
    const char* first = s.data() + start;
    const char* last = s.data() + p;
    if (integral) {
      if (*first == '-') {
        int64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          node.type = Type::Int;
          node.i = v;
          return true;
        }
      } else {
        uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          node.type = Type::UInt;
          node.u = v;
          return true;
        }
      }
    }
    // Too large for an integer, or a fraction: a double, which must be finite.
    std::string copy(first, last);
    // strtod needs a terminated string, which a slice of the text is not, hence the copy. 1e999
    // comes back as infinity and is refused.
    double d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    node.d = d;
    return true;
  };
  auto literal = [&](std::string_view word, Type type) -> bool {
    // Compares just the word. A tail, as in truex, is caught by the separator check that follows
    // each value.
    if (s.substr(p, word.size()) != word) return false;
    p += word.size();
    push(type);
    return true;
  };
  // A key, its colon and the white space before the value.
  auto key = [&]() -> bool {
    // string() pushes a node for the key, and the value's node comes right after it. The lookups
    // in JsonRef depend on that pairing.
    if (p >= n || s[p] != '"' || !string()) return false;
    ws();
    if (p >= n || s[p] != ':') return false;
    ++p;
    ws();
    return true;
  };

  // Indexes of the containers still open. This stack replaces recursion, so deep nesting uses heap
  // memory and not the call stack.
  std::vector<uint32_t> open;
  ws();
  while (true) {
    if (p >= n) return false;
    const char c = s[p];
    bool done_value = true;
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      uint32_t idx = push(object ? Type::Object : Type::Array);
      ++p;
      ws();
      // An empty container is complete at once. Since a closing bracket is accepted only here or
      // after a value, [] passes and [1,] fails.
      if (p < n && s[p] == (object ? '}' : ']')) {
        ++p;
      } else {
        open.push_back(idx);
        if (object && !key()) return false;
        done_value = false;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!number()) return false;
    } else if (c == 't') {
      if (!literal("true", Type::Bool)) return false;
    } else if (c == 'f') {
      if (!literal("false", Type::Bool)) return false;
    } else if (c == 'n') {
      if (!literal("null", Type::Null)) return false;
    } else {
      return false;
    }
    if (!done_value) continue;

    // After a complete value: separators and closing brackets.
    while (true) {
      ws();
      if (open.empty()) {
        if (p != n) return false;
        nodes_[0].next = static_cast<uint32_t>(nodes_.size());
        return true;
      }
      const uint32_t top = open.back();
      const bool object = nodes_[top].type == Type::Object;
      if (p < n && s[p] == ',') {
        ++p;
        ws();
        // The key is consumed here, so the outer loop starts at a value both in arrays and in
        // objects.
        if (object && !key()) return false;
        break;
      }
      if (p < n && s[p] == (object ? '}' : ']')) {
        ++p;
        // All nodes inside are pushed by now. In [[1],2] the inner array is node 1 and gets next
        // 3, where the 2 will go. The closed container is itself a complete value, so the loop
        // goes on with its parent.
        nodes_[top].next = static_cast<uint32_t>(nodes_.size());
        open.pop_back();
        continue;
      }
      return false;
    }
  }
}

std::string StoredJson::decode(const Node& node) const {
  std::string_view raw = text_.substr(node.offset, node.length);
  if (!node.escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  common::text::append_json_string(out, raw);
  return out;
}

bool StoredJson::key_equals(const Node& key, std::string_view name) const {
  // Raw bytes equal the name only when nothing is escaped; otherwise the key has to be decoded
  // before comparing.
  if (!key.escaped) return text_.substr(key.offset, key.length) == name;
  return decode(key) == name;
}

bool JsonRef::is_object() const {
  return doc_ && doc_->nodes_[index_].type == StoredJson::Type::Object;
}
bool JsonRef::is_array() const {
  return doc_ && doc_->nodes_[index_].type == StoredJson::Type::Array;
}
bool JsonRef::is_string() const {
  return doc_ && doc_->nodes_[index_].type == StoredJson::Type::String;
}
bool JsonRef::is_number() const {
  if (!doc_) return false;
  auto t = doc_->nodes_[index_].type;
  return t == StoredJson::Type::Int || t == StoredJson::Type::UInt || t == StoredJson::Type::Double;
}

JsonRef JsonRef::member(std::string_view name) const {
  if (!is_object()) return {};
  const auto& nodes = doc_->nodes_;
  const uint32_t end = nodes[index_].next;
  JsonRef found;
  // k moves from key to key, as the value's next is the following key. The loop does not stop at a
  // match, so of repeated keys the last wins: with a as 1 and then as 2, the result is 2.
  for (uint32_t k = index_ + 1; k < end;) {
    const uint32_t value = k + 1;
    if (doc_->key_equals(nodes[k], name)) found = JsonRef(doc_, value);
    k = nodes[value].next;
  }
  return found;
}

std::vector<JsonRef> JsonRef::elements() const {
  std::vector<JsonRef> out;
  if (!is_array()) return out;
  const auto& nodes = doc_->nodes_;
  for (uint32_t k = index_ + 1; k < nodes[index_].next; k = nodes[k].next)
    out.push_back(JsonRef(doc_, k));
  return out;
}

std::vector<JsonRef> JsonRef::values_by_key() const {
  std::vector<JsonRef> out;
  if (!is_object()) return out;
  const auto& nodes = doc_->nodes_;
  std::vector<std::pair<std::string, uint32_t>> members;
  for (uint32_t k = index_ + 1; k < nodes[index_].next;) {
    members.emplace_back(doc_->decode(nodes[k]), k + 1);
    k = nodes[k + 1].next;
  }
  // The order is by key bytes and not by position in the text. The sort must be stable: it leaves
  // equal keys in document order, so the last of a run is the one written last.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < members.size(); ++i) {
    // Of repeated keys only the last counts, as it overwrote the earlier ones.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    out.push_back(JsonRef(doc_, members[i].second));
  }
  return out;
}

std::optional<std::string> JsonRef::string() const {
  if (!is_string()) return std::nullopt;
  return doc_->decode(doc_->nodes_[index_]);
}

std::optional<std::string> JsonRef::text() const {
  if (!doc_) return std::nullopt;
  const auto& node = doc_->nodes_[index_];
  switch (node.type) {
    case StoredJson::Type::String:
      // An empty string counts as no text, like a bool, a null, a container or a missing value.
      if (node.length == 0) return std::nullopt;
      return doc_->decode(node);
    case StoredJson::Type::Int:
      return std::to_string(node.i);
    case StoredJson::Type::UInt:
      return std::to_string(node.u);
    case StoredJson::Type::Double:
      return common::write_json(common::Json(node.d));
    default:
      return std::nullopt;
  }
}

bool JsonRef::text_is(std::string_view expected) const {
  if (!doc_) return false;
  const auto& node = doc_->nodes_[index_];
  // Compares in place, without building a string. The length test keeps this in step with text(),
  // so an empty string does not match even an empty expected.
  if (node.type == StoredJson::Type::String && !node.escaped) {
    return node.length > 0 && doc_->text_.substr(node.offset, node.length) == expected;
  }
  return text() == expected;
}

std::optional<int64_t> JsonRef::integer() const {
  if (!doc_) return std::nullopt;
  const auto& node = doc_->nodes_[index_];
  if (node.type == StoredJson::Type::Int) return node.i;
  // Non-negative integers are stored as UInt, so a plain 5 comes through here. Values above
  // INT64_MAX give nullopt, as do 5.0 and digits inside a string.
  if (node.type == StoredJson::Type::UInt && node.u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(node.u);
  }
  return std::nullopt;
}

}  // namespace archive
