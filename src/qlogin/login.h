// The two login routes (QR code, QQ's own account page in a window), their warm-up of the new
// session, and the small pure pieces they share: user agents, tokens, the cookie jar's rules.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/host.h"
#include "common/http.h"
#include "common/json.h"
#include "common/result.h"
#include "qlogin/session.h"

namespace common {
class Executor;
}

namespace qlogin {

using CookieJar = std::map<std::string, std::string>;

// ---- user agents, tokens, pseudo-random values ----

// Index order matters: both choosers hand out entries by index.
inline constexpr std::array<std::string_view, 6> MOBILE_USER_AGENTS = {
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/18.5 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.6 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 15; Pixel 8 Build/AP3A.241105.007) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 14; SM-S9280 Build/UP1A.231005.007) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/130.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 14; 23127PN0CC Build/UKQ1.231003.002) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 14; V2309A Build/UP1A.231005.007) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/129.0.0.0 Mobile Safari/537.36",
};

// Advanced once per QR start; the generators only read it.
extern std::atomic<uint64_t> USER_AGENT_SEQUENCE;

// Milliseconds since 1970 from common::clock(); 0 before it.
unsigned __int128 unix_millis();
std::string select_mobile_user_agent(const std::optional<std::string>& previous);
std::string account_user_agent(std::string_view uin);
// Hashes over Unicode code points, not bytes.
int64_t bkn(std::string_view p_skey);
int64_t qrsig_token(std::string_view qrsig);
std::string random_hex(size_t n);
std::string random_alphanum(size_t n);

// ---- cookies ----

// Name and value of one Set-Cookie line (both trimmed of white space); none without "=" or
// with an empty name. Attributes are not kept.
std::optional<std::pair<std::string, std::string>> parse_set_cookie(std::string_view line);
// Every Set-Cookie of a response, in order: blank values never enter or clear the jar.
void merge_response_cookies(const common::http::Headers& headers, CookieJar& jar);
// A cookie domain or URL host that is the QQ web domain or below it (a leading dot is allowed).
bool within_qq_web_domain(std::string_view domain);
// The cookie one name=value piece gives a web view: for the QQ web domain and every host below it,
// path "/"; none for a piece that does not read as a cookie (no "=", an empty name).
std::optional<app::Cookie> qq_domain_cookie(std::string_view piece);

// ---- QR login ----

struct QrLoginStart {
  std::string qr_image;
};
common::OrderedJson to_json(const QrLoginStart& s);

// The QQ Zone mobile home page, the target of both logins.
std::string qzone_home_url();

std::optional<std::string> poll_login_url(std::string_view reply);
std::optional<std::string> callback_query_value(std::string_view reply, std::string_view key);
// The confirmation URL built from the reply's own parameters, values verbatim.
std::string fallback_sign_in_url(std::string_view reply);
// Only an absolute https URL on the QQ web domain may receive the whole jar.
bool trusted_sign_in_url(std::string_view url);
// The URL that a success reply's sign-in is confirmed at.
std::string sign_in_url(std::string_view reply);
// The sixteen device cookies of a new QR start, planted in table order.
void plant_device_cookies(CookieJar& jar);

Result<QrLoginStart> start_qr_login(QLoginState& state);
Result<LoginStatus> poll_qr_login(QLoginState& state);

// ---- warm-up ----

void warmup_qzone_session(const common::http::Client& client, CookieJar& jar,
                          std::string_view user_agent, std::string_view uin);

// ---- web-page login, cookie copy, status and logout ----

inline constexpr std::string_view kWebLoginWindow = "qq-web-login";
inline constexpr std::string_view kMainWindow = "main";

LoginStatus get_login_status(QLoginState& state);
// Also removes the QQ-web-domain cookies from the main web view, so a QQ Zone page opened later
// is not still signed in.
void logout_qzone(app::Host& host, QLoginState& state);
Result<LoginStatus> open_web_login(app::Host& host);
Result<LoginStatus> check_web_login(app::Host& host, QLoginState& state,
                                    common::Executor& executor);
Result<void> sync_cookies_to_webview(app::Host& host, QLoginState& state);

// True for one or more ASCII digits: the only QQ number that may key rows and name files.
bool is_digit_uin(std::string_view uin);

}  // namespace qlogin
