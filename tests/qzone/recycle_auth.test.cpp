// The independent-password window against a shell without a display: which window is opened for
// whom, which cookies it gets, and where the poll finds the signature.
#include "qzone/recycle_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/context.h"
#include "qlogin/fake_host.h"
#include "qlogin/session.h"

namespace qzone {
namespace {

using testsupport::cookie;
using testsupport::error_text;
using testsupport::FakeHost;
using namespace std::chrono_literals;

// A std::string copy of the constant, since it serves as map key and is joined into the expected
// call texts.
const std::string kLabel(kRecycleAuthWindow);

// The name is compared without regard to case and the value is form-decoded: %2B becomes "+",
// while a bare "+" becomes a space. Within one part the first pair decides, and the fragment is
// read only if the query has no such pair at all. Text that is no proper address, and about:blank,
// give nothing.
TEST(RecycleAuthRules, AddressQueryThenFragment) {
  const std::string page = "https://user.qzone.qq.com/10001/photo/recycle";
  struct Case {
    std::string url;
    std::optional<std::string> signature;
  } cases[] = {
      {page, std::nullopt},
      {page + "?Pwd2Sig=abc%20d", "abc d"},
      {page + "#pwd2sig=a%2Bb", "a+b"},
      {page + "#pwd2sig=a+b", "a b"},
      {page + "?pwd2sig=abc", "abc"},  // no minimum length here
      {page + "?pwd2sig=first&PWD2SIG=second#pwd2sig=third", "first"},
      {page + "?a=1#x=2&pwd2sig=abcde", "abcde"},
      // An empty pair in the query still decides: the fragment is not consulted.
      {page + "?pwd2sig=&b=2#pwd2sig=abcde", std::nullopt},
      {page + "?pwd2sig#pwd2sig=abcde", std::nullopt},
      {page + "#pwd2sig=", std::nullopt},
      {page + "#top?pwd2sig=abcde", std::nullopt},  // a "?" in the fragment starts no query
      {page + "?xpwd2sig=abcde", std::nullopt},
      {"about:blank#pwd2sig=abcde", std::nullopt},
      {"not an address?pwd2sig=abcde", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signature_from_address(c.url), c.signature) << c.url;
}

// The search stops at the first cookie whose whole name matches in any case. If that one is empty
// the result is nothing, even when a filled one follows.
TEST(RecycleAuthRules, FirstSignatureCookieDecides) {
  using Cookies = std::vector<app::Cookie>;
  struct Case {
    std::string name;
    Cookies cookies;
    std::optional<std::string> signature;
  } cases[] = {
      {"none", {cookie("p_skey", "x")}, std::nullopt},
      {"any case, any length", {cookie("p_skey", "x"), cookie("PWD2SIG", "abc")}, "abc"},
      {"first of two", {cookie("pwd2sig", "one"), cookie("Pwd2sig", "two")}, "one"},
      {"empty first", {cookie("pwd2sig", ""), cookie("pwd2sig", "two")}, std::nullopt},
      {"name must be whole", {cookie("pwd2sig_old", "abcde")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signature_from_cookies(c.cookies), c.signature) << c.name;
}

// The header is cut at each semicolon and every piece at its first "=", so the value a%2Bb=c keeps
// its second "=" and stays undecoded. Pieces without "=" or without a name are dropped, and the
// order of the others is kept.
TEST(RecycleAuthRules, CookiePiecesBecomeQqDomainCookies) {
  auto cookies = recycle_window_cookies("odd=v; tail; p_skey=a%2Bb=c; =nameless; uin=o0010001");
  std::vector<std::string> seen;
  for (const app::Cookie& c : cookies) {
    EXPECT_EQ(c.domain, ".qq.com") << c.name;
    EXPECT_EQ(c.path, "/") << c.name;
    seen.push_back(c.name + "=" + c.value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"odd=v", "p_skey=a%2Bb=c", "uin=o0010001"}));
  EXPECT_TRUE(recycle_window_cookies("").empty());
}

// The three members are all the state there is: the windows in the fake host, the session in
// login, and the signature held in state. gtest builds a new fixture for each test, so nothing
// carries over.
class RecycleAuthWindow : public ::testing::Test {
 protected:
  // Replaces the session only. A window opened earlier and a signature held for another account
  // stay as they are, which is what the account tests build on.
  void sign_in(const std::string& uin) {
    qlogin::LoginSession session;
    // A value holding "; " splits into a piece without "=", which is skipped.
    session.cookies = {{"odd", "v; tail"}, {"p_skey", "sk"}, {"uin", "o00" + uin}};
    session.uin = uin;
    session.g_tk = 5381;
    // Same lock the code under test has to share with a logout from another thread, as one test
    // below performs it.
    std::lock_guard lock(login.session_mutex);
    login.session = std::move(session);
  }
  // An empty string means success, so outcomes can be compared as plain text.
  std::string open() { return error_text(open_recycle_password_window(host, login, state)); }
  // Looks at the stored signature directly; asking check_recycle_password instead could read the
  // window and change what is held.
  std::optional<std::string> held() {
    std::lock_guard lock(state.mutex);
    return state.pwd2sig;
  }

  FakeHost host;
  qlogin::QLoginState login;
  app::RecycleAuthState state;
};

TEST_F(RecycleAuthWindow, OpensSignedInWithTheSessionCookiesThenNavigates) {
  EXPECT_EQ(open(), "尚未登录 QQ 空间");
  EXPECT_FALSE(host.window_exists(kLabel));

  // Planted to show that opening a new window drops a signature from before.
  state.pwd2sig = "earlier";
  sign_in("10001");
  EXPECT_EQ(open(), "");
  EXPECT_EQ(held(), std::nullopt);
  const app::WindowOptions& options = host.windows.at(kLabel).options;
  EXPECT_EQ(options.url, "about:blank");
  EXPECT_EQ(options.title, "验证 QQ 空间独立密码");
  EXPECT_EQ(std::pair(options.width, options.height), std::pair(960, 720));
  EXPECT_TRUE(options.center);
  EXPECT_EQ(options.init_script, RECYCLE_AUTH_INIT_SCRIPT);
  EXPECT_TRUE(options.ephemeral);
  // The order matters: the window starts on a blank page, gets its cookies, and only then goes to
  // the recycle bin, so the first request there is already signed in. "tail", split off from the
  // odd cookie, does not appear.
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "create " + kLabel,
                            "cookie " + kLabel + " odd",
                            "cookie " + kLabel + " p_skey",
                            "cookie " + kLabel + " uin",
                            "navigate " + kLabel + " https://user.qzone.qq.com/10001/photo/recycle",
                        }));
}

TEST_F(RecycleAuthWindow, AnOpenWindowIsFocusedForItsOwnAccountAndReplacedForAnother) {
  sign_in("10001");
  ASSERT_EQ(open(), "");
  state.pwd2sig = "verified";
  // Same account and window still open: it is focused, and the signature already found is kept
  // rather than dropped as for a new window.
  ASSERT_EQ(open(), "");
  EXPECT_EQ(host.focused, std::vector<std::string>{kLabel});
  EXPECT_EQ(held(), "verified");

  login.clear_session();  // signed out: the window is only brought forward
  ASSERT_EQ(open(), "");
  EXPECT_EQ(host.focused.size(), 2u);
  EXPECT_TRUE(host.closed.empty());

  sign_in("20002");
  // Cleared so that only the replacement for the second account is left to look at.
  host.calls.clear();
  ASSERT_EQ(open(), "");
  EXPECT_EQ(host.closed, std::vector<std::string>{kLabel});
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(host.calls.back(),
            "navigate " + kLabel + " https://user.qzone.qq.com/20002/photo/recycle");
  std::lock_guard lock(state.mutex);
  // The account is stored next to the signature; it tells later calls whom the open window belongs
  // to.
  EXPECT_EQ(state.window_uin, "20002");
}

TEST_F(RecycleAuthWindow, RefusedWindowAndClosing) {
  sign_in("10001");
  state.pwd2sig = "earlier";
  host.create_error = "no display";
  // The old signature is gone even though no window came up: it is dropped whether or not the
  // creation succeeds.
  EXPECT_EQ(open(), "打开独立密码验证窗口失败：no display");
  EXPECT_EQ(held(), std::nullopt);

  // Closing when there is no window counts as success and does not reach the host.
  EXPECT_EQ(error_text(close_recycle_password_window(host)), "");
  EXPECT_TRUE(host.closed.empty());
  host.create_error.clear();
  ASSERT_EQ(open(), "");
  EXPECT_EQ(error_text(close_recycle_password_window(host)), "");
  EXPECT_EQ(host.closed, std::vector<std::string>{kLabel});
}

TEST_F(RecycleAuthWindow, CheckReadsCookiesThenTheAddressAndHoldsWhatItFound) {
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  EXPECT_TRUE(host.calls.empty());  // no window: nothing evaluated

  sign_in("10001");
  ASSERT_EQ(open(), "");
  auto& window = host.windows.at(kLabel);
  window.url = "https://user.qzone.qq.com/10001/photo/recycle";
  host.calls.clear();
  // The page is evaluated once and has no signature yet, which is an ordinary "not yet" and not an
  // error.
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  EXPECT_EQ(host.calls, std::vector<std::string>{"eval " + kLabel});

  // The empty cookie does not settle the matter: the address is still read, and %20 in it is
  // decoded. This differs from an empty pair in the query, which does keep the fragment from being
  // read.
  window.url += "#pwd2sig=from%20address";
  window.all_cookies.push_back(cookie("pwd2sig", ""));
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), "from address");
  EXPECT_EQ(held(), "from address");

  // Held: answered first, also when the window has gone.
  ASSERT_EQ(error_text(close_recycle_password_window(host)), "");
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), "from address");

  ASSERT_EQ(open(), "");
  // Opening a fresh window has discarded the signature that was still being answered two steps
  // before.
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  host.windows.at(kLabel).url = "https://user.qzone.qq.com/10001/photo/recycle#pwd2sig=addr";
  // Cookie and address both carry a signature now, and the cookie is the one taken.
  host.windows.at(kLabel).all_cookies.push_back(cookie("Pwd2Sig", "from-cookie"));
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), "from-cookie");
}

