/*
 * Checks that addresses are read as browsers read them, down to the kind of host, its normalised
 * text and the address written back without its fragment. One table drives this, each row pairing
 * an input with its expected parts or with a refusal. The last test turns to a separate parser and
 * its error text.
 */
#include "common/web_url.h"

#include <gtest/gtest.h>

#include "common/url.h"

namespace {

using common::web_url::HostKind;

// Rows that expect a refusal leave host and href at their defaults. An empty href skips that
// comparison, but an empty host is still compared, as for file: and data: addresses.
struct UrlCase {
  const char* input;
  std::optional<HostKind> kind;  // nullopt: not an absolute URL
  const char* host = "";
  const char* href = "";  // without fragment; "" to skip
};

TEST(WebUrl, ReadsAbsoluteUrlsAsBrowsersDo) {
  // A host ending in a number must be a valid IPv4 address, so 1.2.3.4.5 is refused while 1.2.3.qq
  // is a name. Hex, octal and short forms count: 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1.
  // For IPv6 the longest run of zeros is shortened, turning 0:0:1:0:0:0:0:1 into 0:0:1::1.
  const UrlCase cases[] = {
      {"https://PHOTO.QQ.com/a.jpg", HostKind::Domain, "photo.qq.com",
       "https://photo.qq.com/a.jpg"},
      {" \t https://a1.qpic.cn/x?y=1#frag \n", HostKind::Domain, "a1.qpic.cn",
       "https://a1.qpic.cn/x?y=1"},
      {"ht\ttps://a1.qp\nic.cn/x", HostKind::Domain, "a1.qpic.cn", "https://a1.qpic.cn/x"},
      {"https://photo.qq.com./x", HostKind::Domain, "photo.qq.com.", ""},
      {"https://qq.com@evil.com/", HostKind::Domain, "evil.com", "https://qq.com@evil.com/"},
      {"https://a@qq.com:b@evil.com/", HostKind::Domain, "evil.com",
       "https://a%40qq.com:b@evil.com/"},
      {"https://user:pw@photo.qq.com/", HostKind::Domain, "photo.qq.com", ""},
      {"https://%70hoto.qq.com/", HostKind::Domain, "photo.qq.com", "https://photo.qq.com/"},
      {"https://photo.qq.com%2Eevil.com/", HostKind::Domain, "photo.qq.com.evil.com", ""},
      {"https://evil.com%2F.qq.com/", std::nullopt},
      {"https://evil.com%25.qq.com/", std::nullopt},
      {"https://\xEF\xBD\x90hoto.qq.com/", HostKind::Domain, "photo.qq.com", ""},
      {"https://qq.com\xEF\xBC\x8E"
       "evil.com/",
       HostKind::Domain, "qq.com.evil.com", ""},
      {"https://b\xC3\xBC"
       "cher.qq.com/",
       HostKind::Domain, "xn--bcher-kva.qq.com", ""},
      {"https://xn--zz.qq.com/", std::nullopt},
      // A NUL, decoded, is refused in an internationalised name as in an ASCII one.
      {"https://qpic.cn%00.evil.com/", std::nullopt},
      {"https://\xEF\xBD\x81.qpic.cn%00.evil.com/", std::nullopt},
      {"https://127.0.0.1/", HostKind::Ipv4, "127.0.0.1", ""},
      {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1", ""},
      {"https://2130706433/", HostKind::Ipv4, "127.0.0.1", ""},
      {"https://017700000001./", HostKind::Ipv4, "127.0.0.1", ""},
      {"https://1.2.3.4.5/", std::nullopt},
      {"https://256.1.1.1/", std::nullopt},
      {"https://1.2.3.qq/", HostKind::Domain, "1.2.3.qq", ""},
      {"https://[::1]/", HostKind::Ipv6, "[::1]", ""},
      {"https://[::FFFF:1.2.3.4]:8443/", HostKind::Ipv6, "[::ffff:102:304]",
       "https://[::ffff:102:304]:8443/"},
      {"https://[0:0:1:0:0:0:0:1]/", HostKind::Ipv6, "[0:0:1::1]", ""},
      {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https:\\\\photo.qq.com\\a\\..\\b.jpg", HostKind::Domain, "photo.qq.com",
       "https://photo.qq.com/b.jpg"},
      {"https:photo.qq.com/x", HostKind::Domain, "photo.qq.com", "https://photo.qq.com/x"},
      {"https://photo.qq.com:443/x", HostKind::Domain, "photo.qq.com", "https://photo.qq.com/x"},
      {"http://photo.qq.com:8080", HostKind::Domain, "photo.qq.com", "http://photo.qq.com:8080/"},
      {"https://photo.qq.com:99999/", std::nullopt},
      {"https://photo.qq.com:8a/", std::nullopt},
      {"https://:80/", std::nullopt},
      {"https://", std::nullopt},
      {"https://user@/", std::nullopt},
      {"https://a b.qq.com/", std::nullopt},
      {"https://photo.qq.com/a b/<x>/\xE4\xB8\xAD?q=a b'\"#x", HostKind::Domain, "photo.qq.com",
       "https://photo.qq.com/a%20b/%3Cx%3E/%E4%B8%AD?q=a%20b%27%22"},
      {"https://photo.qq.com/a/./b/%2e%2E/c/..", HostKind::Domain, "photo.qq.com",
       "https://photo.qq.com/a/"},
      {"foo://qq.com/x", HostKind::Opaque, "qq.com", "foo://qq.com/x"},
      {"file:///etc/passwd", HostKind::Empty, "", ""},
      {"data:image/png;base64,AAA", HostKind::None, "", "data:image/png;base64,AAA"},
      {"javascript:alert(1)", HostKind::None, "", ""},
      {"/relative/x.jpg", std::nullopt},
      {"photo.qq.com/x.jpg", std::nullopt},
      {"", std::nullopt},
      {"1http://qq.com/", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    auto url = common::web_url::parse_absolute(c.input);
    if (!c.kind) {
      // The message is built only when the check fails, which is when url holds a value to print.
      EXPECT_FALSE(url) << c.input << " read as " << url->without_fragment();
      continue;
    }
    // ASSERT ends the test here, because the checks below read through url.
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host.kind, *c.kind) << c.input;
    EXPECT_EQ(url->host.text, c.host) << c.input;
    if (*c.href) {
      // Covers path clean-up as well: in /a/./b/%2e%2E/c/.. the single dot is dropped, the encoded
      // double dot removes b and the last one removes c, leaving /a/.
      EXPECT_EQ(url->without_fragment(), c.href) << c.input;
    }
  }
}

}  // namespace

// A message about an address that does not parse carries the parser's words, never the address.
TEST(Url, ParseErrorGivesTheParsersWordsOnly) {
  // An empty string means that the address was accepted.
  EXPECT_EQ(common::url::parse_error("https://user.qzone.qq.com/12345/photo"), "");
  // The explicit length of 11 keeps the NUL and the b behind it in the view.
  const std::string_view refused[] = {"not a url at all", "https://",
                                      std::string_view("https://a\0b", 11)};
  for (std::string_view bad : refused) {
    const std::string why = common::url::parse_error(bad);
    EXPECT_FALSE(why.empty()) << bad;
    EXPECT_EQ(why.find(bad), std::string::npos) << why;
    // Both functions must agree: whatever parse_error complains about, parse refuses.
    EXPECT_FALSE(common::url::parse(bad).has_value()) << bad;
  }
}
