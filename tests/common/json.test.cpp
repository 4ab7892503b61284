/*
 * Pins down the JSON layer from both sides: the exact bytes it writes, and which texts its readers
 * accept, refuse or locate a fault in. Table-driven cases and whole-string comparisons make a
 * change in escaping, number form or member order show up as a byte difference. The two pointer
 * tests at the end look values up in parsed documents, where a miss gives nullopt or 0 instead of
 * an error. The tests share no state.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/text.h"

namespace {

using common::Json;
using common::OrderedJson;

TEST(JsonWriter, CompactWithMinimalEscapes) {
  struct Case {
    // A std::string with an explicit length, because one input starts with a NUL that would end a
    // C string.
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f é中😀\u2028", "\"\x7f é中😀\u2028\""},  // DEL and non-ASCII stay raw
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::write_json(Json(c.text)), c.written);
    EXPECT_EQ(common::write_json(OrderedJson(c.text)), c.written);
  }
}

// The expected text comes from sanitize_utf8 followed by quoting, so the writer must replace bad
// bytes at exactly the places the decoder does. For example "x\xE2\x82", a character cut short,
// becomes x and a single U+FFFD.
TEST(JsonWriter, InvalidUtf8ReplacedLikeTheDecoder) {
  const char* inputs[] = {
      "a\xF1\x80\x80\xE1\x80\xC2"
      "b\x80"
      "c",
      "\xE0\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "x\xE2\x82",
      "\xE2\x82\xE2\x82\xAC",
      "\xFF\"\xFE"};
  for (const char* in : inputs) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    const std::string expected = common::json_string(common::text::sanitize_utf8(in));
    EXPECT_EQ(common::write_json(Json(in)), expected);
    Json keyed = Json::object();
    // The name is stored with its raw bytes and repaired only on writing, by the same rule as a
    // value.
    keyed[in] = 1;
    EXPECT_EQ(common::write_json(keyed), "{" + expected + ":1}");
  }
}

// Sorting goes by UTF-8 bytes: Z is 0x5A, a is 0x61, DEL is 0x7F and 中 starts with 0xE4. Numbers
// are written from their value, so 1.50 loses its zero and 1e2 becomes 100.0, still marked as a
// float, while the 64-bit extremes stay exact integers.
TEST(JsonWriter, KeyOrderAndNumbers) {
  auto parsed = common::parse_json(
      R"({"b":[1,1.50,-0.25,1e2],"a":{"y":null,"x":true},"中":18446744073709551615,"Z":-9223372036854775808,"\u007f":""})");
  ASSERT_TRUE(parsed);
  // Parsed data: members in byte order of their names.
  EXPECT_EQ(common::write_json(*parsed),
            "{\"Z\":-9223372036854775808,\"a\":{\"x\":true,\"y\":null},\"b\":[1,1.5,-0.25,100.0],"
            "\"\x7f\":\"\",\"中\":18446744073709551615}");

  // Our own records: members in the order they were set.
  OrderedJson record;
  record["status"] = "idle";
  record["pages"] = 0;
  record["retryAt"] = nullptr;
  record["message"] = "尚未开始归档";
  EXPECT_EQ(common::write_json(record),
            R"({"status":"idle","pages":0,"retryAt":null,"message":"尚未开始归档"})");
  // With z ahead of a, a reader that sorted its members would fail here.
  auto ordered = common::parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(common::write_json(*ordered), R"({"z":1,"a":2})");
}

// The last input nests 100000 arrays; it must come back as an ordinary refusal and not exhaust the
// stack.
TEST(JsonReader, RejectsWithoutThrowing) {
  const std::string bad[] = {
      "",         "{",   "{'a':1}", "[1,]",
      "\"\xFF\"", "1 2", "nul",     std::string(100000, '[') + std::string(100000, ']')};
  for (const auto& text : bad) {
    EXPECT_FALSE(common::parse_json(text)) << text.substr(0, 20);
    EXPECT_FALSE(common::parse_ordered_json(text)) << text.substr(0, 20);
  }
  // Ordinary nesting and brackets inside strings are fine.
  const std::string nested = std::string(50, '[') + R"("]]]][[[[\"[[[[")" + std::string(50, ']');
  // The escaped quote does not end the string, so the brackets behind it are still text and not
  // structure.
  auto ok = common::parse_json(nested);
  ASSERT_TRUE(ok);
  EXPECT_EQ(common::write_json(*ok), nested);
}

// The path lists member names only: a fault in the second element of ids gives args, ids without
// the index. When a member's name is itself bad, the path stops at the object that holds it.
TEST(JsonReader, LocatesWhereATextStopsBeingJson) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::vector<std::string> path;
    std::string detail;
  } cases[] = {
      {R"({"name":"a","args":{"limit":"\ud800"}})",
       {"args", "limit"},
       "lone surrogate in hex escape"},
      {R"({"name":"a","args":{"ok":1,"ids":[1,"\udc00x"]}})",
       {"args", "ids"},
       "lone surrogate in hex escape"},
      {R"({"name":"a","args":{"x":1,"\ud800":2}})", {"args"}, "lone surrogate in hex escape"},
      {R"({"name":"a","args":{"limit":)" + deep + "}}",
       {"args", "limit"},
       "recursion limit exceeded"},
      {R"({"name":"a","args":{"a":{"b":[{"c":)" + deep + "}]}}}",
       {"args", "a", "b", "c"},
       "recursion limit exceeded"},
      {deep, {}, "recursion limit exceeded"},
      {R"({"name":"a","args":{"limit":1,}})", {"args"}, "invalid JSON"},
      {"", {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto parsed = common::parse_json_located(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(parsed.error().path, c.path) << c.text.substr(0, 60);
    EXPECT_EQ(parsed.error().detail, c.detail) << c.text.substr(0, 60);
  }
  auto named = common::parse_json_located(R"({"kind":"invoke","name":"x","args":{"a":"\ud800"}})");
  ASSERT_FALSE(named.has_value());
  // kind and name were complete before the fault inside args and stay readable in the error. The
  // nested a is not among them.
  EXPECT_EQ(named.error().top_strings,
            (std::map<std::string, std::string>{{"kind", "invoke"}, {"name", "x"}}));

  auto fine = common::parse_json_located(R"({"a":["\ud83d\ude00"]})");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->at("a").at(0), "😀");
}

// Strings come back unchanged and numbers as text. An empty string counts as absent, like null,
// booleans and containers.
TEST(JsonPointer, TextAt) {
  const Json doc = Json::parse(R"({"s":"abc","sp":" ","e":"","i":12,"n":-3,"u":18446744073709551615,
      "f":1.5,"g":1e20,"t":true,"z":null,"o":{"k":"v"},"a":["x",7],"a/b":"slash","m~n":"tilde"})");
  struct Case {
    const char* pointer;
    std::optional<std::string> text;
  };
  // In a pointer ~1 stands for a slash and ~0 for a tilde, so /a~1b reads the member a/b.
  // Malformed pointers give the same nullopt as missing members.
  const Case cases[] = {
      {"/s", "abc"},
      {"/sp", " "},  // untrimmed
      {"/e", std::nullopt},
      {"/i", "12"},
      {"/n", "-3"},
      {"/u", "18446744073709551615"},
      {"/f", "1.5"},
      {"/t", std::nullopt},
      {"/z", std::nullopt},
      {"/o", std::nullopt},
      {"/o/k", "v"},
      {"/a/0", "x"},
      {"/a/1", "7"},
      {"/a/2", std::nullopt},
      {"/a/-", std::nullopt},
      {"/a/x", std::nullopt},
      {"/missing", std::nullopt},
      {"/s/deeper", std::nullopt},
      {"/a~1b", "slash"},
      {"/m~0n", "tilde"},
      {"s", std::nullopt},  // malformed pointer
      {"/~2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::text_at(doc, c.pointer), c.text) << c.pointer;
  }
  // Only presence is checked, which leaves the written form of 1e20 open.
  EXPECT_TRUE(archive::text_at(doc, "/g").has_value());
}

// Only integers that fit int64_t count. 1.0 and 1e3 are whole but parse as floats, so they give 0,
// and 9223372036854775808 gives 0 instead of wrapping to a negative number. A result of 0
// therefore does not tell a real zero from a refusal.
TEST(JsonPointer, IntegerValue) {
  struct Case {
    const char* json;
    int64_t value;
  };
  const Case cases[] = {
      {"5", 5},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"-9223372036854775809", 0},
      {"1.0", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"\"5\"", 0},
      {"true", 0},
      {"null", 0},
      {"[5]", 0},
  };
  for (const auto& c : cases) {
    auto parsed = common::parse_json(c.json);
    // Parsing must succeed first, so that a 0 below is the answer of integer_value and not of a
    // failed read.
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(archive::integer_value(*parsed), c.value) << c.json;
  }
  const Json doc = Json::parse(R"({"t":{"v":1700000000},"f":1.5})");
  EXPECT_EQ(archive::integer_at(doc, "/t/v"), 1700000000);
  EXPECT_EQ(archive::integer_at(doc, "/f"), 0);
  EXPECT_EQ(archive::integer_at(doc, "/none"), 0);
  EXPECT_EQ(archive::integer_at(doc, "bad"), 0);
}

}  // namespace
