/*
 * Wraps libcurl's URL parser to split an address, explain why one is refused, and resolve a
 * reference against a base. Each call builds its own CURLU handle, and NUL bytes are refused
 * because curl takes C strings. parse_error takes the same steps as parse, so its text is empty
 * exactly when parse succeeds.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace common::url {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_url_get hands over a string that its caller must release with curl_free; the destructor
// does so on every return path of part.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part the URL lacks and a failed lookup both give nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  CurlText out;
  if (curl_url_get(u, which, &out.text, flags) != CURLUE_OK || out.text == nullptr) {
    return std::nullopt;
  }
  return std::string(out.text);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<Parts> parse(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  // The text goes to curl as a C string: an embedded NUL would cut it short unnoticed.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  Parts parts{lower(*scheme), lower(*host), 0};
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    std::from_chars(port->data(), port->data() + port->size(), parts.port);
  }
  return parts;
}

std::string parse_error(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return "URL contains a NUL byte";
  UrlHandle u(curl_url());
  if (!u) return curl_url_strerror(CURLUE_OUT_OF_MEMORY);
  if (auto code =
          curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return curl_url_strerror(code);
  }
  // Curl can accept text in which parse finds no host; that case gets the message for a missing
  // host.
  return parse(url) ? std::string() : curl_url_strerror(CURLUE_NO_HOST);
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  if (base.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos)
    return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(reference).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return part(u.get(), CURLUPART_URL);
}

}  // namespace common::url
