// What pages may reach through the shell: the HTTPS hosts of the page HTTP service, the schemes of
// the URL opener and the one origin that gets the bridge. Pure functions, tested without a display.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct UrlParts {
  std::string scheme;          // lower case
  std::string host;            // lower case, no port
  std::string port;            // as written; empty when absent
  std::string path_and_query;  // from the first "/", "?" or "#" on (may be empty)
};

// A strict reading of an absolute hierarchical URL. Refuses what URL parsers disagree on (user
// information, backslashes, white space and control characters, percent escapes in the host), so
// the host checked here is the host the request goes to.
std::optional<UrlParts> parse_url(std::string_view url);

// The page HTTP service's scope: HTTPS on the default port to one of the six QQ host patterns.
bool fetch_allowed(std::string_view url);

// The URL opener's scope: http, https, mailto and tel only.
bool opener_allowed(std::string_view url);

// True for URLs of the application's own origin (ostrevane://app/…).
bool is_app_origin_url(std::string_view url);

// A redirect's target against the URL that answered it; absent when it cannot be resolved.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace shell
