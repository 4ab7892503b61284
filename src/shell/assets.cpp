/*
 * Decides which local file a page's URL may name and how its bytes are described.
 * asset_path_from_url_path turns the URL into a path, AssetScope::admit resolves that path and
 * tests it against the scope, and parse_range and content_type_for work out the span and the type
 * for an answer. The scope holds two folders fixed at construction and a list of saved paths that
 * grows under a mutex. Callers should open the path admit returns, since the checks were made on
 * that one and not on the requested spelling.
 */
#include "shell/assets.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace shell {
namespace fs = std::filesystem;

namespace {

// Gives -1 for anything but a hex digit, which lets percent_decode keep a bad escape as text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and a plain char above 0x7F may be negative.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be digits: a sign, or a stop halfway as in "12x", counts as failure, and so
// does a number too large for 64 bits.
std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// canonical needs the path to exist, so a missing file or folder gives an absent value here, not
// an exception.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// True when `inner` has every component of `outer` first and at least one more.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  // Walks both paths in step: /c/img2/a is not below /c/img, because "img2" and "img" differ as
  // components.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the percent sign. Decoding happens
        // once, so "%252F" gives "%2F" and not "/".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The byte is split into its halves: 0x2F picks kHex[2] and kHex[15], so "/" becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<fs::path> asset_path_from_url_path(std::string_view url_path) {
  // At most one slash goes, the URL's own. The file path must bring its own: "/%2Fhome%2Fa" gives
  // /home/a, while "/home/a" leaves "home/a" and is refused.
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  std::string decoded = percent_decode(url_path);
  if (decoded.empty() || decoded.front() != '/') return std::nullopt;
  // A NUL would end the name early in a C call such as access, which would then look at a
  // different file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  fs::path path(decoded);
  // Tested after decoding, so "%2E%2E" is caught as well; a name like "a..b" passes.
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  return path;
}

bool path_in_scope(const fs::path& file, const std::vector<fs::path>& roots,
                   const std::vector<fs::path>& files) {
  for (const auto& root : roots) {
    if (strictly_below(file, root)) return true;
  }
  return std::ranges::find(files, file) != files.end();
}

AssetScope::AssetScope(fs::path data_dir, fs::path cache_dir)
    : data_dir_(std::move(data_dir)), cache_dir_(std::move(cache_dir)) {}

std::optional<fs::path> AssetScope::admit(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  // This has to come before canonical, which would fold ".." steps away and leave nothing to
  // refuse.
  for (const auto& part : requested) {
    if (part == "..") return std::nullopt;
  }
  auto file = canonical_or_none(requested);
  if (!file) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) return std::nullopt;

  // The folders may appear while the application runs, so they are resolved on every request.
  std::vector<fs::path> roots;
  // A folder that does not exist yet adds no root, and the request goes on with the others.
  for (const fs::path& root : {cache_dir_, data_dir_ / "images"}) {
    if (auto c = canonical_or_none(root)) roots.push_back(*c);
  }
  std::vector<fs::path> files;
  {
    // saved_ holds paths as they were given, so each is resolved to be comparable with the
    // canonical file; one not written yet is passed over. The lock spans the loop because
    // add_saved_path may move the vector's storage.
    std::lock_guard lock(mutex_);
    for (const auto& saved : saved_) {
      if (auto c = canonical_or_none(saved)) files.push_back(*c);
    }
  }
  if (!path_in_scope(*file, roots, files)) return std::nullopt;
  if (::access(file->c_str(), R_OK) != 0) return std::nullopt;
  return file;
}

// Stored unresolved, since canonical would fail for a file that has still to be written. A
// repeated path is kept once.
void AssetScope::add_saved_path(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(saved_, path) == saved_.end()) saved_.push_back(path);
}

// Compares the path as given, without resolving links, so another spelling of a saved file does
// not match.
bool AssetScope::is_saved_path(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return std::ranges::find(saved_, path) != saved_.end();
}

RangeRequest parse_range(std::optional<std::string_view> header, uint64_t size) {
  RangeRequest whole;
  if (!header) return whole;
  std::string_view h = trim_spaces(*header);
  if (h.size() < 6 || lower(h.substr(0, 6)) != "bytes=") return whole;
  std::string_view range_text = trim_spaces(h.substr(6));
  if (range_text.find(',') != std::string_view::npos) return whole;
  size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first_text = trim_spaces(range_text.substr(0, dash));
  std::string_view last_text = trim_spaces(range_text.substr(dash + 1));

  RangeRequest unsatisfiable{RangeRequest::Kind::Unsatisfiable, {}};
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    auto n = parse_digits(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return unsatisfiable;
    // With 1000 bytes, "bytes=-200" gives 800 to 999. "bytes=-5000" is cut to 0 to 999; without
    // the min, size - take would wrap around.
    uint64_t take = std::min(*n, size);
    return {RangeRequest::Kind::Partial, {size - take, size - 1}};
  }
  auto first = parse_digits(first_text);
  if (!first) return whole;
  std::optional<uint64_t> last;
  if (!last_text.empty()) {
    last = parse_digits(last_text);
    // A reversed range such as 5-2 counts as malformed and is answered whole, even when its start
    // lies past the end.
    if (!last || *last < *first) return whole;
  }
  // This also catches an empty file before size - 1 below can wrap. With 1000 bytes, "bytes=1000-"
  // is unsatisfiable and "bytes=900-5000" gives 900 to 999.
  if (*first >= size) return unsatisfiable;
  uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {RangeRequest::Kind::Partial, {*first, end}};
}

std::string content_type_for(std::string_view path, std::string_view head) {
  // The length is tested first, so a short head simply fails to match; substr would throw if `at`
  // lay past its end.
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // Must stand before the plain "ftyp" test, which matches AVIF pictures too and would call them
  // video.
  if (starts("ftypavif", 4)) return "image/avif";
  if (starts("ftyp", 4)) return "video/mp4";
  if (starts("\x1a\x45\xdf\xa3")) return "video/webm";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";

  size_t slash = path.rfind('/');
  // Only the last component is searched for a dot, so "/a.b/c" has no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html"},      {"htm", "text/html"},
      {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"css", "text/css"},        {"json", "application/json"},
      {"svg", "image/svg+xml"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"},
      {"ico", "image/x-icon"},    {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
      {"mov", "video/quicktime"}, {"webm", "video/webm"},
      {"woff2", "font/woff2"},    {"woff", "font/woff"},
      {"ttf", "font/ttf"},        {"eot", "application/vnd.ms-fontobject"},
      {"txt", "text/plain"},      {"wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace shell
