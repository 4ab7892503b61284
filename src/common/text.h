// Text helpers: UTF-8, Unicode white space, WHATWG form encoding and Base64.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace common::text {

// Decodes UTF-8; every invalid sequence becomes U+FFFD (WHATWG "maximal subpart" rule).
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);
// Length of the valid UTF-8 sequence that starts at bytes[at] (1 for ASCII), or 0 when the bytes
// there do not form one.
size_t valid_utf8_length(std::string_view bytes, size_t at);
bool is_valid_utf8(std::string_view bytes);
// The bytes with invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// Number of Unicode scalar values (after the replacement above).
size_t char_count(std::string_view bytes);
// At most the first `max_chars` characters of the text (whole sequences, never a cut one), then
// "…" when anything was left out: for quoting outside input in a message of bounded length.
std::string abridge(std::string_view bytes, size_t max_chars);
// How many characters of an outside value (an address, a path, a peer's text) a message quotes.
inline constexpr size_t kQuotedChars = 200;
// The value abridged to kQuotedChars, for quoting in a message.
std::string quotable(std::string_view outside);

// The characters of a JSON string, read from just behind its opening quote up to its closing one,
// escapes decoded, appended to `out`. Returns the bytes read, the closing quote included (all of
// them when there is none). Meant for text a JSON validator has accepted: a `\u` escape without
// four hex digits, or half a surrogate pair, gives U+FFFD.
size_t append_json_string(std::string& out, std::string_view text);

// The 25 code points of Unicode's White_Space property.
bool is_white_space(char32_t c);
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
// The non-empty pieces between runs of white space.
std::vector<std::string> split_white_space(std::string_view s);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded parsing: split at '&', skip empty pieces, split at the first
// '=', '+' is a space, percent escapes decoded, invalid UTF-8 replaced.
FormPairs form_parse(std::string_view input);
// Serialising: A-Z a-z 0-9 * - . _ kept, space as '+', every other byte %XX upper case.
std::string form_serialize(const FormPairs& pairs);
std::string form_encode(std::string_view component);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace common::text
