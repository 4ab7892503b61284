#include "common/endpoints.h"
#include "common/text.h"
#include "qlogin/login.h"

namespace qlogin {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_set_cookie(std::string_view line) {
  std::string_view pair = line.substr(0, line.find(';'));
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string name = common::text::trim(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return std::pair{std::move(name), common::text::trim(pair.substr(eq + 1))};
}

void merge_response_cookies(const common::http::Headers& headers, CookieJar& jar) {
  for (const std::string& line : common::http::header_values(headers, "Set-Cookie")) {
    auto cookie = parse_set_cookie(line);
    if (!cookie) continue;
    std::string value = common::text::trim(cookie->second);
    // A server that clears a cookie with an empty value must not sign the session out.
    if (value.empty()) continue;
    jar.insert_or_assign(cookie->first, std::move(value));
  }
}

std::optional<app::Cookie> qq_domain_cookie(std::string_view piece) {
  const std::string domain = "." + std::string(common::endpoints::kQqWebDomain);
  auto parsed = parse_set_cookie(std::string(piece) + "; Domain=" + domain + "; Path=/");
  if (!parsed) return std::nullopt;
  app::Cookie cookie;
  cookie.name = std::move(parsed->first);
  cookie.value = std::move(parsed->second);
  cookie.domain = domain;
  cookie.path = "/";
  return cookie;
}

bool within_qq_web_domain(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  std::string host;
  for (char c : domain) host.push_back(lower(c));
  const std::string_view base = common::endpoints::kQqWebDomain;
  if (host == base) return true;
  return host.size() > base.size() + 1 && host.ends_with(base) &&
         host[host.size() - base.size() - 1] == '.';
}

}  // namespace qlogin
