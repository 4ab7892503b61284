/*
 * Checks the text and cookie helpers of the sign-in on fixed strings, without a server: taking the
 * confirmation address and query values out of a poll reply, deciding whether that address may be
 * used, and merging Set-Cookie headers into a jar.
 */
#include <gtest/gtest.h>

#include "qlogin/login.h"

namespace qlogin {
namespace {

// The address built when a reply's own is refused; the replies below carry the same uin and
// ptsigx.
constexpr const char* kFallback =
    "https://ptlogin2.qzone.qq.com/check_sig?pttype=1&uin=o0012345&service=ptqrlogin&nodirect=0"
    "&ptsigx=SIGX&s_url=https://h5.qzone.qq.com/mqzone/index&f_url=&ptlang=2052&ptredirect=100"
    "&aid=549000929&daid=5";

// The address is the third quoted argument, and only when the first is '0'. What stands between
// the quotes' pairs does not matter. An empty third argument comes back as "", which differs from
// having none.
TEST(PollReply, SignInUrl) {
  struct Case {
    const char* reply;
    std::optional<std::string> url;
  } cases[] = {
      {"ptuiCB('0','0','https://ptlogin2.qzone.qq.com/check_sig?a=1','0','ok')",
       "https://ptlogin2.qzone.qq.com/check_sig?a=1"},
      {"ptuiCB('0','0')", std::nullopt},
      {"ptuiCB('66','0','https://x.qq.com/','0')", std::nullopt},
      {"ptuiCB('0','0','','0')", ""},
      {"ptuiCB('0', 'a' 'b')", "b"},
      {"no quotes", std::nullopt},
      {"'0''1''2'", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_login_url(c.reply), c.url) << c.reply;
}

TEST(PollReply, CallbackQueryValue) {
  struct Case {
    const char* reply;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"x?uin=o12&ptsigx=S'", "uin", "o12"},
      {"x?p_uin=o99&uin=o12", "uin", "o12"},  // the uin inside p_uin does not count
      {"x?p_uin=o99", "uin", std::nullopt},
      {"'uin=5'", "uin", "5"},
      {"x?uin=&uin=7", "uin", "7"},           // an empty value does not match
      {"x?uin=1#frag 2", "uin", "1#frag 2"},  // only & and ' end a value
      {"x&ptsigx=S1'", "ptsigx", "S1"},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_query_value(c.reply, c.key), c.value) << c.reply;
}

// The host must be qq.com itself or end in ".qq.com", in any letter case, so "evilqq.com" fails
// for lack of the dot. A user part, backslash, percent sign, empty first label or empty port is
// refused too, since URL parsers can disagree about where such a host ends.
TEST(PollReply, OnlyHttpsQqUrlsGetTheJar) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://ptlogin2.qzone.qq.com/check_sig?x=1", true},
      {"HTTPS://QQ.COM/", true},
      {"https://qq.com:443/x", true},
      {"https://a.qq.com", true},
      {"http://ptlogin2.qzone.qq.com/check_sig", false},
      {"https://evil.example/check_sig", false},
      {"https://qq.com.evil.example/", false},
      {"https://evilqq.com/", false},
      {"https://ptlogin2.qzone.qq.com@evil.example/", false},
      {"https://evil.example\\.qq.com/", false},
      {"https://evil.example%2eqq.com/", false},
      {"https://.qq.com/", false},
      {"https://qq.com:/", false},
      {"//qq.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_sign_in_url(c.url), c.trusted) << c.url;

  // Continues the query of the third argument and then closes the reply, so ptsigx belongs to the
  // address under test.
  std::string tail = "&ptsigx=SIGX','0','登录成功！')";
  EXPECT_EQ(sign_in_url("ptuiCB('0','0','https://evil.example/?uin=o0012345" + tail), kFallback);
  EXPECT_EQ(sign_in_url("ptuiCB('0','0','https://qq.com/ok?uin=o0012345" + tail),
            "https://qq.com/ok?uin=o0012345&ptsigx=SIGX");
  // Missing values leave empty parameters; an address is still built.
  EXPECT_EQ(fallback_sign_in_url("登录成功"),
            "https://ptlogin2.qzone.qq.com/check_sig?pttype=1&uin=&service=ptqrlogin&nodirect=0"
            "&ptsigx=&s_url=https://h5.qzone.qq.com/mqzone/index&f_url=&ptlang=2052"
            "&ptredirect=100&aid=549000929&daid=5");
}

// An empty or blank value never overwrites or adds a cookie, so p_skey keeps "old" although the
// server clears it. Later headers win, so a ends as "2". Entries without a name or an equals sign
// are dropped.
TEST(Cookies, MergeKeepsValuesOfClearedCookies) {
  CookieJar jar = {{"p_skey", "old"}, {"keep", "k"}};
  common::http::Headers headers = {
      {"set-cookie", "p_skey=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {"Set-Cookie", "a=  1 ; Domain=qq.com"},
      {"Set-Cookie", "novalue"},
      {"Set-Cookie", "=nameless"},
      {"Set-Cookie", "b=\xE3\x80\x80x\xE3\x80\x80"},  // ideographic spaces are white space too
      {"Set-Cookie",
       "\xE3\x80\x80"
       "c\xC2\xA0=3; Path=/"},  // around the name as well
      {"Set-Cookie", "a=2"},
      {"X-Other", "c=3"},
      {"Set-Cookie", "blank=\t "},
  };
  merge_response_cookies(headers, jar);
  CookieJar expected = {{"p_skey", "old"}, {"keep", "k"}, {"a", "2"}, {"b", "x"}, {"c", "3"}};
  EXPECT_EQ(jar, expected);
}

// Unlike a URL's host, a cookie domain may begin with a dot.
TEST(Cookies, QqWebDomain) {
  struct Case {
    const char* domain;
    bool within;
  } cases[] = {
      {"qq.com", true},      {".qq.com", true},      {"I.QQ.com", true}, {".qzone.qq.com", true},
      {"evilqq.com", false}, {"qq.com.evil", false}, {"", false},        {".", false},
      {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(within_qq_web_domain(c.domain), c.within) << c.domain;
}

}  // namespace
}  // namespace qlogin
