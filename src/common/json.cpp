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
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string write_json(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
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
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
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
