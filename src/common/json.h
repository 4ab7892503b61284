// JSON reading and writing shared by every module: QQ data keeps keys in byte order
// (nlohmann::json), records of our own keep field order (nlohmann::ordered_json); writing never
// throws.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; only '"', '\\' and control characters are escaped, non-ASCII stays raw UTF-8 and
// invalid UTF-8 is replaced by U+FFFD.
std::string write_json(const Json& value);
std::string write_json(const OrderedJson& value);
// Parses without throwing; nullopt for text that is not JSON.
std::optional<Json> parse_json(std::string_view text);
// Why a text is not JSON, and where.
struct JsonFault {
  // The member names from the outermost value down to the value that could not be read (array
  // levels between them are left out).
  std::vector<std::string> path;
  // The outermost object's string members read before the fault.
  std::map<std::string, std::string> top_strings;
  // "lone surrogate in hex escape", "recursion limit exceeded" or "invalid JSON".
  std::string detail;
};
// Same as parse_json, saying where the text failed.
std::expected<Json, JsonFault> parse_json_located(std::string_view text);
// Same, for the interface's own argument objects, keeping their member order.
std::optional<OrderedJson> parse_ordered_json(std::string_view text);
// A JSON string literal of the text (for failures sent as JSON strings).
std::string json_string(std::string_view text);
}  // namespace common

namespace archive {
// A string only when non-empty (untrimmed), a number as its JSON text; anything else is absent.
std::optional<std::string> text_at(const common::Json& value, std::string_view pointer);
// A JSON integer within signed 64-bit; 0 for anything else (absent, float, string, too large).
int64_t integer_value(const common::Json& value);
int64_t integer_at(const common::Json& value, std::string_view pointer);
// The value at a JSON pointer, or nullptr when the pointer is malformed or the path is missing.
const common::Json* value_at(const common::Json& value, std::string_view pointer);
}  // namespace archive
