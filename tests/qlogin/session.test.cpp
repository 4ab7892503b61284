/*
 * Exercises what a login session yields to its callers: the plain account number, the Cookie
 * header, the credentials and status JSON, and the authorisation for Qzone requests. Sessions are
 * filled in by hand, so each test controls which fields are set. A session can exist before login
 * ends: with neither uin nor g_tk it still reads as signed out.
 */
#include <gtest/gtest.h>

#include "qlogin/fake_host.h"
#include "qlogin/login.h"

namespace qlogin {
namespace {

// Leading o letters go first, then leading zeros, and the strip does not start over: "0o12" loses
// its zero but keeps the o. A capital O or a space in front stops it at once.
TEST(Session, NormalizedUin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"o0012300", "12300"}, {"12345", "12345"}, {"0o12", "o12"},
               {"oo00", ""},          {"O123", "O123"},   {" 0123", " 0123"}};
  for (const auto& c : cases) EXPECT_EQ(normalized_uin(c.in), c.out) << c.in;
}

TEST(Session, CookieHeader) {
  EXPECT_EQ(cookie_header({}), "");
  // Either order passes, since callers may not rely on one. The empty value still gets its name
  // and equals sign.
  std::string h = cookie_header({{"a", "1"}, {"b", ""}});
  EXPECT_TRUE(h == "a=1; b=" || h == "b=; a=1") << h;
}

TEST(Session, CredentialsTakeTheSixLoginCookiesWithAValue) {
  LoginSession s;
  // The empty skey is dropped but the single space in uin is kept, so the filter tests for
  // emptiness, not blankness. P_SKEY and RK stay out because names must match exactly.
  s.cookies = {{"p_skey", "ps"}, {"skey", ""}, {"uin", " "},       {"P_SKEY", "x"},
               {"p_uin", "o1"},  {"RK", "rk"}, {"pt4_token", "t"}, {"pt2gguin", "o2"}};
  s.user_agent = "UA";
  EXPECT_FALSE(login_credentials(s)) << "no uin, no g_tk";
  s.uin = "1";
  EXPECT_FALSE(login_credentials(s)) << "no g_tk";
  s.g_tk = 42;
  auto c = login_credentials(s);
  ASSERT_TRUE(c);
  std::map<std::string, std::string> expected = {
      {"p_skey", "ps"}, {"uin", " "}, {"p_uin", "o1"}, {"pt4_token", "t"}, {"pt2gguin", "o2"}};
  EXPECT_EQ(c->cookies, expected);
  EXPECT_EQ(common::write_json(to_json(LoginStatus{"success", "已登录", c})),
            R"({"status":"success","message":"已登录","auth":{"uin":"1","gTk":42,"cookies":)"
            R"({"p_skey":"ps","p_uin":"o1","pt2gguin":"o2","pt4_token":"t","uin":" "},)"
            R"("userAgent":"UA"}})");
  EXPECT_EQ(common::write_json(to_json(LoginStatus{"loggedOut", "尚未登录", std::nullopt})),
            R"({"status":"loggedOut","message":"尚未登录","auth":null})");
}

TEST(Session, QzoneAuthAnswersTheFirstFailingCheck) {
  auto signed_in = [] {
    LoginSession s;
    s.cookies = {{"p_skey", "abc"}, {"uin", "o1"}};
    s.uin = "1";
    // This is bkn("abc"), the hash of the p_skey above.
    s.g_tk = 193485963;
    s.user_agent = "UA";
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::optional<LoginSession>()> make;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"absent", [] { return std::nullopt; }, "尚未登录 QQ 空间"},
      {"pending",
       [&] {
         // Both values are unset, yet the error names g_tk, so g_tk is checked before uin.
         auto s = signed_in();
         s.g_tk.reset();
         s.uin.reset();
         return s;
       },
       "登录会话缺少 g_tk"},
      {"blank p_skey",
       [&] {
         auto s = signed_in();
         s.cookies["p_skey"] = " \t";
         return s;
       },
       "登录会话缺少有效的 p_skey"},
      {"capital P_SKEY",
       [&] {
         auto s = signed_in();
         s.cookies.erase("p_skey");
         s.cookies["P_SKEY"] = "x";
         return s;
       },
       "登录会话缺少有效的 p_skey"},
      {"no uin",
       [&] {
         auto s = signed_in();
         s.uin.reset();
         return s;
       },
       "登录会话缺少 uin"},
      {"empty uin passes",
       [&] {
         // uin only has to be present, while p_skey must also hold something other than
         // whitespace.
         auto s = signed_in();
         s.uin = "";
         return s;
       },
       nullptr},
      {"signed in", signed_in, nullptr},
  };
  for (const auto& c : cases) {
    QLoginState state;
    state.session = c.make();
    auto auth = state.qzone_auth();
    if (c.error) {
      EXPECT_EQ(testsupport::error_text(auth), c.error) << c.name;
    } else {
      ASSERT_TRUE(auth) << c.name;
      // The header carries the whole jar, not just the login cookies that login_credentials picks.
      EXPECT_EQ(auth->cookie, cookie_header(state.session->cookies));
      EXPECT_EQ(auth->g_tk, 193485963);
      EXPECT_EQ(auth->user_agent, "UA");
    }
  }
}

TEST(Session, StatusAndClearing) {
  QLoginState state;
  EXPECT_EQ(get_login_status(state).status, "loggedOut");
  state.session = LoginSession{};  // pending QR login
  EXPECT_EQ(get_login_status(state).message, "尚未登录");
  state.session->uin = "1";
  state.session->g_tk = 5;
  auto status = get_login_status(state);
  EXPECT_EQ(status.status, "success");
  EXPECT_EQ(status.message, "已登录");
  // The last user agent lives outside the session, so clearing the session must leave it alone.
  state.last_user_agent = "kept";
  state.clear_session();
  EXPECT_FALSE(state.session);
  EXPECT_EQ(state.last_user_agent, "kept");
}

}  // namespace
}  // namespace qlogin
