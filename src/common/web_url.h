// Absolute URLs read the way browsers read them (the WHATWG URL standard): stray white space and
// control characters dropped, the scheme and a special URL's host lower-cased, hosts
// percent-decoded and converted to their ASCII form, IPv4 hosts in all their historic spellings
// recognised. A host check made on this reading sees the host the request will really go to, once
// the request is sent to the serialised form (url.h reads addresses the way the HTTP client does).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::web_url {

enum class HostKind {
  None,    // no authority at all ("data:…", "mailto:…")
  Empty,   // an authority with an empty host ("file:///…")
  Domain,  // ASCII, lower case
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special URL, kept as written
};

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialised: "a.qq.com", "1.2.3.4", "[::1]"
};

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  Host host;
  std::optional<uint16_t> port;  // absent when it is the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The whole URL without its fragment: what a request is sent to.
  std::string without_fragment() const;
};

bool is_special_scheme(std::string_view scheme);

// nullopt when the text is not an absolute URL.
std::optional<Url> parse_absolute(std::string_view input);

// The host parser on its own: `special` for the hosts of http, https, ws, wss, ftp and file.
std::optional<Host> parse_host(std::string_view input, bool special);

}  // namespace common::web_url
