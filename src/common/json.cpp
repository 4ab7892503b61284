/*
 * Parses text into JSON values, writes them back, and reads single values out of a document by
 * JSON pointer, reporting failures as values. Parsing first scans the raw text for nesting depth,
 * then runs the library's non-throwing parser. Only when that fails does the located variant read
 * the text again, through a SAX handler that records where it stopped. The pointer readers all go
 * through value_at, so a bad pointer and a missing member look the same to callers.
 */
#include "common/json.h"

namespace common {
namespace {

// Writing and freeing a parsed value recurse once per nesting level, so text nested deeper than
// any real document could exhaust the stack; it is refused as not JSON before it is parsed.
constexpr int kMaxDepth = 128;

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      // An escaped character is skipped, so in "a\"[" the inner quote does not end the string and
      // the bracket is not counted.
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // 128 open levels pass and the 129th opening bracket is refused.
      if (++depth > kMaxDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// Follows a failing parse to the member it stopped in, without building anything.
class FaultLocator : public nlohmann::json_sax<Json> {
 public:
  JsonFault fault;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    // Only strings directly inside the outermost object are kept; a repeated name keeps its last
    // value.
    if (frames_.size() == 1 && frames_.back().object) fault.top_strings[frames_.back().key] = text;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& name) override {
    frames_.back().key = name;
    frames_.back().in_member = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // The detail depends on the library's message containing "surrogate"; other wording falls back
    // to "invalid JSON".
    locate(what.find("surrogate") != std::string_view::npos ? "lone surrogate in hex escape"
                                                            : "invalid JSON");
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
    bool in_member = false;  // between a member's name and the end of its value
  };
  std::vector<Frame> frames_;

  bool value() {
    // Also reached from close(), so a finished container ends its parent's member just as a scalar
    // does.
    if (!frames_.empty()) frames_.back().in_member = false;
    return true;
  }
  bool open(bool object) {
    // Checked before the push, so the limit matches too_deep: 128 frames may be open at once.
    if (frames_.size() >= static_cast<size_t>(kMaxDepth)) {
      locate("recursion limit exceeded");
      return false;
    }
    frames_.push_back({object, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return value();
  }
  // Walks the open frames from the outside in. For {"a":[{"b":x the path is a, b; for {"a":1,x it
  // is empty, because the outer object is between members.
  void locate(std::string detail) {
    fault.detail = std::move(detail);
    for (const Frame& frame : frames_) {
      if (!frame.object) continue;
      if (!frame.in_member) break;
      fault.path.push_back(frame.key);
    }
  }
};

}  // namespace

std::string write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // Reached for failures other than bad UTF-8, such as a failed allocation; the result is still
    // JSON text.
    return "null";
  }
}

std::string write_json(const OrderedJson& value) {
  try {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::optional<Json> parse_json(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  Json parsed = Json::parse(text, nullptr, false);
  // With exceptions off, the library reports a syntax error as a discarded value.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::expected<Json, JsonFault> parse_json_located(std::string_view text) {
  if (auto parsed = parse_json(text)) return std::move(*parsed);
  FaultLocator locator;
  try {
    Json::sax_parse(text, &locator);
  } catch (...) {
    // The locator only stops the parse; nothing it does throws past what it already recorded.
  }
  // An exception may have ended the parse before anything was recorded; callers still get a
  // detail.
  if (locator.fault.detail.empty()) locator.fault.detail = "invalid JSON";
  return std::unexpected(std::move(locator.fault));
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  OrderedJson parsed = OrderedJson::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string json_string(std::string_view text) { return write_json(Json(std::string(text))); }

}  // namespace common

namespace archive {

const common::Json* value_at(const common::Json& value, std::string_view pointer) {
  try {
    common::Json::json_pointer ptr{std::string(pointer)};
    if (!value.contains(ptr)) return nullptr;
    // Points into value, so it is usable only while that document lives unchanged.
    return &value.at(ptr);
  } catch (...) {
    return nullptr;
  }
}

std::optional<std::string> text_at(const common::Json& value, std::string_view pointer) {
  const common::Json* found = value_at(value, pointer);
  if (!found) return std::nullopt;
  if (found->is_string()) {
    const auto& s = found->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (found->is_number()) return common::write_json(*found);
  return std::nullopt;
}

int64_t integer_value(const common::Json& value) {
  // is_number_integer is also true for unsigned numbers, which need the range check below:
  // 9223372036854775807 is returned, one more gives 0.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return 0;
}

int64_t integer_at(const common::Json& value, std::string_view pointer) {
  const common::Json* found = value_at(value, pointer);
  return found ? integer_value(*found) : 0;
}

}  // namespace archive
