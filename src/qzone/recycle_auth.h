// The recycle bin's signature hand-off: a window that shows QQ Zone's photo recycle page signed in
// with the session's cookies, two page scripts that find the `pwd2sig` signature QQ Zone hands out
// after the independent password and publish it in the page's address, and the poll that reads it.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/host.h"
#include "common/result.h"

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
// Opening and closing are serialised by `recycle_window_mutex`, so neither ever acts on a window
// another call is still setting up.
Result<void> open_recycle_password_window(app::Host& host, qlogin::QLoginState& login,
                                          app::RecycleAuthState& state);
Result<void> close_recycle_password_window(app::Host& host);
// The held signature, else the one the window's page has published by now, and either only while
// the window was opened for the account signed in now; never fails.
std::optional<std::string> check_recycle_password(
    app::Host& host, qlogin::QLoginState& login, app::RecycleAuthState& state,
    std::chrono::milliseconds settle = std::chrono::milliseconds(80));

// Header-only so that the login module, below this one, can end a session with it.

// Held by every open and close of the window, across all of its steps.
inline std::mutex& recycle_window_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A close request is carried out by the event loop after the call returns: waits until the label
// is free, so an open that follows at once creates a window rather than focusing the closing one.
inline void wait_until_window_gone(app::Host& host, const std::string& label) {
  for (int i = 0; i < 100 && host.window_exists(label); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Closes the window and drops the held signature: nothing verified while one account was signed
// in is answered once it has signed out or its data is gone.
inline void forget_recycle_password(app::Host& host, app::RecycleAuthState& state) {
  std::lock_guard window(recycle_window_mutex());
  {
    std::lock_guard lock(state.mutex);
    state.pwd2sig.reset();
    state.window_uin.reset();
  }
  const std::string label(kRecycleAuthWindow);
  if (host.window_exists(label) && host.close_window(label)) wait_until_window_gone(host, label);
}

}  // namespace qzone
