/*
 * Requests one page of the feed over HTTP, retries what looks temporary, and turns the JSON answer
 * into a page or a failure text. An attempt's response first passes a check that decides whether
 * to try again; the accepted one, or the last one, is then judged by status, JSON validity and API
 * code in that order. Failure texts double as error kinds: later checks recognise them by
 * substring or prefix, so the wording here and the matching must change together.
 */
#include "qzone/feed.h"

#include <array>
#include <climits>

#include "common/clock.h"
#include "common/endpoints.h"
#include "common/text.h"
#include "qlogin/session.h"

namespace qzone {
namespace {

using common::Json;

// Far above any page QQ sends; a longer answer is a failed attempt like a cut body.
constexpr uint64_t kFeedPageMaxBytes = 16 * 1024 * 1024;

// Matched as substrings anywhere in a text, so they hit both QQ's own messages and the failure
// texts composed below, for example "登录失效（…" from parse_feed_page.
constexpr std::array<std::string_view, 5> kLoginMarkers = {"请先登录", "未登录", "登录失效",
                                                           "p_skey", "-3000"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A JSON integer that fits signed 64-bit: QQ's `code` and `hasmore`.
std::optional<int64_t> integer_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end()) return std::nullopt;
  // Unsigned is tested first because the library's is_number_integer is true for unsigned values
  // too, and 9223372036854775808 would then wrap to a negative number.
  if (found->is_number_unsigned()) {
    const uint64_t u = found->get<uint64_t>();
    if (u > uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

// "msg" is looked at only when "message" is absent; a "message" that is not a string gives the
// generic text.
std::string api_message(const Json& value) {
  if (!value.is_object()) return "未知错误";
  auto found = value.find("message");
  if (found == value.end()) found = value.find("msg");
  if (found != value.end() && found->is_string()) return found->get<std::string>();
  return "未知错误";
}

// Presence is enough: "data": null counts, and parse_feed_page then gives an empty page instead of
// an error.
bool has_data(const Json& value) { return value.is_object() && value.contains("data"); }

std::string with_attempt(std::string_view reason, uint32_t n, uint32_t max) {
  return std::string(reason) + "（第 " + std::to_string(n) + "/" + std::to_string(max) + " 次）";
}

// Doubles from 1500 ms: attempts 1, 2 and 3 give 1500, 3000 and 6000. With six attempts there are
// five waits, 46500 ms in total. An argument of 0 wraps the shift to a huge value and gives 0.
int64_t back_off_ms(uint32_t failed_attempt) {
  const uint32_t shift = failed_attempt - 1;
  if (shift >= 64) return 0;
  const uint64_t wait = uint64_t{1500} << shift;
  return wait > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(wait);
}

// The parser's words for a body that common::parse_json refused. Text nested deeper than it
// accepts is valid but refused all the same: copying or printing it would recurse once per level.
std::string not_json_reason(std::string_view body) {
  if (Json::accept(body)) return "JSON nesting too deep";
  try {
    // Parsed only for the exception's text; the value itself is dropped.
    const Json ignored = Json::parse(body);
  } catch (const std::exception& parse_error) {
    // The parser repeats the token it stopped at, which may be most of the body.
    return common::text::quotable(parse_error.what());
  }
  return "invalid JSON";
}

// One answer kept beyond its attempt for the reports and the final judgement. The body is stored
// after sanitize_utf8, not as the raw bytes received.
struct ReceivedResponse {
  int status = 0;
  common::http::Headers headers;
  std::string body;
};

}  // namespace

std::string feed_endpoint_url() {
  return "https://" + std::string(common::endpoints::kQzoneMobileFeedHost) + "/get_feeds";
}

std::string qzone_h5_origin() { return "https://" + std::string(common::endpoints::kQzoneH5Host); }

// Written by hand so the key order is fixed. A missing cursor becomes null, and no feeds give an
// empty array.
std::string feed_page_json(const FeedPage& page) {
  std::string out = "{\"feeds\":[";
  for (size_t i = 0; i < page.feeds.size(); ++i) {
    if (i > 0) out += ',';
    out += common::write_json(page.feeds[i]);
  }
  out += "],\"attachInfo\":";
  out += page.attach_info ? common::json_string(*page.attach_info) : "null";
  out += ",\"hasMore\":";
  out += page.has_more ? "true" : "false";
  out += '}';
  return out;
}

bool is_login_expired_error(std::string_view text) {
  for (auto marker : kLoginMarkers) {
    if (contains(text, marker)) return true;
  }
  return false;
}

bool feed_error_can_skip(std::string_view text) {
  // The login test must come first: "QQ 空间动态接口返回错误 -3000：…" also has a skippable prefix, but
  // skipping it would carry on with an expired login.
  if (is_login_expired_error(text)) return false;
  // The HTTP text is searched for anywhere because fetch_feeds_with_attempts puts its own prefix
  // before it; the other two are compared at the start, where they are composed.
  return contains(text, "HTTP 5") || text.starts_with("解析空间动态失败：") ||
         text.starts_with("QQ 空间动态接口返回错误");
}

std::string sec_ch_ua(std::string_view user_agent) {
  const size_t at = user_agent.find("Chrome/");
  if (at == std::string_view::npos) {
    return "\"Not;A=Brand\";v=\"8\", \"Apple\";v=\"0\", \"Safari\";v=\"18\"";
  }
  size_t end = at + 7;
  while (end < user_agent.size() && user_agent[end] >= '0' && user_agent[end] <= '9') ++end;
  std::string version(user_agent.substr(at + 7, end - at - 7));
  if (version.empty()) version = "131";
  return "\"Not;A=Brand\";v=\"8\", \"Chromium\";v=\"" + version + "\", \"Microsoft Edge\";v=\"" +
         version + "\"";
}

// An empty result means "do not retry", not "succeeded": a 404 or an expired login also returns
// nothing, and the caller has to judge the response afterwards.
std::optional<std::string> retryable_response_reason(int status, std::string_view body) {
  if (status == 429 || (status >= 500 && status <= 599)) {
    return "HTTP " + common::http::status_text(status);
  }
  // Other statuses outside 2xx, such as 403, are final.
  if (status < 200 || status > 299) return std::nullopt;
  auto value = common::parse_json(body);
  if (!value) return "响应不是有效 JSON";
  auto code = integer_member(*value, "code");
  // A code that is missing or not an integer is treated like 0, so the data check decides.
  if (code && *code != 0) {
    const std::string message = api_message(*value);
    // Expired login, missing permission and bans do not pass by waiting, so they go straight to
    // the caller.
    if (is_login_expired_error(message) || contains(message, "权限") || contains(message, "封禁") ||
        contains(message, "禁止访问")) {
      return std::nullopt;
    }
    return "接口错误 " + std::to_string(*code) + "：" + common::text::quotable(message);
  }
  if (has_data(*value)) return std::nullopt;
  return "响应中暂时缺少 data";
}

// Works on an already parsed answer. A nonzero code wins over any data sent with it.
Result<FeedPage> parse_feed_page(const Json& value) {
  auto code = integer_member(value, "code");
  if (code && *code != 0) {
    const std::string message = api_message(value);
    const std::string pair = std::to_string(*code) + "：" + common::text::quotable(message);
    // This text starts with a login marker, which is how is_login_expired_error recognises it
    // later and keeps it from being skipped.
    if (is_login_expired_error(message)) {
      return fail("登录失效（" + pair + "），请重新扫码登录后再点「开始归档」，已归档进度已保存");
    }
    return fail("QQ 空间动态接口返回错误 " + pair);
  }
  if (!has_data(value)) return fail("动态响应中缺少 data");
  FeedPage page;
  const Json& data = value["data"];
  // Data of another type, null included, is an empty last page.
  if (!data.is_object()) return page;
  if (auto feeds = data.find("vFeeds"); feeds != data.end() && feeds->is_array()) {
    page.feeds.assign(feeds->begin(), feeds->end());
  }
  if (auto attach = data.find("attachinfo"); attach != data.end() && attach->is_string()) {
    // An empty cursor is stored as none, since the request refuses a blank one.
    if (!attach->get_ref<const std::string&>().empty())
      page.attach_info = attach->get<std::string>();
  }
  const int64_t hasmore = integer_member(data, "hasmore").value_or(0);
  // The server's flag alone is not enough: hasmore 1 with no feeds or no cursor gives false, so a
  // caller paging on this flag stops instead of asking for the same place again.
  page.has_more = hasmore != 0 && !page.feeds.empty() && page.attach_info.has_value();
  return page;
}

// The URL and headers are built once and reused by the attempts. The loop leaves either
// final_response, to be judged below it, or last_error when the last attempt got no complete
// response.
Result<FeedPage> fetch_feeds_with_attempts(qlogin::QLoginState& login,
                                           std::string_view refresh_type,
                                           const std::optional<std::string>& cursor,
                                           uint32_t attempts,
                                           const std::optional<std::string>& expected_owner) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  // The check and the request use one snapshot of the session, so a sign-in of another account
  // cannot slip in between.
  if (expected_owner && auth->uin != *expected_owner) return fail(kOwnerChangedError);

  QueryPairs pairs = {{"g_tk", std::to_string(auth->g_tk)},
                      {"res_type", "1"},
                      {"refresh_type", std::string(refresh_type)},
                      {"format", "json"}};
  const std::string endpoint = feed_endpoint_url();
  if (cursor) {
    // A blank cursor is refused before anything is sent, and reported with status 0 and no attempt
    // notes.
    if (common::text::trim(*cursor).empty()) {
      const std::string error = "分页游标不能为空";
      log_feed_request_error("validate_request", endpoint, pairs, auth->user_agent, 0, std::nullopt,
                             std::nullopt, {}, error);
      return fail(error);
    }
    // Has to precede the serialization below; the same pairs also go into the reports.
    pairs.emplace_back("res_attach", *cursor);
  }
  const std::string url = endpoint + "?" + common::text::form_serialize(pairs);

  const std::string origin = qzone_h5_origin();
  common::http::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body_bytes = kFeedPageMaxBytes;
  request.headers = {
      {"Accept", "application/json"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
      {"Origin", origin},
      {"Referer", origin + "/"},
      {"User-Agent", auth->user_agent},
      {"Cookie", auth->cookie},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-site"},
      {"Sec-Ch-Ua", sec_ch_ua(auth->user_agent)},
      {"Sec-Ch-Ua-Mobile", "?1"},
      {"Sec-Ch-Ua-Platform", contains(auth->user_agent, "iPhone") ? "\"iOS\"" : "\"Android\""},
  };

  // Zero attempts still means one, so the loop body runs at least once.
  const uint32_t max = attempts < 1 ? 1 : attempts;
  std::vector<std::string> notes;
  std::optional<std::string> last_error;
  std::optional<ReceivedResponse> last_read_failure;
  std::optional<ReceivedResponse> final_response;
  bool last_was_send_failure = false;
  // Captures by reference, so a report carries the notes gathered up to that moment. A null
  // response is logged with status 0, without headers or body.
  auto report = [&](std::string_view stage, const ReceivedResponse* response,
                    std::string_view error) {
    if (response) {
      log_feed_request_error(stage, url, pairs, auth->user_agent,
                             static_cast<uint16_t>(response->status), response->headers,
                             response->body, notes, error);
    } else {
      log_feed_request_error(stage, url, pairs, auth->user_agent, 0, std::nullopt, std::nullopt,
                             notes, error);
    }
  };

  for (uint32_t n = 1; n <= max; ++n) {
    // Fresh in each round, so the partial body of a broken attempt never ends up in front of the
    // next one.
    std::string body;
    std::optional<common::http::ResponseHead> head;
    common::http::StreamHandlers handlers;
    // Remembering the head tells a connection that never answered from one that broke in the
    // middle of the body.
    handlers.on_head = [&](const common::http::ResponseHead& h) {
      head = h;
      return true;
    };
    handlers.on_chunk = [&](std::string_view chunk, uint64_t) {
      body.append(chunk);
      return true;
    };
    auto sent = login.client().send_streaming(request, handlers);
    if (!sent) {
      const common::http::Failure& failure = sent.error();
      if (failure.head) head = failure.head;
      // No head means nothing was received: there is no response to show, so it is only noted now
      // and reported after the loop if it was the last attempt.
      if (!head) {
        const char* kind = failure.kind == common::http::Failure::Kind::Timeout   ? "请求超时"
                           : failure.kind == common::http::Failure::Kind::Connect ? "连接失败"
                                                                                  : "传输失败";
        std::string note = with_attempt(kind, n, max) + "：" + failure.message;
        notes.push_back(note);
        last_error = std::move(note);
        last_was_send_failure = true;
      } else {
        std::string note = "响应体读取失败（第 " + std::to_string(n) + "/" + std::to_string(max) +
                           " 次，已接收 " + std::to_string(body.size()) + " 字节）：" +
                           failure.message;
        notes.push_back(note);
        last_error = note;
        last_read_failure =
            ReceivedResponse{head->status, head->headers, common::text::sanitize_utf8(body)};
        report("read_response_attempt_" + std::to_string(n), &*last_read_failure, note);
        last_was_send_failure = false;
      }
      // No wait after the last attempt, since nothing follows it.
      if (n < max) common::clock().sleep_ms(back_off_ms(n));
      continue;
    }

    ReceivedResponse response{sent->status, sent->headers, common::text::sanitize_utf8(body)};
    last_was_send_failure = false;
    // On the last attempt a retryable response is still kept as final: a 503 then fails in the
    // status check below, and an API error in parse_feed_page, giving the texts
    // feed_error_can_skip knows.
    if (auto reason = retryable_response_reason(response.status, response.body)) {
      const std::string note = with_attempt(*reason, n, max);
      notes.push_back(note);
      report("retryable_response_attempt_" + std::to_string(n), &response, note);
      if (n < max) {
        common::clock().sleep_ms(back_off_ms(n));
        continue;
      }
    }
    final_response = std::move(response);
    break;
  }

  if (!final_response) {
    const std::string error = "获取空间动态失败：" + last_error.value_or("未知网络错误");
    // A body-read failure on the last attempt was reported at that attempt already.
    if (last_was_send_failure) {
      // When an earlier attempt did receive part of a response, that one is reported, as it shows
      // more than a bare transport failure.
      if (last_read_failure) {
        report("read_response", &*last_read_failure, error);
      } else {
        report("transport", nullptr, error);
      }
    }
    return fail(error);
  }

  const ReceivedResponse& response = *final_response;
  if (response.status < 200 || response.status > 299) {
    const std::string error =
        "获取空间动态失败：HTTP " + common::http::status_text(response.status);
    report("http_status", &response, error);
    return fail(error);
  }
  // Reached with text that is not JSON only when the last attempt still brought such a body,
  // because earlier ones were retried.
  auto value = common::parse_json(response.body);
  if (!value) {
    const std::string error = "解析空间动态失败：" + not_json_reason(response.body);
    report("parse_json", &response, error);
    return fail(error);
  }
  auto page = parse_feed_page(*value);
  if (!page) report("parse_api_response", &response, page.error());
  return page;
}

}  // namespace qzone
