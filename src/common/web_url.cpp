/*
 * Reads the text of an absolute URL into its parts and writes them back in one normal spelling
 * without the fragment. parse_absolute cleans the text and consumes it from the left, scheme first
 * and then authority; fragment and query are then cut off the end, and what remains is the path.
 * The host text goes to parse_host, which chooses between IPv6, opaque hosts and domains, and a
 * domain ending in a number must also parse as IPv4. Username, password, path, query and fragment
 * are percent-encoded, each with its own set. No state is kept between calls, and a refusal
 * travels up as nullopt.
 */
#include "common/web_url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/text.h"

namespace common::web_url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first. Setting bit 0x20 folds upper case to lower, so 'A'
// and 'a' both give 10.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool in(std::string_view set, unsigned char b) {
  return set.find(static_cast<char>(b)) != std::string_view::npos;
}

// The standard's percent-encode sets, one byte of UTF-8 at a time.
bool c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool fragment_set(unsigned char b) { return c0_set(b) || in(" \"<>`", b); }
bool query_set(unsigned char b) { return c0_set(b) || in(" \"#<>", b); }
bool special_query_set(unsigned char b) { return query_set(b) || b == '\''; }
bool path_set(unsigned char b) { return query_set(b) || in("?^`{}", b); }
bool userinfo_set(unsigned char b) { return path_set(b) || in("/:;=@[\\]^|", b); }

