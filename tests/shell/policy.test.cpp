/*
 * Pins down the decisions made on URL strings: which may be fetched, which may be handed to the
 * opener, which belong to the app itself, and where a redirect leads. Most tests are tables of
 * input and expected result, walked by one loop that prints the failing input. Resolving a
 * redirect and allowing it are separate steps: resolve_location only builds the next URL, which
 * has to go through fetch_allowed afterwards.
 */
#include "shell/policy.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(Policy, FetchScopeIsTheSixHttpsHostPatterns) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The first six rows match one host pattern each; the next two show that case and an explicit
  // port 443 make no difference. The refused rows are near misses: a pattern's text at the wrong
  // place in the host, before an @ where it is only user information, or joined to another domain
  // by an encoded dot. Empty labels, as in "a..qpic.cn", and spaces are refused too.
  const Case cases[] = {
      {"https://h5.qzone.qq.com/proxy/domain/base.qzone.qq.com/cgi-bin/x?a=1", true},
      {"https://q.qlogo.cn/headimg_dl?dst_uin=1&s=100", true},
      {"https://qlogo4.store.qq.com/qzone/1/1/100", true},
      {"https://photovideo.photo.qq.com/a.jpg", true},
      {"https://a1.photo.store.qq.com/psb?/x", true},
      {"https://b.c.qpic.cn/x.jpg", true},
      {"HTTPS://H5.QZONE.QQ.COM/", true},
      {"https://h5.qzone.qq.com:443/", true},
      {"https://qpic.cn/x.jpg", false},  // the bare domain
      {"https://photo.store.qq.com/x", false},
      {"http://h5.qzone.qq.com/", false},  // plain HTTP
      {"https://h5.qzone.qq.com:8443/", false},
      {"https://evilqpic.cn/x", false},
      {"https://qpic.cn.evil.com/x", false},
      {"https://h5.qzone.qq.com.evil.com/", false},
      {"https://h5.qzone.qq.com@evil.com/", false},
      {"https://evil.com@h5.qzone.qq.com/", false},  // user information is refused outright
      {"https://evil.com\\@h5.qzone.qq.com/", false},
      {"https://h5.qzone.qq.com%2eevil.com/", false},
      {"https://.qpic.cn/x", false},
      {"https://a..qpic.cn/x", false},
      {"https://user.qzone.qq.com/", false},
      {"https:// h5.qzone.qq.com/", false},
      {"file:///etc/hosts", false},
      {"h5.qzone.qq.com/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_allowed(c.url), c.allowed) << c.url;
}

TEST(Policy, OpenerTakesWebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // A permitted scheme is not enough: "mailto:" without an address and a web address containing a
  // space are both refused.
  const Case cases[] = {
      {"https://user.qzone.qq.com/123", true},
      {"http://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+8610000", true},
      {"file:///etc/hosts", false},
      {"javascript:alert(1)", false},
      {"ostrevane://app/index.html", false},
      {"mailto:", false},
      {"https://a.com/ x", false},
      {"data:text/html,hi", false},
      {"", false},
      {"smb://host/share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allowed(c.url), c.allowed) << c.url;
}

TEST(Policy, AppOriginIsExactlyTheAppHost) {
  EXPECT_TRUE(is_app_origin_url("ostrevane://app/index.html"));
  EXPECT_TRUE(is_app_origin_url("ostrevane://app"));
  // A plain prefix comparison would accept this one and the next. The host has to end right after
  // "app", either at a slash or at the end of the string.
  EXPECT_FALSE(is_app_origin_url("ostrevane://apple/index.html"));
  EXPECT_FALSE(is_app_origin_url("ostrevane://app.evil/"));
  EXPECT_FALSE(is_app_origin_url("https://app/"));
  EXPECT_FALSE(is_app_origin_url("about:blank"));
}

TEST(Policy, RedirectLocationsResolveAgainstTheAnsweringUrl) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> target;
  };
  // A relative name replaces the last path segment, so "z.jpg" against /x/y.jpg gives /x/z.jpg,
  // while "?v=2" keeps y.jpg and changes only the query. A location starting with "//" takes just
  // the scheme from the base, and thus may lead to a foreign host. A base without a path counts as
  // "/", and an empty location yields no target.
  const Case cases[] = {
      {"https://a.qpic.cn/x/y.jpg?q=1", "https://b.qpic.cn/z", "https://b.qpic.cn/z"},
      {"https://a.qpic.cn/x/y.jpg", "//evil.com/z", "https://evil.com/z"},
      {"https://a.qpic.cn/x/y.jpg", "/z", "https://a.qpic.cn/z"},
      {"https://a.qpic.cn/x/y.jpg", "z.jpg", "https://a.qpic.cn/x/z.jpg"},
      {"https://a.qpic.cn/x/y.jpg", "?v=2", "https://a.qpic.cn/x/y.jpg?v=2"},
      {"https://a.qpic.cn", "z", "https://a.qpic.cn/z"},
      {"https://a.qpic.cn/", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_location(c.base, c.location), c.target) << c.location;
}

}  // namespace
}  // namespace shell
