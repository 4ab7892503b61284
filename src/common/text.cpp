/*
 * Handles text as raw bytes: UTF-8 decoding and repair, trimming and splitting, form encoding,
 * JSON string unescaping and Base64. Functions that need characters step through the input with
 * decode_one, which takes at least one byte per call, so their loops end on malformed input too.
 * They differ in what they do with invalid bytes: trimming, splitting and abridging keep them,
 * decoding and sanitizing put U+FFFD in their place, and is_valid_utf8 refuses them. Apart from
 * constant tables no state is shared between calls.
 */
#include "common/text.h"

#include <array>
#include <optional>

namespace common::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of the decoder: the scalar value that starts at `pos` and the number of bytes it
// takes. An invalid sequence yields U+FFFD and consumes only its maximal subpart, so the byte
// that broke it is read again as the start of the next character.
struct Decoded {
  char32_t c;
  size_t len;
  // Tells a real U+FFFD in the input (EF BF BD, valid) from one that stands for a bad sequence; c
  // is the same for both.
  bool valid;
};

// pos must be inside s. The lead byte gives the top bits and each continuation byte adds six: E4
// B8 AD goes 0x4, 0x138, 0x4E2D with length 3. E4 B8 41 gives U+FFFD with length 2, and 41 is read
// next.
Decoded decode_one(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // The tighter second-byte limits keep out overlong forms, surrogates (ED) and values above
    // U+10FFFF (F4).
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    // The text ends inside a character; the length covers just the bytes that are left, so the
    // caller lands exactly on the end.
    if (i >= s.size()) return {kReplacement, i - pos, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lower || b > upper) return {kReplacement, i - pos, false};
    lower = 0x80;
    upper = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, i - pos, true};
}

// The bytes form encoding leaves as they are. '~' is not among them and becomes %7E.
bool is_unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
         b == '-' || b == '.' || b == '_';
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// '+' as space, then percent escapes; a '%' not followed by two hex digits stays as it is.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '+') {
      bytes += ' ';
    } else if (ch == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      // %4A gives 4 * 16 + 10 = 74, the letter J. The result is not looked at again, so %2B stays
      // a plus sign and does not turn into a space.
      bytes += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      bytes += ch;
    }
  }
  // Repair waits until all escapes are joined, because one character can be spread over several,
  // as in %E4%B8%AD.
  return sanitize_utf8(bytes);
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode_one(bytes, pos);
    out += d.c;
    pos += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+4E2D splits into 4, 0x38 and 0x2D, giving E4 B8 AD.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// at must be inside bytes. A valid character is at least one byte long, so 0 can only mean
// invalid.
size_t valid_utf8_length(std::string_view bytes, size_t at) {
  const Decoded d = decode_one(bytes, at);
  return d.valid ? d.len : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = valid_utf8_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Start of the valid run not yet copied. For 61 FF 62, the fault at 1 copies 61, adds U+FFFD and
  // moves this to 2; the last append brings 62.
  size_t clean_from = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode_one(bytes, pos);
    if (!d.valid) {
      out.append(bytes.substr(clean_from, pos - clean_from));
      append_utf8(out, kReplacement);
      clean_from = pos + d.len;
    }
    pos += d.len;
  }
  out.append(bytes.substr(clean_from));
  return out;
}

// An invalid sequence counts as one character, so the result equals the length of decode_utf8's
// output.
size_t char_count(std::string_view bytes) {
  size_t n = 0;
  for (size_t pos = 0; pos < bytes.size(); ++n) pos += decode_one(bytes, pos).len;
  return n;
}

std::string abridge(std::string_view bytes, size_t max_chars) {
  size_t pos = 0;
  for (size_t n = 0; n < max_chars && pos < bytes.size(); ++n) pos += decode_one(bytes, pos).len;
  // Text of exactly max_chars characters comes back unchanged. With a limit of 2, "ab" stays and
  // "abc" becomes "ab…", so the ellipsis comes on top of the limit.
  if (pos >= bytes.size()) return std::string(bytes);
  return std::string(bytes.substr(0, pos)) + "…";
}

