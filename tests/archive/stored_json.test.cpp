/*
 * Holds StoredJson against the general JSON reader in two steps. The first test compares which
 * texts the two accept. The second reads one dense document through root() and member() and checks
 * how each kind of value comes out, including values that are absent or do not fit.
 */
#include "archive/stored_json.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace {

using archive::StoredJson;

// The fast reader must accept exactly what the general JSON reader accepts.
TEST(StoredJson, AcceptsWhatTheJsonReaderAccepts) {
  // No expected result stands beside these texts: the general reader decides each one at run time.
  // New entries belong at the edges, such as digits missing around a point, half a surrogate pair,
  // malformed UTF-8 or text after the value.
  const std::string texts[] = {
      "",
      " ",
      "null",
      " 5 ",
      "-0",
      "01",
      "1.",
      ".5",
      "1.5e3",
      "1E+2",
      "-",
      "1e999",
      "1e-999",
      "18446744073709551616",
      "-9223372036854775809",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[1 2]",
      "[[[]]]",
      "{\"a\":{\"b\":[{}]}}",
      "tru",
      "true1",
      "nulls",
      "[true,false,null]",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud83d\ude00")",
      R"("\ud83d\u0041")",
      R"("\u00e9\n\/")",
      R"("\x")",
      R"("\u12")",
      "\"\x01\"",
      "\"\x7f\"",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\xe4\xbd\xa0\"",
      "\"\xc3\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc0\xaf\"",
      "{\"\":0}",
      "[1]x",
      "\"abc",
      "[",
      "{",
      "{}}",
      "\t\r\n[]\n",
      "[\"a\"\n,\n\"b\"]",
      "1 2",
      "--1",
      "-a",
      "0x10",
      "+1",
  };
  for (const std::string& text : texts) {
    const bool general = common::parse_json(text).has_value();
    EXPECT_EQ(StoredJson::parse(text).has_value(), general) << text;
  }
}

TEST(StoredJson, ReadsValuesLikeTheJsonReader) {
  const std::string text =
      R"({"b":{"x":1},"a":[1,"s",null],"dup":1,"dup":2,"n":-12,"big":18446744073709551615,)"
      R"("f":1.50,"e":"","esc":"\u4f60\"q\"\\","k\u0041":"v","obj":{"10":"ten","2":"two","0":"zero","10":"TEN"}})";
  auto doc = StoredJson::parse(text);
  ASSERT_TRUE(doc.has_value());
  auto root = doc->root();
  EXPECT_EQ(root.member("dup").integer(), 2);
  EXPECT_EQ(root.member("n").text(), "-12");
  EXPECT_EQ(root.member("n").integer(), -12);
  // This number is above the largest int64_t, 9223372036854775807, so text() keeps its digits
  // while integer() gives nothing.
  EXPECT_EQ(root.member("big").text(), "18446744073709551615");
  EXPECT_EQ(root.member("big").integer(), std::nullopt);
  // A fraction comes out as the JSON writer spells it, not as the source did: 1.50 reads like 1.5.
  EXPECT_EQ(root.member("f").text(), common::write_json(common::Json(1.5)));
  EXPECT_EQ(root.member("f").integer(), std::nullopt);
  // An empty string has no text() but still has a string(), so the two calls are not
  // interchangeable.
  EXPECT_EQ(root.member("e").text(), std::nullopt);
  EXPECT_EQ(root.member("e").string(), "");
  EXPECT_EQ(root.member("esc").string(), "你\"q\"\\");
  EXPECT_EQ(root.member("kA").string(), "v");
  EXPECT_EQ(root.member("a").elements().size(), 3u);
  EXPECT_EQ(root.member("a").elements()[2].text(), std::nullopt);
  EXPECT_FALSE(root.member("missing").valid());
  // Asking an array for a member gives an invalid value instead of failing, so lookups can be
  // chained.
  EXPECT_FALSE(root.member("a").member("x").valid());
  std::vector<std::string> ordered;
  for (const auto& v : root.member("obj").values_by_key()) ordered.push_back(*v.string());
  // Keys are ordered as text, so "10" comes before "2", and the repeated "10" holds its last
  // value.
  EXPECT_EQ(ordered, (std::vector<std::string>{"zero", "TEN", "two"}));
}

}  // namespace