// Works byte by byte, so "é" becomes "%C3%A9". None of the sets above contains '%', which leaves
// escapes already in the text as they are instead of encoding them twice.
std::string percent_encode(std::string_view s, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (set(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// Makes a single pass: "%2541" gives "%41", not "A". A '%' without two hex digits behind it is
// kept as text. The result may hold any byte, NUL included, so callers must check it after
// decoding.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// NUL is compared separately because the string literal given to in() ends at its first NUL and
// could not list it.
bool forbidden_host_point(unsigned char b) { return b == 0 || in("\t\n\r #/:<>?@[\\]^|", b); }
// '%' is refused here because the domain has already been decoded once: a '%' that is left, as
// from "%2541", would otherwise stand in the host.
bool forbidden_domain_point(unsigned char b) {
  return forbidden_host_point(b) || b < 0x20 || b == '%' || b == 0x7F;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal with 0x.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A lone "0" never gets here empty, since both prefixes need at
  // least two characters.
  if (s.empty()) return 0;
  for (char c : s) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return std::nullopt;
  }
  // Digits beyond what fits are still a number, just too large for any part.
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(hex_value(c));
    // Tests before multiplying, so v cannot wrap round to a small, acceptable number. UINT64_MAX
    // is above every limit in parse_ipv4, which then refuses the address.
    if (v > (UINT64_MAX - d) / static_cast<uint64_t>(radix)) return UINT64_MAX;
    v = v * static_cast<uint64_t>(radix) + d;
  }
  return v;
}

// Keeps empty pieces, and returns at least one piece even for empty input, so callers may use
// back() without a check. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored. A last label of
// digits counts even when it is not a valid number: "a.08" is bad octal, yet answers true, so
// parse_ipv4 refuses the host instead of it passing as a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < s.size() && is_hex(s[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The dotted form takes up two pieces, so it may start at piece 6 at the latest. The digits
      // just read as hexadecimal are then given back and read again as decimal.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int seen = 0;
      while (p < s.size()) {
        if (seen > 0) {
          if (s[p] != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = s[p] - '0';
          // A part that is already 0 may not take another digit, which rules out leading zeros
          // such as "01".
          if (part == 0) return std::nullopt;
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the very end is refused. In "1::" the second ':' is still there at this
      // point, and the next turn of the loop takes it as the compression.
      if (p >= s.size()) return std::nullopt;
    } else if (p < s.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces behind "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" the 2 was stored at index 2 with compress 2, so one swap exchanges indexes 2 and 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // lets the first of equally long runs win.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one ':' has already been written, so a single one completes the
      // "::"; at the start both are needed. The pieces 1,0,0,0,0,0,0,2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (uint16_t v = a[i]; v != 0; v = static_cast<uint16_t>(v >> 4))
      piece.insert(0, 1, kHex[v & 0xF]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- domains ----

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  const bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  std::string out;
  // Plain ASCII names only need lower-casing. Names with an "xn--" label go through libidn2
  // although they are ASCII, so that the encoded label is checked too.
  if (ascii && !punycode) {
    out = std::move(lowered);
  } else {
    // The mapping reads a C string, which a NUL would cut short: the host checked would not be
    // the one the request goes to. A NUL is a forbidden code point, refused as such.
    if (std::ranges::any_of(domain, [](char c) { return c == '\0'; })) return std::nullopt;
    // Mapping, normalisation and the checks of internationalised names.
    char* converted = nullptr;
    // Nontransitional processing keeps characters such as "ß" as letters of their own instead of
    // turning them into "ss", which would name another host. The converted string belongs to the
    // caller and is freed through `owned`.
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK) {
      return std::nullopt;
    }
    std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    out = converted;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// "." and ".." with their percent-encoded spellings.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: segments split at '/' (and '\' for special URLs), dot segments resolved.
std::string parse_path(std::string_view s, bool special) {
  std::vector<std::string> segments;
  size_t start = 0;
  if (!s.empty() && (s[0] == '/' || (special && s[0] == '\\'))) start = 1;
  for (size_t i = start;; ++i) {
    const bool end = i == s.size();
    if (!end && !(s[i] == '/' || (special && s[i] == '\\'))) continue;
    const std::string_view segment = s.substr(start, i - start);
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment behind to keep the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (end) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, path_set));
    }
    if (end) break;
    start = i + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() && special ? "/" : out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (!special) {
    for (char c : input) {
      if (c != '%' && forbidden_host_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (input.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, percent_encode(input, c0_set)};
  }
  const std::string domain = common::text::sanitize_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{HostKind::Ipv4, *v4};
  }
  return Host{HostKind::Domain, *ascii};
}

std::optional<Url> parse_absolute(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host, so this
  // has to happen before anything is compared or split.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  input = common::text::sanitize_utf8(input);

  Url url;
  size_t p = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                              input[p] == '-' || input[p] == '.')) {
    url.scheme += lower(input[p++]);
  }
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  std::string_view rest = std::string_view(input).substr(p + 1);
  const bool special = is_special_scheme(url.scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Special schemes other than file have an authority whatever number of slashes follows the
  // colon: "https:h/x", "https:/h/x" and "https:\\h/x" all name the host h. File and non-special
  // schemes need two of them.
  bool has_authority = false;
  if (url.scheme == "file") {
    has_authority = rest.size() >= 2 && slash(rest[0]) && slash(rest[1]);
    if (has_authority) rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) {
        url.password = percent_encode(userinfo.substr(colon + 1), userinfo_set);
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
    }
    // The port begins at the first ':' outside brackets.
    bool bracket = false;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') bracket = true;
      if (authority[i] == ']') bracket = false;
      if (authority[i] == ':' && !bracket) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (host_text.empty()) return std::nullopt;
      const std::string_view port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
      if (!port.empty()) {
        unsigned long value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535) return std::nullopt;
        if (value != default_port(url.scheme)) url.port = static_cast<uint16_t>(value);
      }
    }
    if (special && url.scheme != "file" && host_text.empty()) return std::nullopt;
    if (url.scheme == "file") {
      if (host_text.empty()) {
        url.host = Host{HostKind::Empty, ""};
      } else {
        auto host = parse_host(host_text, true);
        if (!host) return std::nullopt;
        // For file URLs "localhost" means the same as no host, and both are stored as Empty.
        url.host = host->text == "localhost" ? Host{HostKind::Empty, ""} : *host;
      }
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      url.host = *host;
    }
  }

  // The fragment is cut off before the query is looked for, because it may contain a '?' itself:
  // "?b#c?d" has the query "b" and the fragment "c?d".
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? special_query_set : query_set);
    rest = rest.substr(0, question);
  }
  if (special || has_authority || rest.starts_with('/')) {
    url.path = parse_path(rest, special);
  } else {
    url.path = percent_encode(rest, c0_set);  // an opaque path ("data:…", "mailto:…")
  }
  return url;
}

std::string Url::without_fragment() const {
  std::string out = scheme + ":";
  if (host.kind != HostKind::None) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host.text;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  // A query that is present but empty keeps its '?', unlike one that is absent.
  if (query) out += "?" + *query;
  return out;
}

}  // namespace common::web_url
