/*
 * Checks the reader that turns QQ space answers, whether plain JSON, callback pages or broken
 * text, into a Json value, and the separate check that the value's code means success. Tables pin
 * exact values and failure messages through read(). The Json class's own parser is the reference
 * in two ways: directly for well-formed texts, and inside read_slowly, a brute-force model
 * compared with the real reader on generated texts. The remaining tests bound the time and memory
 * spent on large bodies; the allocator's peak counter is shared, so each measurement restarts it
 * first.
 */
#include "qzone/qzone_json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

#include "measure/counting_allocator.h"
#include "qzone/recycle.h"

namespace {

using common::Json;

// n counts pieces, not bytes: a three-byte Chinese character repeated 200 times gives 600 bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The parsed value as compact JSON, or the failure message.
std::string read(std::string_view text) {
  auto value = qzone::parse_qzone_json(text);
  return value ? common::write_json(*value) : value.error();
}

// A struct of strings rather than literals, because several bodies and expected texts are put
// together with repeat().
struct ParseCase {
  const char* name;
  std::string body;
  std::string expected;
};

// The steps show in the expected values: blank text is {"code":0}, then the whole text is tried,
// then the object after the last callback marker, and last a scan from every '{'. The scan starts
// at the last '{', so cb({"a":{"b":1}}) without any code yields the inner {"b":1}. The marker goes
// before the scan: in the two-marker case the scan would have picked the longer first object.
TEST(QzoneJson, ReadsEveryShapeOfAnswer) {
  // The excerpt in a failure keeps 180 characters, 540 bytes here; counting bytes would stop after
  // 60 of these characters.
  const std::string chinese = repeat("中", 200);
  // Two limits are met from both sides. With 79 stray braces the object's own brace is the 80th
  // from the end and is still tried; with 80 it is the 81st and is not. In the nesting case the
  // head {"code":0,"d": has 14 characters, which leaves 166 brackets of the 180 in the excerpt.
  const ParseCase cases[] = {
      {"empty", "", R"({"code":0})"},
      {"white space", " \r\n\t ", R"({"code":0})"},
      {"byte-order marks and white space", "\u3000\xEF\xBB\xBF\xEF\xBB\xBF \n", R"({"code":0})"},
      {"mark before an object", "\xEF\xBB\xBF{\"code\":0,\"data\":[1]}",
       R"({"code":0,"data":[1]})"},
      {"array", " [1,2] ", "[1,2]"},
      {"number", "42", "42"},
      {"callback page",
       R"(<html><script>frameElement.callback({"code":0,"data":{"albumid":"V1"}});</script></html>)",
       R"({"code":0,"data":{"albumid":"V1"}})"},
      {"callback page with a brace in later markup",
       R"(<script>frameElement.callback({"code":0,"x":1});</script><style>a{color:red}</style>)",
       R"({"code":0,"x":1})"},
      {"marker twice: the last one counts",
       R"(frameElement.callback({"code":1,"message":"a longer object"});)"
       R"(frameElement.callback({"code":0});)",
       R"({"code":0})"},
      {"callback cut before its object closes", R"({"code":3}frameElement.callback({"code":0,)",
       R"({"code":3})"},
      {"outer object with code, inner without",
       R"(shine0({"code":0,"data":{"album":[{"id":"a"},{"id":"b"}]}});)",
       R"({"code":0,"data":{"album":[{"id":"a"},{"id":"b"}]}})"},
      {"outer and inner with code: the longer", R"(shine0({"code":0,"data":{"code":5}}))",
       R"({"code":0,"data":{"code":5}})"},
      {"two objects with code: the longer", R"({"code":2,"m":"xx"} {"code":1})",
       R"({"code":2,"m":"xx"})"},
      {"two equally long: the later", R"({"code":1}{"code":2})", R"({"code":2})"},
      {"no code anywhere: the first object met", R"(cb({"a":{"b":1}}))", R"({"b":1})"},
      {"code written with escapes", R"(cb({"a":1,"b":{"\u0063ode":3}}))", R"({"code":3})"},
      {"object whose closing brace is among the last 80", R"(cb({"code":0}))" + repeat("}", 79),
       R"({"code":0})"},
      {"object whose closing brace is the 81st from the end", R"(cb({"code":0}))" + repeat("}", 80),
       "解析 QQ 空间响应失败：响应片段：cb({\"code\":0})" + repeat("}", 80)},
      {"lone surrogate escape", R"(cb({"code":0,"a":"\udc00"}))",
       R"(解析 QQ 空间响应失败：响应片段：cb({"code":0,"a":"\udc00"}))"},
      {"number beyond a double", R"(cb({"code":0,"x":-1e400}))",
       R"(解析 QQ 空间响应失败：响应片段：cb({"code":0,"x":-1e400}))"},
      {"trailing comma", R"(cb({"code":0,}))",
       R"(解析 QQ 空间响应失败：响应片段：cb({"code":0,}))"},
      {"nesting deeper than 128", "{\"code\":0,\"d\":" + repeat("[", 200) + repeat("]", 200) + "}",
       "解析 QQ 空间响应失败：响应片段：{\"code\":0,\"d\":" + repeat("[", 166)},
      {"no object at all", "<html>502 Bad Gateway</html>",
       "解析 QQ 空间响应失败：响应片段：<html>502 Bad Gateway</html>"},
      {"excerpt counts characters, not bytes", chinese,
       "解析 QQ 空间响应失败：响应片段：" + repeat("中", 180)},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(read(c.body), c.expected) << c.name;
}

// U+3000, the ideographic space, counts as white space here just like the ASCII kinds.
TEST(QzoneJson, ActionAnswerThatIsBlankNeedsNoParsing) {
  for (const char* blank : {"", "   ", "\n\u3000"}) {
    auto value = qzone::parse_qzone_action_response(blank);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Json({{"code", 0}}));
  }
  // A code of -1 is still a successful reading: the parser only delivers the value, and refusing
  // it is left to ensure_qzone_success.
  auto page = qzone::parse_qzone_action_response(
      R"(<script>frameElement.callback({"code":-1,"message":"x"})</script>)");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["code"], -1);
}

