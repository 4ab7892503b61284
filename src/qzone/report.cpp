/*
 * Prints one failed feed request to stderr as an indented JSON report, followed by the raw body
 * when there is one. log_feed_request_error gathers the request and the response into a single
 * object, with response_headers and body_value turning the received parts into JSON. Cookie header
 * values, sent and received, are replaced by a fixed marker on the way. Nothing is kept between
 * calls, and the caller is not told whether printing worked.
 */
#include <cctype>
#include <cstdio>
#include <set>

#include "common/text.h"
#include "qzone/feed.h"

namespace qzone {
namespace {

using common::Json;

// Stands in for the value of the Cookie request header and of each Set-Cookie response header.
constexpr const char* kRedacted = "[已隐藏：登录凭证不会写入控制台]";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reason phrase alone; null for a code without one.
Json reason_phrase(int status) {
  // What follows the first space is the phrase: "404 Not Found" becomes "Not Found". The
  // placeholder for an unknown code counts as no phrase.
  const std::string text = common::http::status_text(status);
  const size_t space = text.find(' ');
  if (space == std::string::npos) return nullptr;
  std::string reason = text.substr(space + 1);
  if (reason.empty() || reason == "<unknown status code>") return nullptr;
  return reason;
}

// No body gives null. Text the parser refuses is described by its size in bytes, since the caller
// prints the bytes themselves after the report.
Json body_value(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  // The guarded reader: a body nested too deep to print stays raw.
  if (auto parsed = common::parse_json(*body)) return std::move(*parsed);
  return Json{{"bytesReceived", body->size()},
              {"content", "非完整 JSON 或非 JSON 响应，原始正文见本诊断块下方"},
              {"format", "raw"}};
}

// The length comes from the string, so a NUL byte inside a response body does not cut the output
// short.
void write_stderr(const std::string& text) {
  // The report never changes the request's outcome, so a failed write is left at that.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

Json response_headers(const common::http::Headers& headers) {
  Json out = Json::array();
  // Values of one name stand together, names in the order of their first appearance.
  std::set<std::string> done;
  for (const auto& header : headers) {
    const std::string name = lower(header.name);
    // insert reports false for a name already handled. Set-Cookie, Date, set-cookie thus gives two
    // set-cookie entries, then date.
    if (!done.insert(name).second) continue;
    for (const auto& same : headers) {
      if (lower(same.name) != name) continue;
      out.push_back(
          Json{{"name", name},
               {"value", name == "set-cookie" ? std::string(kRedacted)
                                              : common::text::sanitize_utf8(same.value)}});
    }
  }
  return out;
}

void log_feed_request_error(std::string_view stage, std::string_view url,
                            const QueryPairs& parameters, std::string_view user_agent,
                            uint16_t status, const std::optional<common::http::Headers>& headers,
                            const std::optional<std::string>& body,
                            const std::vector<std::string>& transport_attempts,
                            std::string_view error) {
  const std::string origin = qzone_h5_origin();
  // Written out here rather than taken from the request that was sent, so a change to the real
  // headers must be repeated in this list to keep the report true.
  Json request_headers = {
      {"Accept", "application/json"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5"},
      {"Cache-Control", "no-cache"},
      {"Cookie", kRedacted},
      {"Origin", origin},
      {"Pragma", "no-cache"},
      {"Referer", origin + "/"},
      {"Sec-Ch-Ua-Mobile", "?1"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-site"},
      {"User-Agent", std::string(user_agent)},
  };
  Json params = Json::object();
  // Assignment by key: a parameter given twice shows its last value.
  for (const auto& [name, value] : parameters) params[name] = value;

  Json report = {
      {"error", std::string(error)},
      {"event", "ostrevane_request_error"},
      {"request",
       {{"headers", request_headers},
        {"method", "GET"},
        {"parameters", params},
        {"url", std::string(url)}}},
      {"response",
       {{"body", body_value(body)},
        {"headers", headers ? response_headers(*headers) : Json(nullptr)},
        {"status", status == 0 ? Json(nullptr) : Json(status)},
        {"statusText", status == 0 ? Json(nullptr) : reason_phrase(status)}}},
      {"stage", std::string(stage)},
      {"transportAttempts", transport_attempts},
  };
  std::string printed;
  // With the replace handler, bytes that are not UTF-8 come out as U+FFFD instead of making dump
  // throw; whatever it still throws leads to write_json.
  try {
    printed = report.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    printed = common::write_json(report);
  }

  write_stderr("\n================ OSTREVANE REQUEST ERROR ================\n" + printed + "\n");
  // Printed even when the body was also parsed into the report, so its original bytes can be
  // compared.
  if (body) {
    write_stderr("---------------- RAW RESPONSE BODY ----------------\n" + *body +
                 "\n---------------- END RAW RESPONSE BODY ----------------\n");
  }
  write_stderr("================ END OSTREVANE REQUEST ERROR ================\n\n");
}

}  // namespace qzone
