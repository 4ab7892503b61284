// The web-page login's logic with a shell that has no display. The end-to-end suite still owes the
// same route with a real window: open_web_login, the account page of the fake service setting its
// cookies, check_web_login succeeding and closing the window, and sync_cookies_to_webview making
// the main web view send those cookies.
#include <gtest/gtest.h>

#include "common/executor.h"
#include "qlogin/fake_host.h"
#include "qlogin/login.h"
#include "support/fakeqq.h"

namespace qlogin {
namespace {

using testsupport::cookie;
using testsupport::FakeHost;
using testsupport::FakeQq;
using Cookies = std::vector<app::Cookie>;

// Each test gets its own host, login state and executor, but the fake QQ service is shared by the
// whole process. Its recorded requests and settings must therefore be reset before each test.
class WebLogin : public ::testing::Test {
 protected:
  void SetUp() override { fake_.reset(); }

  // Puts the login window in place with two cookie sets, those read for the page and those of the
  // whole web view, then runs one check. The label must be the one check_web_login looks for, or
  // the check would report a closed window.
  Result<LoginStatus> check(const Cookies& page, const Cookies& all) {
    auto& window = host_.open("qq-web-login");
    window.page_cookies = page;
    window.all_cookies = all;
    return check_web_login(host_, state_, executor_);
  }

  FakeQq& fake_ = FakeQq::shared();
  FakeHost host_;
  QLoginState state_;
  common::Executor executor_;
};

TEST_F(WebLogin, OpensOneWindowAndFocusesItAfterwards) {
  auto first = open_web_login(host_);
  ASSERT_TRUE(first);
  EXPECT_EQ(common::write_json(to_json(*first)),
            R"({"status":"webLoginOpened","message":"请在打开的窗口中完成 QQ 登录","auth":null})");
  const auto& options = host_.windows.at("qq-web-login").options;
  EXPECT_EQ(options.url, "https://i.qq.com/");
  EXPECT_EQ(options.title, "QQ 账号登录");
  EXPECT_EQ(options.width, 800);
  EXPECT_EQ(options.height, 720);
  EXPECT_TRUE(options.center);
  EXPECT_FALSE(options.ephemeral);
  EXPECT_TRUE(options.init_script.empty());

  // The window from the first call is still there, so the second call focuses it and only the
  // message differs.
  auto second = open_web_login(host_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, "登录窗口已打开，请在窗口中完成 QQ 登录");
  EXPECT_EQ(host_.focused, std::vector<std::string>{"qq-web-login"});

  // A separate host is needed because host_ already has the window and would never reach creation.
  FakeHost broken;
  broken.create_error = "no display";
  EXPECT_EQ(testsupport::error_text(open_web_login(broken)), "创建登录窗口失败: no display");
}

TEST_F(WebLogin, CheckAnswersFromTheWindowCookies) {
  // The text stops at the colon on purpose: the loop appends the expected cookie names and the
  // closing bracket.
  const std::string missing_uin = "登录 Cookie 不完整：缺少 uin（当前可用 Cookie：";
  struct Case {
    const char* name;
    Cookies page, all;
    std::string outcome;     // a status, or the start of the failure message
    std::string names = "";  // the names the failure lists
  } cases[] = {
      {"page cookies suffice; the rest is not read",
       {cookie("p_skey", "ps"), cookie("uin", "o0012345")},
       {cookie("extra", "1")},
       "success"},
      {"empty page p_skey is not replaced",
       {cookie("p_skey", "")},
       {cookie("p_skey", "ps"), cookie("uin", "1")},
       "webLoginWaiting"},
      {"fallback over QQ's cookies",
       {cookie("RK", "r")},
       {cookie("p_skey", "ps", "qzone.qq.com"), cookie("uin", "o0012345")},
       "success"},
      {"other sites' cookies are not taken",
       {},
       {cookie("p_skey", "ps", ".evil.example"), cookie("uin", "o0012345")},
       "webLoginWaiting"},
      {"empty uin does not fall back to p_uin",
       {cookie("p_skey", "ps"), cookie("uin", "")},
       {cookie("p_uin", "o1")},
       missing_uin,
       "p_skey, uin"},
      {"p_uin stands in for a missing uin",
       {cookie("p_skey", "ps"), cookie("p_uin", "o0012345")},
       {},
       "success"},
      {"uin that is not digits",
       {cookie("p_skey", "ps"), cookie("uin", "o00../x")},
       {},
       missing_uin,
       "p_skey, uin"},
      {"no uin at all",
       {cookie("p_skey", "ps"), cookie("skey", "s")},
       {},
       missing_uin,
       "p_skey, skey"},
  };
  // The page's own cookies decide as soon as they hold a p_skey, even an empty one. Otherwise the
  // web view's cookies are consulted, limited to QQ's domains. No usable p_skey means waiting; a
  // p_skey without a numeric uin is an error, because "o00../x" still leaves "../x" once its
  // prefix is stripped.
  for (const auto& c : cases) {
    // A session stored by an earlier successful row would otherwise satisfy the has_value check of
    // a later one.
    state_.clear_session();
    auto result = check(c.page, c.all);
    // Only the failure text ends in a full-width colon, so this separates errors from status
    // names.
    if (c.outcome.ends_with("：")) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.outcome + c.names + "）") << c.name;
      // After a failure the window stays open, so the user can go on and a later check can still
      // succeed.
      EXPECT_TRUE(host_.window_exists("qq-web-login")) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->status, c.outcome) << c.name;
      if (c.outcome == "webLoginWaiting") {
        EXPECT_EQ(result->message, "等待登录完成…");
      }
    }
    EXPECT_EQ(state_.session.has_value(), c.outcome == "success") << c.name;
    if (c.outcome == "success") {
      // The first row offers "extra" only in the wider set; finding it here would mean that set
      // was read although the page sufficed.
      EXPECT_FALSE(state_.session->cookies.contains("extra")) << c.name;
    }
  }
}