// The code must be an integer, or a string that is nothing but an optionally signed integer, and
// must fit 64 signed bits: 9223372036854775808 is 2^63, one too many, while its negative fits.
// Anything else, 0.0 and true included, counts as a missing code. For the text, "message" goes
// before "msg" as soon as it is present: the number 1 there gives the unknown-error text although
// msg holds "x", and an empty string is quoted as it is.
TEST(QzoneJson, SuccessCheckReadsCodeStrictly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":0,"data":{"a":1}})", ""},
      {R"({"code":"0"})", ""},
      {R"({"code":"-0"})", ""},
      {R"({"code":" 0"})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":"abc"})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":0.5})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":0.0})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":1e0})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":true})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":null})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":9223372036854775808})", "QQ 空间响应缺少 code 字段"},
      {R"({"data":{}})", "QQ 空间响应缺少 code 字段"},
      {"[1,2]", "QQ 空间响应缺少 code 字段"},
      {R"({"code":-3000,"msg":"请先登录"})", "QQ 空间接口返回错误 -3000：请先登录"},
      {R"({"code":5,"message":1,"msg":"x"})", "QQ 空间接口返回错误 5：未知错误"},
      {R"({"code":"+7","message":""})", "QQ 空间接口返回错误 7："},
      {R"({"code":"-9223372036854775808","msg":"m"})",
       "QQ 空间接口返回错误 -9223372036854775808：m"},
      {R"({"code":"9223372036854775808"})", "QQ 空间响应缺少 code 字段"},
      {R"({"code":1})", "QQ 空间接口返回错误 1：未知错误"},
  };
  for (const auto& [text, error] : cases) {
    // Parsed with the general reader, so that a fault in the program's own reader cannot show up
    // here.
    auto checked = qzone::ensure_qzone_success(Json::parse(text));
    // An empty expected text marks the cases that must pass, and those must hand the value back
    // unchanged.
    if (*error == '\0') {
      ASSERT_TRUE(checked) << text << ": " << checked.error();
      EXPECT_EQ(*checked, Json::parse(text));
    } else {
      // error() may only be asked of a failed result, so an unexpected success is turned into a
      // word that matches no expected message.
      EXPECT_EQ(checked ? std::string("success") : checked.error(), error) << text;
    }
  }
}

