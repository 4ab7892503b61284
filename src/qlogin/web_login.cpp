/*
 * Signs a user in through a web view window by polling that window's cookies until they hold a
 * login. One call opens or focuses the window, and a later, repeatable check reads the cookies,
 * derives the session from them, stores it in the shared state and closes the window. The stored
 * session then feeds the status query and the copying of cookies into the main window, while
 * logout clears both places. Access to the session here goes through session_mutex, which is not
 * held during the blocking cookie reads.
 */
#include <vector>

#include "app/host.h"
#include "common/endpoints.h"
#include "common/executor.h"
#include "common/text.h"
#include "qlogin/login.h"

namespace qlogin {

namespace {

namespace endpoints = common::endpoints;

const std::string kWebLogin(kWebLoginWindow);
const std::string kMain(kMainWindow);

// The two reads stay apart because they rank differently: page cookies are taken first, and the
// wider list only fills gaps.
struct WindowCookies {
  std::vector<app::Cookie> page;
  std::vector<app::Cookie> all;
};

// A p_skey that is present but empty counts as not signed in yet.
bool has_usable_p_skey(const CookieJar& jar) {
  auto it = jar.find("p_skey");
  return it != jar.end() && !it->second.empty();
}

// Names only, since the result goes into an error text and the values are login secrets.
std::string all_names(const CookieJar& jar) {
  std::string out;
  for (const auto& entry : jar) {
    if (!out.empty()) out += ", ";
    out += entry.first;
  }
  return out;
}

}  // namespace

LoginStatus get_login_status(QLoginState& state) {
  std::optional<LoginCredentials> credentials;
  {
    // The credentials are derived under the lock and returned after it, so the answer comes from
    // one consistent session.
    std::lock_guard lock(state.session_mutex);
    if (state.session) credentials = login_credentials(*state.session);
  }
  if (credentials) return LoginStatus{"success", "已登录", std::move(credentials)};
  return LoginStatus{"loggedOut", "尚未登录", std::nullopt};
}

void logout_qzone(app::Host& host, QLoginState& state) {
  // The session goes first, so the user is logged out even when the main window is gone or its
  // cookies cannot be read.
  state.clear_session();
  if (!host.window_exists(kMain)) return;
  auto cookies = host.all_cookies(kMain);
  if (!cookies) return;
  for (const app::Cookie& cookie : *cookies) {
    // Other sites' cookies stay. A failed deletion is ignored so that the remaining ones are still
    // tried.
    if (within_qq_web_domain(cookie.domain)) (void)host.delete_cookie(kMain, cookie);
  }
}

Result<LoginStatus> open_web_login(app::Host& host) {
  // A second call reuses the open window, which keeps a half-finished login in it.
  if (host.window_exists(kWebLogin)) {
    (void)host.focus_window(kWebLogin);
    return LoginStatus{"webLoginOpened", "登录窗口已打开，请在窗口中完成 QQ 登录", std::nullopt};
  }
  app::WindowOptions options;
  options.label = kWebLogin;
  options.url = std::string(endpoints::kQqAccountPageUrl);
  options.title = "QQ 账号登录";
  options.width = 800;
  options.height = 720;
  options.center = true;
  if (auto created = host.create_window(options); !created) {
    return fail("创建登录窗口失败: " + created.error());
  }
  return LoginStatus{"webLoginOpened", "请在打开的窗口中完成 QQ 登录", std::nullopt};
}

Result<LoginStatus> check_web_login(app::Host& host, QLoginState& state,
                                    common::Executor& executor) {
  if (!host.window_exists(kWebLogin)) {
    return LoginStatus{"webLoginCancelled", "登录窗口已关闭", std::nullopt};
  }
  // Both reads wait for the main thread; they run on the blocking pool without any lock held.
  auto read = executor.run_blocking([&host] {
    WindowCookies cookies;
    // A failed read just leaves its list empty, so it ends as "waiting" below and the next check
    // can try again.
    if (auto page = host.cookies_for_url(kWebLogin, std::string(endpoints::kQqAccountPageUrl))) {
      cookies.page = std::move(*page);
    }
    if (auto all = host.all_cookies(kWebLogin)) cookies.all = std::move(*all);
    return cookies;
  });
  if (!read) return fail("读取 Cookie 线程异常: " + read.error());

  CookieJar jar;
  // Among page cookies of one name the last wins; the emplace below never replaces a name already
  // in the jar.
  for (const app::Cookie& cookie : read->page) jar.insert_or_assign(cookie.name, cookie.value);
  if (!has_usable_p_skey(jar)) {
    // The web view holds cookies of every site the user visited: only QQ's own may fill in.
    for (const app::Cookie& cookie : read->all) {
      if (within_qq_web_domain(cookie.domain)) jar.emplace(cookie.name, cookie.value);
    }
  }
  if (!has_usable_p_skey(jar)) {
    return LoginStatus{"webLoginWaiting", "等待登录完成…", std::nullopt};
  }

  auto uin_entry = jar.find("uin");
  // p_uin is consulted only when there is no uin cookie at all, not when uin is malformed.
  if (uin_entry == jar.end()) uin_entry = jar.find("p_uin");
  if (uin_entry == jar.end() || !is_digit_uin(normalized_uin(uin_entry->second))) {
    return fail("登录 Cookie 不完整：缺少 uin（当前可用 Cookie：" + all_names(jar) + "）");
  }
  const std::string raw_uin = uin_entry->second;
  // jar.at cannot throw here because p_skey was checked above. The jar is moved into the session
  // further down, so everything read from it comes first.
  const int64_t g_tk = bkn(jar.at("p_skey"));
  // The hash runs over the raw cookie value, not the normalized number; the two spellings can
  // select different user agents.
  std::string user_agent = account_user_agent(raw_uin);
  std::string uin = normalized_uin(raw_uin);
  warmup_qzone_session(state.client(), jar, user_agent, uin);

  LoginSession session;
  session.cookies = std::move(jar);
  session.uin = std::move(uin);
  session.user_agent = std::move(user_agent);
  session.g_tk = g_tk;
  session.ptqrtoken = 0;
  // Checked before anything is stored or closed: on failure the previous session and the login
  // window both remain.
  auto credentials = login_credentials(session);
  if (!credentials) return fail("登录凭证不完整");

  if (host.window_exists(kWebLogin)) (void)host.close_window(kWebLogin);
  {
    std::lock_guard lock(state.session_mutex);
    state.session = std::move(session);
  }
  return LoginStatus{"success", "登录成功", std::move(credentials)};
}

Result<void> sync_cookies_to_webview(app::Host& host, QLoginState& state) {
  // Held while the cookies are posted, so no login or logout changes the jar meanwhile.
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return fail("尚未登录，无法同步 Cookie");
  // Without a main window there is nothing to fill, which counts as success.
  if (!host.window_exists(kMain)) return {};
  for (const auto& [name, value] : state.session->cookies) {
    if (common::text::trim(value).empty()) continue;
    if (auto cookie = qq_domain_cookie(name + "=" + value)) (void)host.set_cookie(kMain, *cookie);
  }
  return {};
}

}  // namespace qlogin
