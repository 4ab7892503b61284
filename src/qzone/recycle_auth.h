// The recycle bin's signature hand-off: a window that shows QQ Zone's photo recycle page signed in
// with the session's cookies, two page scripts that find the `pwd2sig` signature QQ Zone hands out
// after the independent password and publish it in the page's address, and the poll that reads it.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "common/result.h"

namespace app {
struct RecycleAuthState;
}
namespace qlogin {
class QLoginState;
}

namespace qzone {

inline constexpr std::string_view kRecycleAuthWindow = "qzone-recycle-auth";
inline constexpr std::string_view kRecycleAuthTitle = "验证 QQ 空间独立密码";

// Installed in the window at document start of every top-level load: hooks the page's requests,
// searches its objects, storage and frames on a timer, and clicks the "回收站" entry once.
extern const std::string_view RECYCLE_AUTH_INIT_SCRIPT;
// Evaluated by every poll: one search of the loaded resources' addresses, the objects and storage.
extern const std::string_view RECYCLE_AUTH_CHECK_SCRIPT;

// https://<user site>/<uin>/photo/recycle
std::string recycle_page_url(std::string_view uin);

// One cookie for the QQ web domain and every host below it per name=value piece of a Cookie
// header; pieces that do not read as a cookie are left out.
std::vector<app::Cookie> recycle_window_cookies(std::string_view cookie_header);

// The value of the first cookie named pwd2sig (ASCII case ignored), when it is not empty.
std::optional<std::string> signature_from_cookies(const std::vector<app::Cookie>& cookies);

// The first pwd2sig pair (ASCII case ignored) of the address's query, else of its fragment when
// the query has none at all; empty values and addresses that are not absolute give nothing.
std::optional<std::string> signature_from_address(std::string_view url);

// Focuses a window already open for the signed-in account; otherwise opens a new one for it
// (closing a window left open for another account) with an empty `RecycleAuthState`.
Result<void> open_recycle_password_window(app::Host& host, qlogin::QLoginState& login,
                                          app::RecycleAuthState& state);
Result<void> close_recycle_password_window(app::Host& host);
// The held signature, else the one the window's page has published by now; never fails.
std::optional<std::string> check_recycle_password(
    app::Host& host, app::RecycleAuthState& state,
    std::chrono::milliseconds settle = std::chrono::milliseconds(80));

}  // namespace qzone