// QQ's own text is quoted up to 200 characters.
TEST(QzoneJson, SuccessCheckQuotesAtMost200CharactersOfTheMessage) {
  const std::string message = repeat("忙", 10'000);
  auto checked = qzone::ensure_qzone_success(Json{{"code", 1}, {"message", message}});
  ASSERT_FALSE(checked);
  // The ellipsis comes on top of the 200 characters, which are 600 bytes of UTF-8.
  EXPECT_EQ(checked.error(), "QQ 空间接口返回错误 1：" + repeat("忙", 200) + "…");
}

// The answer is read by the program's own reader; it must build what the general reader builds.
TEST(QzoneJson, BuildsWhatTheGeneralReaderBuilds) {
  // The numbers sit on the edges of the integer types: 18446744073709551615 is 2^64-1 and the next
  // one no longer fits, and the same goes for -2^63 and the number below it. The third text
  // repeats a key, so both readers must agree on which value stays.
  for (const char* text : {
           R"({"b":[1,-2,3.5,-0,1e3,-1.25E-2,18446744073709551615,18446744073709551616,
                -9223372036854775808,-9223372036854775809],"a":{}})",
           R"({"s":"tab\t nl\n q\" bs\\ sl\/ \b\f\r \u00e9 \u4e2d \ud83d\ude00 中文","e":""})",
           R"({"dup":1,"dup":2,"n":null,"t":true,"f":false,"arr":[[],[{}],"x"]})",
           R"(  [ 1 , { "k" : [ true ] } ]  )",
       }) {
    auto ours = qzone::parse_qzone_json(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error();
    const Json general = Json::parse(text);
    EXPECT_EQ(*ours, general) << text;
    // Equality alone is too weak, since an integer 1000 equals a floating 1000.0. The written text
    // differs between the two, so it shows a number stored as the wrong kind.
    EXPECT_EQ(common::write_json(*ours), common::write_json(general)) << text;
    EXPECT_EQ((*ours).dump(), general.dump()) << text;
  }
}

// Thousands of objects in a callback answer: every '{' is a start of the scan, and reading each of
// them again for every start would take minutes.
TEST(QzoneJson, LargeCallbackAnswerStaysFast) {
  // shine0( is not the callback marker, so this answer has to go through the brace scan. Each
  // album holds five '{', one of them inside the name string, which makes 30,002 with the two
  // outer ones; at up to 80 closing braces per start that would be about 2.4 million attempts at
  // parsing.
  std::string body = R"(shine0({"code":0,"data":{"album":[)";
  for (int i = 0; i < 6000; ++i) {
    if (i) body += ',';
    body += R"({"id":"V)" + std::to_string(i) +
            R"(","name":"相册 {x}","pre":"https://a.qpic.cn/p?x=1","meta":{"n":)" +
            std::to_string(i) + R"(,"tags":[{"t":1},{"t":2}]},"desc":")" + repeat("文", 40) + "\"}";
  }
  body += "]}});";
  // Guards the test itself: with a small body the time limit below would prove nothing.
  ASSERT_GT(body.size(), 1'000'000u);
  const auto started = std::chrono::steady_clock::now();
  auto value = qzone::parse_qzone_json(body);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["code"], 0);
  EXPECT_EQ((*value)["data"]["album"].size(), 6000u);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The most memory held at once, beyond what was held before, while `run` runs.
template <typename F>
int64_t peak_extra_bytes(F&& run) {
  // What is already allocated here, such as the body about to be read, is part of `before` and so
  // not part of the result.
  const int64_t before = counting::restart_peak();
  run();
  return counting::peak_bytes() - before;
}

// GCC announces the sanitizer with a macro, Clang through __has_feature. The feature test needs
// its own nested #if, because a preprocessor without __has_feature could not parse the call in the
// same condition.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Processor time of this thread: other tests running beside this one do not count.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// 52,428,800 bytes, the same figure that the recycle requests name as their largest response body.
constexpr size_t kHostileBytes = 50 * 1024 * 1024;

