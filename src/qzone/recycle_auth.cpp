#include "qzone/recycle_auth.h"

#include <algorithm>

#include "common/endpoints.h"
#include "common/text.h"
#include "common/url.h"
#include "qlogin/login.h"
#include "qlogin/session.h"

namespace qzone {
namespace {

namespace endpoints = common::endpoints;

const std::string kWindow(kRecycleAuthWindow);

bool is_signature_name(std::string_view name) {
  constexpr std::string_view kName = "pwd2sig";
  return std::ranges::equal(name, kName, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The value of the first pwd2sig pair, empty included; none when no pair has that name.
std::optional<std::string> first_signature_pair(std::string_view form) {
  for (auto& [key, value] : common::text::form_parse(form)) {
    if (is_signature_name(key)) return std::move(value);
  }
  return std::nullopt;
}

// The QQ number signed in now, if any.
std::optional<std::string> signed_in_uin(qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return std::nullopt;
  return std::move(auth->uin);
}

}  // namespace

std::string recycle_page_url(std::string_view uin) {
  std::string url = "https://";
  url += endpoints::kQzoneUserHost;
  url += '/';
  url += uin;
  url += "/photo/recycle";
  return url;
}

std::vector<app::Cookie> recycle_window_cookies(std::string_view cookie_header) {
  std::vector<app::Cookie> cookies;
  size_t start = 0;
  while (start <= cookie_header.size()) {
    size_t end = cookie_header.find("; ", start);
    if (end == std::string_view::npos) end = cookie_header.size();
    // Without "=" the web view's cookie parser would make a nameless cookie of the piece.
    if (auto cookie = qlogin::qq_domain_cookie(cookie_header.substr(start, end - start))) {
      cookies.push_back(std::move(*cookie));
    }
    start = end + 2;
  }
  return cookies;
}

std::optional<std::string> signature_from_cookies(const std::vector<app::Cookie>& cookies) {
  auto found = std::ranges::find_if(
      cookies, [](const app::Cookie& cookie) { return is_signature_name(cookie.name); });
  if (found == cookies.end() || found->value.empty()) return std::nullopt;
  return found->value;
}

std::optional<std::string> signature_from_address(std::string_view url) {
  if (!common::url::parse(url)) return std::nullopt;
  size_t hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash + 1);
  std::string_view before_fragment = url.substr(0, hash);
  size_t question = before_fragment.find('?');
  std::string_view query =
      question == std::string_view::npos ? "" : before_fragment.substr(question + 1);
  // An empty pwd2sig in the query still keeps the fragment from being consulted.
  auto value = first_signature_pair(query);
  if (!value) value = first_signature_pair(fragment);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Result<void> open_recycle_password_window(app::Host& host, qlogin::QLoginState& login,
                                          app::RecycleAuthState& state) {
  std::lock_guard window(recycle_window_mutex());
  if (host.window_exists(kWindow)) {
    auto auth = login.qzone_auth();
    std::optional<std::string> opened_for;
    {
      std::lock_guard lock(state.mutex);
      opened_for = state.window_uin;
    }
    // A window of another account would hand that account's signature to this one.
    if (!auth || opened_for == auth->uin) {
      (void)host.focus_window(kWindow);
      return {};
    }
    (void)host.close_window(kWindow);
    wait_until_window_gone(host, kWindow);
  }

  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  {
    std::lock_guard lock(state.mutex);
    state.pwd2sig.reset();
    state.window_uin.reset();
  }
  const std::string url = recycle_page_url(auth->uin);
  if (!common::url::parse(url)) return fail("回收站地址无效：" + common::url::parse_error(url));

  app::WindowOptions options;
  options.label = kWindow;
  options.url = "about:blank";
  options.title = std::string(kRecycleAuthTitle);
  options.width = 960;
  options.height = 720;
  options.center = true;
  options.init_script = std::string(RECYCLE_AUTH_INIT_SCRIPT);
  // A data store of its own per window: no signature or "already opened" mark of an earlier
  // verification may be found for this one.
  options.ephemeral = true;
  if (auto created = host.create_window(options); !created) {
    return fail("打开独立密码验证窗口失败：" + created.error());
  }
  {
    std::lock_guard lock(state.mutex);
    state.window_uin = auth->uin;
  }
  for (const app::Cookie& cookie : recycle_window_cookies(auth->cookie)) {
    (void)host.set_cookie(kWindow, cookie);
  }
  (void)host.navigate(kWindow, url);
  return {};
}

Result<void> close_recycle_password_window(app::Host& host) {
  std::lock_guard window(recycle_window_mutex());
  if (!host.window_exists(kWindow)) return {};
  if (auto closed = host.close_window(kWindow); !closed) return fail(closed.error());
  wait_until_window_gone(host, kWindow);
  return {};
}

std::optional<std::string> check_recycle_password(app::Host& host, qlogin::QLoginState& login,
                                                  app::RecycleAuthState& state,
                                                  std::chrono::milliseconds settle) {
  // The window, and so the signature it gave, belongs to the account it was opened for.
  const std::optional<std::string> uin = signed_in_uin(login);
  if (!uin) return std::nullopt;
  {
    std::lock_guard lock(state.mutex);
    if (state.window_uin != uin) return std::nullopt;
    if (state.pwd2sig) return state.pwd2sig;
  }
  if (!host.window_exists(kWindow)) return std::nullopt;
  (void)host.eval_script(kWindow, std::string(RECYCLE_AUTH_CHECK_SCRIPT));
  std::this_thread::sleep_for(settle);

  // The window keeps its own title, so the page's title marker never shows in the title bar and
  // is not read here: every publication also sets the address fragment.
  std::optional<std::string> found;
  if (auto cookies = host.all_cookies(kWindow)) found = signature_from_cookies(*cookies);
  if (!found) {
    if (auto url = host.window_url(kWindow)) found = signature_from_address(*url);
  }
  if (!found) return std::nullopt;
  // The account may have signed out, or the window been replaced by one for another account,
  // while the page was read.
  if (signed_in_uin(login) != uin) return std::nullopt;
  std::lock_guard lock(state.mutex);
  if (state.window_uin != uin) return std::nullopt;
  state.pwd2sig = *found;
  return found;
}

}  // namespace qzone
