/*
 * Decides from the text of a URL alone what pages may fetch, what may be opened outside and which
 * addresses count as the application's own. A character screen and a scheme reader come first, and
 * the full parser builds on both; the fetch check and redirect resolution work on the parsed
 * parts. Whatever cannot be read is refused with false or an absent value. Resolving a redirect
 * grants nothing, so its result still has to pass a scope check. Nothing is stored between calls.
 */
#include "shell/policy.h"

#include <algorithm>
#include <array>

#include "common/endpoints.h"
#include "shell/assets.h"

namespace shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Covers the space and all control characters below it, including tab and line breaks. Bytes from
// 0x80 up pass.
bool has_unsafe_characters(std::string_view s) {
  return std::ranges::any_of(s,
                             [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; });
}

// Gives the lower-case scheme without its colon. It must start with a letter, so `://x` and `1a:x`
// have none.
std::optional<std::string> scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  bool valid = std::ranges::all_of(
      scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  if (!valid) return std::nullopt;
  return lower(scheme);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  if (has_unsafe_characters(url)) return std::nullopt;
  auto scheme = scheme_of(url);
  if (!scheme) return std::nullopt;
  // Lowering the case keeps the length, so the scheme's size plus its colon still fits the
  // original text.
  std::string_view rest = url.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = *scheme;
  size_t colon = authority.rfind(':');
  std::string_view host = authority;
  if (colon != std::string_view::npos) {
    parts.port = std::string(authority.substr(colon + 1));
    host = authority.substr(0, colon);
    if (!std::ranges::all_of(parts.port, [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
  }
  if (host.empty() || host.find('%') != std::string_view::npos ||
      host.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  parts.host = lower(host);
  // The fragment stays in: `/a?b=1#c` is kept whole.
  parts.path_and_query = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  return parts;
}

bool fetch_allowed(std::string_view url) {
  namespace ep = common::endpoints;
  auto parts = parse_url(url);
  if (!parts || parts->scheme != "https") return false;
  // The port is compared as text, so `0443` is refused.
  if (!parts->port.empty() && parts->port != "443") return false;
  const std::string& host = parts->host;
  static constexpr std::array<std::string_view, 4> kExact{
      ep::kQzoneH5Host, ep::kAvatarHost, ep::kAvatarStoreHost, ep::kPhotoVideoHost};
  if (std::ranges::find(kExact, host) != kExact.end()) return true;
  // "*.domain": any host below the domain, never the bare domain itself.
  for (std::string_view domain : {ep::kPhotoStoreDomain, ep::kPictureCdnDomain}) {
    // The dot before the suffix marks a label boundary. For a domain `d.example`, `a.d.example`
    // passes, but `bad.example` does not.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.' && host.front() != '.' &&
        host.find("..") == std::string::npos) {
      return true;
    }
  }
  return false;
}

bool opener_allowed(std::string_view url) {
  if (has_unsafe_characters(url)) return false;
  auto scheme = scheme_of(url);
  if (!scheme) return false;
  // These schemes have no `//` and would fail `parse_url`; they only need something after the
  // colon, so a bare `tel:` is refused.
  if (*scheme == "mailto" || *scheme == "tel") return url.size() > scheme->size() + 1;
  if (*scheme == "http" || *scheme == "https") {
    auto parts = parse_url(url);
    return parts.has_value();
  }
  return false;
}

bool is_app_origin_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  // The origin must end where the match ends; otherwise a longer host that merely begins with the
  // same text would pass.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (location.empty() || has_unsafe_characters(location)) return std::nullopt;
  if (scheme_of(location) && location.find("://") != std::string_view::npos) {
    return std::string(location);
  }
  auto parts = parse_url(base);
  if (!parts) return std::nullopt;
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) origin += ":" + parts->port;
  // Must precede the single slash test, which would match it too and keep the old host.
  if (location.starts_with("//")) return parts->scheme + ":" + std::string(location);
  if (location.starts_with('/')) return origin + std::string(location);
  std::string path = parts->path_and_query;
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with('?'))
    return origin + (path.empty() ? "/" : path) + std::string(location);
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + directory + std::string(location);
}

}  // namespace shell
