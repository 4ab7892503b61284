/*
 * Checks the pure functions behind the feed download: sorting error texts, building the browser
 * brand header, deciding whether an answer deserves a retry, and turning a body into a page. The
 * error texts are themselves an interface, because the classifiers work on the same strings that
 * the parser and the request code produce. Changing a message's wording can therefore change
 * whether a page is skipped or a new login is asked for. Tables of literal inputs cover the cases,
 * without a server.
 */
#include <gtest/gtest.h>

#include "qzone/feed.h"

namespace {

using common::Json;

TEST(FeedClassifiers, SkipAndLoginExpiry) {
  struct Case {
    const char* text;
    bool can_skip;
    bool login_expired;
  };
  // No text is both skippable and a login expiry: a parse failure that mentions 登录失效 counts as
  // expiry only. The skippable prefixes must stand at the very start, which is why the row
  // beginning with x fails. Server errors of the 5xx kind can be skipped, 429 cannot.
  const Case cases[] = {
      {"尚未登录 QQ 空间", false, true},
      {"登录会话缺少有效的 p_skey", false, true},
      {"登录会话缺少 g_tk", false, false},
      {"登录会话缺少 uin", false, false},
      {"分页游标不能为空", false, false},
      {"获取空间动态失败：传输失败（第 6/6 次）：Empty reply", false, false},
      {"获取空间动态失败：HTTP 503 Service Unavailable", true, false},
      {"获取空间动态失败：HTTP 500 Internal Server Error", true, false},
      {"获取空间动态失败：HTTP 429 Too Many Requests", false, false},
      {"解析空间动态失败：syntax error", true, false},
      {"x解析空间动态失败：syntax error", false, false},
      {"QQ 空间动态接口返回错误 7：忙", true, false},
      {"QQ 空间动态接口返回错误 -3000：忙", false, true},
      {"QQ 空间动态接口返回错误 7：未登录", false, true},
      {"登录失效（1：请先登录），请重新扫码登录后再点「开始归档」，已归档进度已保存", false, true},
      {"动态响应中缺少 data", false, false},
      {"解析空间动态失败：登录失效", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qzone::feed_error_can_skip(c.text), c.can_skip) << c.text;
    EXPECT_EQ(qzone::is_login_expired_error(c.text), c.login_expired) << c.text;
  }
}

TEST(FeedClassifiers, SecChUa) {
  const std::string edge = R"("Not;A=Brand";v="8", "Chromium";v="{}", "Microsoft Edge";v="{}")";
  auto chromium = [&](const std::string& v) {
    std::string out = edge;
    out.replace(out.find("{}"), 2, v);
    // The first placeholder is gone by now, so the same search finds the second one.
    out.replace(out.find("{}"), 2, v);
    return out;
  };
  EXPECT_EQ(qzone::sec_ch_ua("Mozilla/5.0 Chrome/120.0.6099 Mobile"), chromium("120"));
  // Only the first "Chrome/" is looked at. It has no digits after it, so the fallback 131 is used
  // and the later 99 is ignored.
  EXPECT_EQ(qzone::sec_ch_ua("Mozilla/5.0 Chrome/x Chrome/99"), chromium("131"));
  EXPECT_EQ(qzone::sec_ch_ua("Chrome/"), chromium("131"));
  // An agent without "Chrome/" gets the Safari list with its fixed 18, even though this one says
  // 17.0.
  EXPECT_EQ(qzone::sec_ch_ua("Mozilla/5.0 (iPhone) Version/17.0 Safari/604.1"),
            R"("Not;A=Brand";v="8", "Apple";v="0", "Safari";v="18")");
}

TEST(FeedClassifiers, RetryableReasons) {
  struct Case {
    int status;
    const char* body;
    const char* reason;  // nullptr: none
  };
  // The status is judged before the body, so an empty body with 599 still gives the HTTP reason.
  // In a 200 answer, messages about login, permission, bans or refusal rule out a retry, yet code
  // -3000 with a plain busy message is retried. A code of 1.5, or one too large for a signed
  // 64-bit integer, is treated as absent, which leaves the check for data. A null data counts as
  // present.
  const Case cases[] = {
      {503, "{}", "HTTP 503 Service Unavailable"},
      {599, "", "HTTP 599 <unknown status code>"},
      {429, "", "HTTP 429 Too Many Requests"},
      {404, "oops", nullptr},
      {302, "", nullptr},
      {200, "<html>", "响应不是有效 JSON"},
      {200, R"({"code":-3000,"message":"忙"})", "接口错误 -3000：忙"},
      {200, R"({"code":5,"msg":"m"})", "接口错误 5：m"},
      {200, R"({"code":5,"message":7,"msg":"m"})", "接口错误 5：未知错误"},
      {200, R"({"code":5,"message":"请先登录"})", nullptr},
      {200, R"({"code":5,"message":"没有权限"})", nullptr},
      {200, R"({"code":5,"message":"账号封禁"})", nullptr},
      {200, R"({"code":5,"message":"禁止访问"})", nullptr},
      {200, R"({"code":1.5})", "响应中暂时缺少 data"},
      {200, R"({"code":"5","data":1})", nullptr},
      {200, R"({"code":18446744073709551615})", "响应中暂时缺少 data"},
      {200, R"({"code":0,"data":null})", nullptr},
      {200, R"([1])", "响应中暂时缺少 data"},
  };
  for (const Case& c : cases) {
    auto reason = qzone::retryable_response_reason(c.status, c.body);
    // The placeholder text lets one comparison cover both a wrong reason and an unexpected one.
    EXPECT_EQ(reason.value_or("<none>"), c.reason ? c.reason : "<none>")
        << c.status << " " << c.body;
  }
}

TEST(FeedClassifiers, QuoteAtMost200CharactersOfQqsMessage) {
  // The message has 250 characters, and the quote keeps 150 x and 50 忙, then the ellipsis. Those
  // 200 characters take 300 bytes, so the limit cannot be counting bytes.
  std::string message(150, 'x');
  std::string quoted = message;
  for (int i = 0; i < 100; ++i) message += "忙";
  for (int i = 0; i < 50; ++i) quoted += "忙";
  quoted += "…";
  const std::string body = R"({"code":7,"message":")" + message + R"("})";
  EXPECT_EQ(qzone::retryable_response_reason(200, body), "接口错误 7：" + quoted);
  EXPECT_EQ(qzone::parse_feed_page(Json::parse(body)).error(),
            "QQ 空间动态接口返回错误 7：" + quoted);
  // The login check reads the whole message, not only what is quoted.
  const std::string late_login = R"({"code":1,"message":")" + message + R"(请先登录"})";
  EXPECT_EQ(qzone::retryable_response_reason(200, late_login), std::nullopt);
  EXPECT_EQ(qzone::parse_feed_page(Json::parse(late_login)).error(),
            "登录失效（1：" + quoted + "），请重新扫码登录后再点「开始归档」，已归档进度已保存");
}

TEST(FeedClassifiers, ParsesPages) {
  struct Case {
    const char* body;
    const char* result;  // the page's JSON, or the error
  };
  // hasMore needs feeds, a usable cursor and hasmore set: an empty cursor becomes null and turns
  // it off, while an empty feed list turns it off but keeps the cursor. A null data gives an empty
  // page, whereas an absent one is an error. A nonzero code is reported even when data is there.
  const Case cases[] = {
      {R"({"code":0,"data":{"vFeeds":[{"b":1,"a":2}],"attachinfo":"c","hasmore":1}})",
       R"({"feeds":[{"a":2,"b":1}],"attachInfo":"c","hasMore":true})"},
      {R"({"code":0,"data":{"vFeeds":[1],"attachinfo":"","hasmore":1}})",
       R"({"feeds":[1],"attachInfo":null,"hasMore":false})"},
      {R"({"code":0,"data":{"vFeeds":[],"attachinfo":"c","hasmore":1}})",
       R"({"feeds":[],"attachInfo":"c","hasMore":false})"},
      {R"({"data":{"vFeeds":[1],"attachinfo":"c","hasmore":true}})",
       R"({"feeds":[1],"attachInfo":"c","hasMore":false})"},
      {R"({"data":{"vFeeds":{"a":1},"attachinfo":5,"hasmore":1}})",
       R"({"feeds":[],"attachInfo":null,"hasMore":false})"},
      {R"({"code":0,"data":null})", R"({"feeds":[],"attachInfo":null,"hasMore":false})"},
      {R"({"code":0})", "动态响应中缺少 data"},
      {R"({"code":-3000,"message":"忙","data":{}})", "QQ 空间动态接口返回错误 -3000：忙"},
      {R"({"code":1,"msg":"未登录"})",
       "登录失效（1：未登录），请重新扫码登录后再点「开始归档」，已归档进度已保存"},
      {R"({"code":2})", "QQ 空间动态接口返回错误 2：未知错误"},
  };
  for (const Case& c : cases) {
    auto page = qzone::parse_feed_page(Json::parse(c.body));
    EXPECT_EQ(page ? qzone::feed_page_json(*page) : page.error(), c.result) << c.body;
  }
}

}  // namespace
