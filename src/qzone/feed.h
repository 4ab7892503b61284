// QQ Zone's feed, page by page: the browser-like request with its retries and back-off, the page it
// gives, the classification of its failure texts, and the diagnostic report of each failure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace qlogin {
class QLoginState;
}

namespace qzone {

struct FeedPage {
  std::vector<common::Json> feeds;
  std::optional<std::string> attach_info;
  bool has_more = false;
};

// {"feeds":[…],"attachInfo":…,"hasMore":…}, compact.
std::string feed_page_json(const FeedPage& page);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "https://mobile.qzone.qq.com/get_feeds" (with the configured host).
std::string feed_endpoint_url();
// The QQ Zone mobile home page's origin, without a trailing slash.
std::string qzone_h5_origin();

// Reads one page. refresh_type is "1" for the first page and "2" for later ones; the cursor is
// the previous page's attachInfo. Makes max(attempts, 1) attempts, waiting 1500·2^(n−1) ms after
// failed attempt n through the process clock. With an expected owner, a session that now belongs to
// another account fails with kOwnerChangedError before anything is sent.
Result<FeedPage> fetch_feeds_with_attempts(qlogin::QLoginState& login,
                                           std::string_view refresh_type,
                                           const std::optional<std::string>& cursor,
                                           uint32_t attempts,
                                           const std::optional<std::string>& expected_owner = {});

// Not skippable: the archiving task and the retries end on it.
inline constexpr const char* kOwnerChangedError = "登录账号已变更，已停止归档";

// The two commands' bodies: the page as its JSON text, or the request's failure text.
Result<std::string> fetch_first_feeds(qlogin::QLoginState& login);
Result<std::string> fetch_more_feeds(qlogin::QLoginState& login, const std::string& attach_info);

Result<FeedPage> parse_feed_page(const common::Json& value);
// Why an answer deserves another attempt, if it does.
std::optional<std::string> retryable_response_reason(int status, std::string_view body);

// The feed's failure texts carry their kind: login markers, server errors, broken answers.
bool is_login_expired_error(std::string_view text);
bool feed_error_can_skip(std::string_view text);

std::string sec_ch_ua(std::string_view user_agent);

// The diagnostic block of one failed feed request, on standard error (the cookie redacted).
void log_feed_request_error(std::string_view stage, std::string_view url,
                            const QueryPairs& parameters, std::string_view user_agent,
                            uint16_t status, const std::optional<common::http::Headers>& headers,
                            const std::optional<std::string>& body,
                            const std::vector<std::string>& transport_attempts,
                            std::string_view error);
// The report's `headers` array of a response: lower-case names, values of one name together.
common::Json response_headers(const common::http::Headers& headers);

}  // namespace qzone