// Appends whole pieces only, so the result may end up to one piece short of the limit but never
// beyond it. The piece must not be empty, or the loop would not end. Reserving first keeps the
// string from growing by reallocation, which would leave spare capacity behind.
std::string fill(std::string_view head, std::string_view piece) {
  std::string out(head);
  out.reserve(kHostileBytes);
  while (out.size() + piece.size() <= kHostileBytes) out += piece;
  return out;
}

// Fifty megabytes shaped against the brace scan and the charset decoding: the reading holds at most
// twice the answer at once and takes well under the time QQ's client allows a request.
TEST(QzoneJson, HostileAnswersAreReadInBoundedMemoryAndTime) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
  };
  // Two bytes in GBK become three in UTF-8, so the 52 MB body decodes to about 79 MB of text. That
  // alone takes most of the 105 MB the limit allows for this case.
  const std::string gbk_chinese = "\xD6\xD0";  // "中"
  // Not const, because each body is moved out when its turn comes. All seven exist before the
  // first is read, about 367 MB together.
  Case cases[] = {
      {"only opening braces", fill("", "{"), "application/json"},
      {"empty objects side by side", fill("", "{}"), "application/json"},
      {"nesting that never closes", fill("", "{\"a\":"), "application/json"},
      {"one object holding small ones, cut off", fill("x{\"a\":[", "{\"b\":{\"c\":1}},"),
       "application/json"},
      {"objects nested 100 deep, side by side",
       fill("x", repeat("{\"a\":", 100) + "1" + repeat("}", 100)), "application/json"},
      {"opening braces in GBK", fill("", "{"), "text/html; charset=GBK"},
      {"Chinese text in GBK", fill("", gbk_chinese), "text/html; charset=gbk"},
  };
  for (Case& c : cases) {
    // Taken before the move below, after which the size of the body is no longer specified.
    const size_t size = c.body.size();
    // Lives outside the lambda, so the parsed value counts towards the peak while its destruction
    // stays out of the timing.
    std::optional<Result<Json>> value;
    const double started = thread_seconds();
    const int64_t extra = peak_extra_bytes([&] {
      const std::string text = qzone::decode_body_text(std::move(c.body), c.content_type);
      value = qzone::parse_qzone_json(text);
    });
    const double took = thread_seconds() - started;
    // Freed before the next round, whose starting level would otherwise include this value.
    // Whether the reading succeeded is not checked: only its cost matters here.
    value.reset();
    EXPECT_LT(extra, static_cast<int64_t>(2 * size)) << c.name;
    // The sanitizer slows the code down, so only the memory limit is kept in such a build.
    if (!sanitized()) {
      EXPECT_LT(took, 2.0) << c.name;
    }
    std::printf("%s: %.1f MB held at most, %.2f s\n", c.name, extra / 1e6, took);
  }
}

// The reading rule written out the slow way: the whole text, the callback page, then for every '{'
// from the last one the (at most 80) farthest '}' behind it, each piece tried with the general
// reader.
std::optional<Json> read_slowly(std::string_view t) {
  // accept() comes first because parse() throws on broken text, and most pieces tried by the scan
  // are broken.
  auto strict = [](std::string_view piece) -> std::optional<Json> {
    if (!Json::accept(piece)) return std::nullopt;
    return Json::parse(piece);
  };
  // Looking for plain spaces is enough: the generator below puts no other white space into its
  // texts.
  if (t.find_first_not_of(' ') == std::string_view::npos) return Json{{"code", 0}};
  if (auto whole = strict(t)) return whole;
  if (const size_t marker = t.rfind("frameElement.callback("); marker != std::string_view::npos) {
    // 22 is the length of the marker, so the search for the object begins right after its opening
    // parenthesis.
    const size_t start = t.find('{', marker + 22);
    const size_t last = t.rfind('}');
    if (start != std::string_view::npos && last != std::string_view::npos && last > start) {
      if (auto page = strict(t.substr(start, last + 1 - start))) return page;
    }
  }
  // Ascending positions: walking them backwards gives the farthest brace first and lets the inner
  // loop stop at the first one that is not behind the start.
  std::vector<size_t> closes;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '}') closes.push_back(i);
  }
  std::optional<std::pair<size_t, size_t>> best;
  std::optional<std::pair<size_t, size_t>> fallback;
  for (size_t start = t.size(); start-- > 0;) {
    if (t[start] != '{') continue;
    size_t tried = 0;
    // Failed attempts count towards the 80 as well, and the count starts anew for every '{'.
    for (size_t k = closes.size(); k-- > 0 && closes[k] > start && tried < 80; ++tried) {
      auto value = strict(t.substr(start, closes[k] + 1 - start));
      if (!value) continue;
      const size_t length = closes[k] + 1 - start;
      // Only a strictly longer object replaces the best one. In {"code":1}{"code":2} both are ten
      // bytes, so the second, met first, stays. A coded object that is not longer falls into the
      // branch below, without effect, as the fallback is read only when there is no best.
      if (value->is_object() && value->contains("code") && (!best || length > best->second)) {
        best = {start, length};
      } else if (!fallback) {
        fallback = {start, length};
      }
    }
  }
  const auto& chosen = best ? best : fallback;
  if (!chosen) return std::nullopt;
  return Json::parse(t.substr(chosen->first, chosen->second));
}

