// Web addresses read the way the HTTP client reads them (libcurl's parser), so a check made on an
// address holds for the connection that follows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace common::url {

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 literals keep their brackets
  int port = 0;        // the explicit port, else the scheme's default
};

// nullopt for text that is not an absolute URL with a host.
std::optional<Parts> parse(std::string_view url);
// The parser's own words for why `parse` refuses the text; empty when it accepts it.
std::string parse_error(std::string_view url);

// The reference (absolute or relative, as in a Location header) resolved against the base.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

}  // namespace common::url