// text starts just after the opening quote. The return value is the position after the closing
// quote, or text.size() if the text ends first. For the characters a, backslash, n, quote it
// appends an a and a line feed and returns 4.
size_t append_json_string(std::string& out, std::string_view text) {
  // Four hex digits at `at`, or nothing.
  auto unit_at = [&](size_t at) -> std::optional<char32_t> {
    if (at + 4 > text.size()) return std::nullopt;
    char32_t unit = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const int digit = hex_value(text[k]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  };
  size_t p = 0;
  while (p < text.size()) {
    // Everything up to the next quote or backslash is copied in one go, without a UTF-8 check.
    size_t run = p;
    while (run < text.size() && text[run] != '"' && text[run] != '\\') ++run;
    out.append(text.substr(p, run - p));
    p = run;
    if (p >= text.size()) break;
    if (text[p] == '"') return p + 1;
    // A backslash as the last byte has nothing to escape and is dropped.
    if (p + 1 >= text.size()) return text.size();
    const char e = text[p + 1];
    p += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto unit = unit_at(p);
        if (!unit) {
          append_utf8(out, kReplacement);
          break;
        }
        p += 4;
        char32_t c = *unit;
        if (c >= 0xD800 && c <= 0xDBFF && p + 1 < text.size() && text[p] == '\\' &&
            text[p + 1] == 'u') {
          // The second escape is consumed only if it is a low surrogate; otherwise it is left for
          // the next round as an escape of its own.
          if (auto low = unit_at(p + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
            p += 6;
          }
        }
        append_utf8(out, c);  // a lone surrogate becomes U+FFFD
        break;
      }
      // Unknown escapes end up here too: \q yields q.
      default:  // '"', '\\', '/'
        out += e;
    }
  }
  return text.size();
}

std::string quotable(std::string_view outside) { return abridge(outside, kQuotedChars); }

// The characters with Unicode's White_Space property. Zero-width ones such as U+200B and U+FEFF
// are not among them, so trimming and splitting treat them as text.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Trimming works on the bytes: only whole white-space characters at the ends are removed, and
// whatever lies between (invalid bytes included) is kept unchanged.
std::string trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    Decoded d = decode_one(s, pos);
    if (!d.valid || !is_white_space(d.c)) break;
    pos += d.len;
  }
  return std::string(s.substr(pos));
}

std::string trim_end(std::string_view s) {
  // End of the last character that is not white space. The scan runs forward because characters
  // can only be decoded from their lead byte. For "a b" with trailing spaces it moves to 1, then
  // 3; for all white space it stays 0.
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    Decoded d = decode_one(s, pos);
    pos += d.len;
    if (!d.valid || !is_white_space(d.c)) end = pos;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open, so a run of several spaces ends one word and adds no empty
  // pieces.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < s.size();) {
    Decoded d = decode_one(s, pos);
    bool space = d.valid && is_white_space(d.c);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.len;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Splits before decoding, so an escaped %26 or %3D inside a value does not separate anything.
// "a=1&&b" gives (a, 1) and (b, empty), and "a=b=c" gives the value b=c because only the first '='
// counts.
FormPairs form_parse(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    size_t amp = input.find('&');
    std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::string form_encode(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    // char may be signed; without the cast, bytes from 0x80 up would give negative indexes into
    // kHex.
    const auto b = static_cast<unsigned char>(ch);
    if (is_unreserved(b)) {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string form_serialize(const FormPairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    out += form_encode(name);
    // Written even when the value is empty, so a pair with both sides empty still survives
    // form_parse.
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. A single M (0x4D) splits into 19 and 16, giving
    // "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts the standard alphabet with or without the closing '=' padding; anything else (other
// characters, padding in the middle, a lone trailing character, stray low bits) is refused.
Result<std::string> base64_decode(std::string_view text) {
  // Built once, on the first call; -1 marks bytes outside the alphabet, '=' included.
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t k = 0; k < kBase64Alphabet.size(); ++k)
      t[static_cast<unsigned char>(kBase64Alphabet[k])] = static_cast<int8_t>(k);
    return t;
  }();
  const std::string kError = "Base64 内容无效";
  // At most two '=' are removed: "TQ==" goes from 4 to 3 to 2 characters. "A===" keeps one, which
  // the table then refuses.
  if (text.size() % 4 == 0 && text.ends_with('=')) text.remove_suffix(1);
  if (text.size() % 4 == 3 && text.ends_with('=')) text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(kError);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return fail(kError);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // bits counts the low bits of acc not yet written out. Older bits may stay above them and fall
    // off the top of acc; the mask keeps them out of the output.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The 2 or 4 bits left over must be zero, so the same bytes cannot be written with different
  // letters: "TQ" decodes to M, while "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(kError);
  return out;
}

}  // namespace common::text