// Broken and whole JSON of every size mixed with stray braces and quotes, read both ways.
TEST(QzoneJson, ReadsAsTheRuleSaysOnGeneratedAnswers) {
  // The fixed seed gives the same 1500 texts in every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  // n must not be zero, as it is the divisor.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Keys and scalars carry escapes, quotes and braces inside strings, so counting braces without
  // following the strings gives wrong spans.
  const char* keys[] = {"\"code\"", "\"a\"", "\"b\"", "\"\\u0063ode\"", "\"{\"", "\"}\\\"\""};
  const char* scalars[] = {"0", "-3", "1.5e2", "true", "null", "\"x{\"", "\"}\"", "\"\\\"{\""};
  const char* noise[] = {"x", "}", "{", "\"", ",", ":", "]", " ", "cb(", ");"};
  // A std::function because the lambda calls itself through the captured name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Out of ten kinds, 0 to 3 are objects, 4 and 5 arrays, 6 a long string and the rest scalars.
    // Beyond depth 6 only 7 to 9 can come up, which ends the recursion.
    const size_t kind = depth > 6 ? 7 + pick(3) : pick(10);
    if (kind < 4) {
      std::string out = "{";
      const size_t members = pick(4);
      for (size_t i = 0; i < members; ++i) {
        if (i) out += ",";
        out += keys[pick(std::size(keys))];
        out += ":";
        out += value(depth + 1);
      }
      return out + "}";
    }
    if (kind < 6) {
      std::string out = "[";
      const size_t items = pick(5);
      for (size_t i = 0; i < items; ++i) {
        if (i) out += ",";
        out += value(depth + 1);
      }
      return out + "]";
    }
    if (kind == 6) return "\"" + repeat("长", pick(120)) + "\"";  // spans of hundreds of bytes
    return scalars[pick(std::size(scalars))];
  };
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const size_t pieces = 1 + pick(4);
    for (size_t i = 0; i < pieces; ++i) {
      if (pick(2)) text += noise[pick(std::size(noise))];
      std::string piece = value(0);
      // The cut can fall inside a three-byte character, so some texts are not valid UTF-8 either.
      if (pick(4) == 0) piece.resize(pick(piece.size() + 1));  // cut off
      // The check for an empty piece is needed: the cut above can leave nothing, and pick(0) would
      // divide by zero.
      if (pick(6) == 0 && !piece.empty()) piece[pick(piece.size())] = "{}\","[pick(4)];
      text += piece;
    }
    // Adds 70 to 89 braces, on both sides of the 80 the scan looks at.
    if (pick(8) == 0) text += repeat("}", 70 + pick(20));
    auto expected = read_slowly(text);
    auto got = qzone::parse_qzone_json(text);
    // Only the fact of failure is compared, since the slow reading has no message of its own.
    if (!expected) {
      EXPECT_FALSE(got) << text;
    } else {
      ASSERT_TRUE(got) << text << "\n" << got.error();
      EXPECT_EQ(common::write_json(*got), common::write_json(*expected)) << text;
    }
  }
}

}  // namespace