// The uin cookie keeps its raw form o0012300 in the jar while the account number becomes 12300,
// and gTk is the bkn hash of the p_skey "abc". The returned JSON lists only login cookies, so what
// the warm-up adds shows up in the stored session alone.
TEST_F(WebLogin, SuccessStoresAWarmSessionAndClosesTheWindow) {
  state_.session = LoginSession{};  // a pending QR login is replaced
  state_.last_user_agent = "untouched";
  auto result =
      check({cookie("p_skey", "abc"), cookie("uin", "o0012300"), cookie("skey", "@k")}, {});
  ASSERT_TRUE(result) << result.error();
  const std::string ua(
      MOBILE_USER_AGENTS[5]);  // of the raw text o0012300; the QR route would hash 12300
  EXPECT_EQ(common::write_json(to_json(*result)),
            R"({"status":"success","message":"登录成功","auth":{"uin":"12300","gTk":193485963,)"
            R"("cookies":{"p_skey":"abc","skey":"@k","uin":"o0012300"},"userAgent":")" +
                ua + R"("}})");
  EXPECT_FALSE(host_.window_exists("qq-web-login"));
  EXPECT_EQ(host_.closed, std::vector<std::string>{"qq-web-login"});
  const LoginSession& s = *state_.session;
  // These two belong to the QR route, so a web login leaves them empty and zero.
  EXPECT_EQ(s.login_sig, "");
  EXPECT_EQ(s.ptqrtoken, 0);
  EXPECT_EQ(s.cookies.at("qzone_check"), "w4rm");
  EXPECT_EQ(s.cookies.at("ptui_loginuin"), "12300");
  // The web login puts its agent in the session only and does not touch the one remembered in the
  // state.
  EXPECT_EQ(state_.last_user_agent, "untouched");
  auto requests = fake_.requests();
  // Exactly one request goes out, the warm-up visit to the Qzone index page.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["url"], "https://h5.qzone.qq.com/mqzone/index");
  auto auth = state_.qzone_auth();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->user_agent, ua);
}

// Three outcomes that must stay apart: no window means cancelled, a read that fails means keep
// waiting, and a read that throws becomes an error with its own prefix.
TEST_F(WebLogin, WindowGoneOrUnreadable) {
  EXPECT_EQ(common::write_json(to_json(check_web_login(host_, state_, executor_).value())),
            R"({"status":"webLoginCancelled","message":"登录窗口已关闭","auth":null})");
  host_.open("qq-web-login").fail_reads = true;
  EXPECT_EQ(check_web_login(host_, state_, executor_).value().status, "webLoginWaiting");
  // fail_reads is still set on the window, so the exception has to win over the waiting answer.
  host_.throw_on_read = true;
  auto broken = check_web_login(host_, state_, executor_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("读取 Cookie 线程异常: ")) << broken.error();
}

TEST_F(WebLogin, SyncCopiesNonBlankCookiesToTheMainView) {
  EXPECT_EQ(testsupport::error_text(sync_cookies_to_webview(host_, state_)),
            "尚未登录，无法同步 Cookie");
  state_.session = LoginSession{};
  // "a b" keeps its inner space, while values that are empty or all whitespace are skipped. qrsig
  // goes along too: the copy filters by value, not by login cookie name.
  state_.session->cookies = {{"p_skey", "a b"}, {"blank", " \t"}, {"empty", ""}, {"qrsig", "q"}};
  EXPECT_TRUE(sync_cookies_to_webview(host_, state_)) << "no main window: nothing to do";
  host_.open("main");
  ASSERT_TRUE(sync_cookies_to_webview(host_, state_));
  auto copied = host_.cookies_of("main");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].name, "p_skey");
  EXPECT_EQ(copied[0].value, "a b");
  // The jar holds names and values only, so every copied cookie gets QQ's parent domain and the
  // root path.
  EXPECT_EQ(copied[0].domain, ".qq.com");
  EXPECT_EQ(copied[0].path, "/");
  EXPECT_EQ(copied[1].name, "qrsig");
}

TEST_F(WebLogin, LogoutSignsTheMainViewOutOfQq) {
  // Removal covers qq.com, with or without a leading dot, and its subdomains. evilqq.com merely
  // ends in the same letters, so the match has to respect the dot boundary.
  host_.open("main").all_cookies = {
      cookie("p_skey", "a"), cookie("uin", "o1", "qq.com"), cookie("pt", "1", "user.qzone.qq.com"),
      cookie("theme", "dark", "app.example"), cookie("x", "1", "evilqq.com")};
  state_.session = LoginSession{};
  logout_qzone(host_, state_);
  EXPECT_FALSE(state_.session);
  std::vector<std::string> left;
  for (const auto& c : host_.cookies_of("main")) left.push_back(c.name);
  EXPECT_EQ(left, (std::vector<std::string>{"theme", "x"}));
  // No session and no QQ cookies are left at this point, and logout must cope with that.
  logout_qzone(host_, state_);  // twice is fine
  EXPECT_EQ(get_login_status(state_).status, "loggedOut");
  // Without a main window there are no cookies to remove, but the session still ends.
  FakeHost no_main;
  state_.session = LoginSession{};
  logout_qzone(no_main, state_);
  EXPECT_FALSE(state_.session);
}

}  // namespace
}  // namespace qlogin