TEST_F(RecycleAuthWindow, ASignatureIsAnsweredOnlyToTheAccountItWasTakenFor) {
  const std::string published =
      "https://user.qzone.qq.com/10001/photo/recycle#pwd2sig=sig-of-10001";
  sign_in("10001");
  ASSERT_EQ(open(), "");
  host.windows.at(kLabel).url = published;
  // Signed out while the page was being read: what was read is neither answered nor held.
  std::thread logout([&] {
    std::this_thread::sleep_for(50ms);
    login.clear_session();
  });
  // The logout comes 50 ms into a check given 400 ms, so the account has to be compared again
  // after the reading and not just before it.
  EXPECT_EQ(check_recycle_password(host, login, state, 400ms), std::nullopt);
  // Joined before anything else touches the session or the state, so the rest of the test runs on
  // one thread.
  logout.join();
  EXPECT_EQ(held(), std::nullopt);

  sign_in("10001");
  // The window was never closed, so the same address can be read again once its own account is
  // back.
  ASSERT_EQ(check_recycle_password(host, login, state, 0ms), "sig-of-10001");

  // Held for 10001, and its window still open and still showing it: neither reaches another
  // account, nor a signed-out one.
  login.clear_session();
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  sign_in("20002");
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  {
    std::lock_guard lock(state.mutex);
    state.pwd2sig.reset();  // nothing held: the window itself is not read for 20002 either
  }
  host.calls.clear();
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);
  // An empty call list shows that the account is compared before the page is evaluated, so the
  // signature in the other account's window is not even fetched.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(held(), std::nullopt);

  // The account that verified gets it back while its window is still the one open.
  sign_in("10001");
  // Works because neither the window nor its recorded account changed while 20002 was signed in.
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), "sig-of-10001");
}

TEST_F(RecycleAuthWindow, ForgettingClosesTheWindowAndDropsTheSignature) {
  sign_in("10001");
  ASSERT_EQ(open(), "");
  host.windows.at(kLabel).url = "https://user.qzone.qq.com/10001/photo/recycle#pwd2sig=abcde";
  ASSERT_EQ(check_recycle_password(host, login, state, 0ms), "abcde");

  // Does both halves at once; closing the window alone, as in the earlier test, leaves the
  // signature held.
  forget_recycle_password(host, state);
  EXPECT_EQ(host.closed, std::vector<std::string>{kLabel});
  EXPECT_FALSE(host.window_exists(kLabel));
  EXPECT_EQ(held(), std::nullopt);
  // The account is still signed in, so the empty answer comes from having neither a held signature
  // nor a window to read.
  EXPECT_EQ(check_recycle_password(host, login, state, 0ms), std::nullopt);

  forget_recycle_password(host, state);  // no window: nothing to close
  EXPECT_EQ(host.closed.size(), 1u);
}

}  // namespace
}  // namespace qzone
