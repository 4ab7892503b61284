#include "common/text.h"

#include <gtest/gtest.h>

namespace {

using common::text::FormPairs;

struct Utf8Case {
  const char* bytes;
  const char* sanitized;
  size_t chars;
};

// Every invalid sequence becomes one U+FFFD per maximal subpart: a broken lead byte with the
// continuation bytes that were still acceptable after it, or a single stray byte.
TEST(Utf8, InvalidSequencesReplacedPerMaximalSubpart) {
  const Utf8Case cases[] = {
      {"", "", 0},
      {"ascii", "ascii", 5},
      {"é中😀", "é中😀", 3},
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", 10},
      {"\xC0\xAF", "\uFFFD\uFFFD", 2},                      // overlong lead bytes are never valid
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", 3},            // E0 needs A0..BF next
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 3},            // surrogates
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},  // above U+10FFFF
      {"\xF5\xFF", "\uFFFD\uFFFD", 2},
      {"x\xE2\x82", "x\uFFFD", 2},  // cut short at the end
      {"\xF0\x9F\x98"
       "A",
       "\uFFFDA", 2},
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD€", 2},  // the breaking byte starts the next character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(common::text::sanitize_utf8(c.bytes), c.sanitized);
    EXPECT_EQ(common::text::char_count(c.bytes), c.chars);
    EXPECT_EQ(common::text::encode_utf8(common::text::decode_utf8(c.bytes)), c.sanitized);
    // Valid exactly when sanitizing changes nothing.
    EXPECT_EQ(common::text::is_valid_utf8(c.bytes), std::string(c.bytes) == c.sanitized);
  }
}

TEST(Utf8, DecodesScalarValues) {
  EXPECT_EQ(common::text::decode_utf8("a\xC2\x85中\xF0\x9F\x98\x80"),
            (std::u32string{U'a', 0x85, 0x4E2D, 0x1F600}));
  // Values that have no UTF-8 form are written as U+FFFD rather than as broken bytes.
  EXPECT_EQ(common::text::encode_utf8(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(Utf8, AbridgesWholeCharacters) {
  struct Case {
    std::string bytes;
    size_t max;
    std::string abridged;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"中文字符", 2, "中文…"},
      {"a😀b", 2, "a😀…"},
      {"ab\xFF\xFF"
       "cd",
       3, "ab\xFF…"},  // an invalid byte counts as one character
      {"abc", 0, "…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::text::abridge(c.bytes, c.max), c.abridged) << c.bytes;
}

// The text of a JSON string up to its closing quote, escapes decoded.
TEST(JsonString, DecodesEscapesUpToTheClosingQuote) {
  struct Case {
    std::string text;  // from just behind the opening quote
    std::string decoded;
    size_t read;
  } cases[] = {
      {R"(plain 中文" tail)", "plain 中文", 13},
      {R"(q\" bs\\ sl\/ \b\f\n\r\t")", "q\" bs\\ sl/ \b\f\n\r\t", 25},
      {R"(\u00e9\u4E2D\ud83d\ude00")", "é中😀", 25},
      {R"(\ud83d x")", "\uFFFD x", 9},  // half a pair
      {R"(\udc00")", "\uFFFD", 7},      // the other half alone
      {R"(\u12g4")", "\uFFFD12g4", 7},  // not four hex digits
      {"no closing quote", "no closing quote", 16},
      {R"(cut \)", "cut ", 5},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    EXPECT_EQ(common::text::append_json_string(out, c.text), c.read) << c.text;
    EXPECT_EQ(out, ">" + c.decoded) << c.text;
  }
}

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white)
    EXPECT_TRUE(common::text::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  // Characters often mistaken for white space.
  const char32_t other[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 'a'};
  for (char32_t c : other)
    EXPECT_FALSE(common::text::is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(WhiteSpace, Trims) {
  struct Case {
    const char* in;
    const char* both;
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"\u3000 a b\u0085\u00A0", "a b", "a b\u0085\u00A0", "\u3000 a b"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // invalid bytes are content and kept as they are
      {"\u2028中\u3000文\u2029", "中\u3000文", "中\u3000文\u2029", "\u2028中\u3000文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::text::trim(c.in), c.both);
    EXPECT_EQ(common::text::trim_start(c.in), c.start);
    EXPECT_EQ(common::text::trim_end(c.in), c.end);
  }
}

TEST(WhiteSpace, Splits) {
  using V = std::vector<std::string>;
  EXPECT_EQ(common::text::split_white_space(""), V{});
  EXPECT_EQ(common::text::split_white_space(" \u3000 "), V{});
  EXPECT_EQ(common::text::split_white_space("\u3000a\u0085b  c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(common::text::split_white_space("one"), V{"one"});
}

TEST(Form, Parse) {
  struct Case {
    const char* in;
    FormPairs out;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&b=&", {{"a", ""}, {"", "x"}, {"b", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a+b=c%20d+", {{"a b", "c d "}}},
      {"%2B=%2b&%26=%3D", {{"+", "+"}, {"&", "="}}},
      {"%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
      {"%E4%B8%AD=%FF%E4%B8", {{"中", "\uFFFD\uFFFD"}}},
      {"\xFF=1", {{"\uFFFD", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::text::form_parse(c.in), c.out);
  }
}

TEST(Form, Serialize) {
  struct Case {
    FormPairs in;
    const char* out;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"", ""}}, "="},
      {{{"a", "1"}, {"a", "2"}}, "a=1&a=2"},
      {{{"AZaz09*-._", "a b"}}, "AZaz09*-._=a+b"},
      {{{"~!'()", "/?#[]@$,;:+&="}}, "%7E%21%27%28%29=%2F%3F%23%5B%5D%40%24%2C%3B%3A%2B%26%3D"},
      {{{"中", "\n%\x7F\xFF"}}, "%E4%B8%AD=%0A%25%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(common::text::form_serialize(c.in), c.out);
  }
  const FormPairs nested = {{"att", "back_server_info=offset%3D10%26basetime%3D5&x=1 2"},
                            {"loadcount", "3"}};
  EXPECT_EQ(common::text::form_parse(common::text::form_serialize(nested)), nested);
}

TEST(Base64, EncodesAndDecodesStandardPadded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(common::text::base64_encode(plain), encoded);
    EXPECT_EQ(common::text::base64_decode(encoded), plain) << encoded;
  }
  EXPECT_EQ(common::text::base64_decode("Zm8"), "fo");  // padding may be left out
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"Z", "Zm9vY", "Zm9v!A==", "Zm-_", "Zg===", "Zm=v", "Zh==", "Zm9v Zg=="}) {
    auto r = common::text::base64_decode(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

}  // namespace
