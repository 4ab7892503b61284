/*
 * Checks the text block that the feed request logger writes to stderr for a failed request. Both
 * tests go through one capture helper that fixes the URL, parameters, user agent and message and
 * lets status, headers and body vary. The first compares the whole block byte for byte, which pins
 * key order, hidden credentials and banners. The second cuts the JSON out of the block, compares
 * its response fields case by case, and then searches the same block for the raw body text.
 */
#include <gtest/gtest.h>

#include "qzone/feed.h"

namespace {

using common::Json;

// The message says HTTP 503 whatever status is passed, so status checks must look at the response
// fields. Parameter a is given twice; the JSON object holds one value per key, and the later one,
// "second", is expected.
std::string captured_report(uint16_t status, const std::optional<common::http::Headers>& headers,
                            const std::optional<std::string>& body) {
  // Googletest allows one stderr capture at a time, so this start must be matched by the read
  // below, which also ends the capture.
  testing::internal::CaptureStderr();
  qzone::log_feed_request_error("http_status", "https://mobile.qzone.qq.com/get_feeds?a=1",
                                {{"z", "1"}, {"a", "first"}, {"a", "second"}}, "UA/1", status,
                                headers, body, {"one", "two"},
                                "获取空间动态失败：HTTP 503 Service Unavailable");
  return testing::internal::GetCapturedStderr();
}

// The JSON document between the banner and the raw block (or the closing banner).
Json report_json(const std::string& block) {
  const std::string open = "================ OSTREVANE REQUEST ERROR ================\n";
  const size_t start = block.find(open) + open.size();
  // The raw marker is tried first because the closing banner also follows a raw body: cutting
  // there would leave body text after the JSON and the parse would fail.
  size_t end = block.find("\n---------------- RAW RESPONSE BODY", start);
  if (end == std::string::npos) end = block.find("\n================ END", start);
  return Json::parse(block.substr(start, end - start));
}

TEST(RequestErrorReport, WholeBlock) {
  // Names are expected in lower case and grouped, with repeats in arrival order: x-twice gives 1,
  // then 2. The lone byte 0xff is invalid UTF-8 and comes out as the replacement character.
  const common::http::Headers headers = {{"Content-Type", "application/json"},
                                         {"Set-Cookie", "p_skey=leak"},
                                         {"X-Twice", "1"},
                                         {"set-cookie", "skey=leak"},
                                         {"x-twice", "2\xff"}};
  // With b before a, the two copies of the body differ: the parsed one is printed with sorted
  // keys, the raw one keeps the received order.
  const std::string block = captured_report(503, headers, std::string(R"({"b":1,"a":"中"})"));
  EXPECT_EQ(block, std::string(R"(
================ OSTREVANE REQUEST ERROR ================
{
  "error": "获取空间动态失败：HTTP 503 Service Unavailable",
  "event": "ostrevane_request_error",
  "request": {
    "headers": {
      "Accept": "application/json",
      "Accept-Encoding": "gzip, deflate, br",
      "Accept-Language": "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5",
      "Cache-Control": "no-cache",
      "Cookie": "[已隐藏：登录凭证不会写入控制台]",
      "Origin": "https://h5.qzone.qq.com",
      "Pragma": "no-cache",
      "Referer": "https://h5.qzone.qq.com/",
      "Sec-Ch-Ua-Mobile": "?1",
      "Sec-Fetch-Dest": "empty",
      "Sec-Fetch-Mode": "cors",
      "Sec-Fetch-Site": "same-site",
      "User-Agent": "UA/1"
    },
    "method": "GET",
    "parameters": {
      "a": "second",
      "z": "1"
    },
    "url": "https://mobile.qzone.qq.com/get_feeds?a=1"
  },
  "response": {
    "body": {
      "a": "中",
      "b": 1
    },
    "headers": [
      {
        "name": "content-type",
        "value": "application/json"
      },
      {
        "name": "set-cookie",
        "value": "[已隐藏：登录凭证不会写入控制台]"
      },
      {
        "name": "set-cookie",
        "value": "[已隐藏：登录凭证不会写入控制台]"
      },
      {
        "name": "x-twice",
        "value": "1"
      },
      {
        "name": "x-twice",
        "value": "2�"
      }
    ],
    "status": 503,
    "statusText": "Service Unavailable"
  },
  "stage": "http_status",
  "transportAttempts": [
    "one",
    "two"
  ]
}
---------------- RAW RESPONSE BODY ----------------
{"b":1,"a":"中"}
---------------- END RAW RESPONSE BODY ----------------
================ END OSTREVANE REQUEST ERROR ================

)"));
}

TEST(RequestErrorReport, BodiesAndStatuses) {
  struct Case {
    uint16_t status;
    std::optional<std::string> body;
    Json status_json, status_text, body_json;
    const char* raw_block;  // nullptr: none
  };
  const Json fallback = {{"content", "非完整 JSON 或非 JSON 响应，原始正文见本诊断块下方"},
                         {"format", "raw"}};
  auto raw = [&](size_t bytes) {
    Json f = fallback;
    f["bytesReceived"] = bytes;
    return f;
  };
  // No body means no raw block, while an empty body still gets one around a blank line, with
  // bytesReceived 0. Status 0 becomes null, and 599 keeps its number but has no text. "1 2" starts
  // as valid JSON but has trailing content, so it counts as raw with 3 bytes.
  const Case cases[] = {
      {0, std::nullopt, nullptr, nullptr, nullptr, nullptr},
      {599, std::string(""), 599, nullptr, raw(0),
       "---------------- RAW RESPONSE BODY ----------------\n\n---------------- END RAW RESPONSE "
       "BODY"},
      {404, std::string(" \n\t"), 404, "Not Found", raw(3),
       "RAW RESPONSE BODY ----------------\n \n\t\n"},
      {200, std::string(R"({"code":0,"data":{)"), 200, "OK", raw(18), "\n{\"code\":0,\"data\":{\n"},
      {200, std::string(" [1, 2] "), 200, "OK", Json::array({1, 2}), "\n [1, 2] \n"},
      {200, std::string("1 2"), 200, "OK", raw(3), "\n1 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("(none)"));
    const std::string block = captured_report(c.status, std::nullopt, c.body);
    const Json report = report_json(block);
    EXPECT_EQ(report["response"]["status"], c.status_json);
    EXPECT_EQ(report["response"]["statusText"], c.status_text);
    EXPECT_EQ(report["response"]["body"], c.body_json);
    EXPECT_EQ(report["response"]["headers"], nullptr);
    if (c.raw_block) {
      EXPECT_NE(block.find(c.raw_block), std::string::npos) << block;
    } else {
      EXPECT_EQ(block.find("RAW RESPONSE BODY"), std::string::npos) << block;
    }
    EXPECT_TRUE(
        block.ends_with("\n================ END OSTREVANE REQUEST ERROR ================\n\n"));
  }
}

}  // namespace
