/*
 * Drives the feed download end to end against the fake QQ service: paging by cursor, retries with
 * growing waits, error texts and the JSON reports written to stderr. A fixture signs in a session,
 * replaces the clock so that waits are recorded, and runs each fetch with stderr captured. Tests
 * either let the fake serve numbered feed items or script its raw answers. They then compare the
 * result with the waits, the report stages and the requests the fake received. The two public
 * commands are tested last, on top of the same state.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/clock.h"
#include "common/text.h"
#include "qlogin/session.h"
#include "qzone/feed.h"
#include "support/fakeqq.h"

namespace {

using common::Json;

constexpr const char* kAndroidUa =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36";
constexpr const char* kIphoneUa =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
// The same three cookies are in the jar that sign_in builds, and both sides use g_tk 123456.
// Change them together.
constexpr const char* kCookie = "p_skey=secret-pskey; skey=@abc; uin=o0012345";
// The escapes are nested, and offset%253D20 is the part that makes the page start at item f20.
constexpr const char* kCursor20 =
    "att=back_server_info%3Doffset%253D20%2526basetime%253D1700000000%26loadcount%3D2";

// The stages of the report blocks in the captured text, in order.
std::vector<std::string> stages(const std::string& err) {
  std::vector<std::string> out;
  // The newline and the two spaces tie the match to a top-level key of an indented report, so the
  // word stage inside a nested object or a quoted message is not counted.
  const std::string marker = "\n  \"stage\": \"";
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    out.push_back(err.substr(start, err.find('"', start) - start));
  }
  return out;
}

class FeedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.reset();
    fake_.set_state({{"feed", {{"gTk", "123456"}, {"cookie", kCookie}, {"pageSize", 5}}}});
    // Each requested wait lands in waits_ in milliseconds, so a test can check the whole retry
    // schedule.
    clock_.on_sleep = [this](int64_t ms) { waits_.push_back(ms); };
    common::set_clock(&clock_);
    sign_in(kAndroidUa);
  }
  // The global clock must not keep pointing at a member of a fixture that is about to be
  // destroyed.
  void TearDown() override { common::set_clock(nullptr); }

  void sign_in(const std::string& user_agent) {
    // The session is shared state guarded by this mutex. Calling sign_in again replaces the whole
    // session, which is how a test switches the user agent.
    std::lock_guard lock(login_.session_mutex);
    qlogin::LoginSession session;
    session.cookies = {{"p_skey", "secret-pskey"}, {"skey", "@abc"}, {"uin", "o0012345"}};
    session.uin = "12345";
    session.user_agent = user_agent;
    session.g_tk = 123456;
    login_.session = session;
  }
  // Items are named f0, f1 and so on, so the first feed of a page shows the offset at which it was
  // served.
  void feed_of(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i)
      items.push_back({{"comm", {{"feedskey", "f" + std::to_string(i)}}}});
    fake_.set_state({{"feed", {{"items", items}}}});
  }
  // Runs one fetch with stderr captured.
  Result<qzone::FeedPage> fetch(const std::optional<std::string>& cursor, uint32_t attempts) {
    testing::internal::CaptureStderr();
    // The first argument is the refresh type and has to agree with the cursor: "1" for a first
    // page, "2" when continuing from one.
    auto page = qzone::fetch_feeds_with_attempts(login_, cursor ? "2" : "1", cursor, attempts);
    err_ = testing::internal::GetCapturedStderr();
    // Runs after every fetch, so each failure case also proves that its reports hide the p_skey
    // value. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(err_.find("secret-pskey"), std::string::npos) << "the cookie leaked into a report";
    return page;
  }

  testsupport::FakeQq& fake_ = testsupport::FakeQq::shared();
  common::VirtualClock clock_;
  std::vector<int64_t> waits_;
  qlogin::QLoginState login_;
  std::string err_;
};

TEST_F(FeedRequest, ReadsPagesThroughTheCursor) {
  // Twelve items at five per page give f0 to f4, f5 to f9, then f10 and f11. The last page has
  // neither a cursor nor more to come.
  feed_of(12);
  auto first = fetch(std::nullopt, 6);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->feeds.size(), 5u);
  EXPECT_EQ(first->feeds[0], Json({{"comm", {{"feedskey", "f0"}}}}));
  ASSERT_TRUE(first->attach_info);
  EXPECT_TRUE(first->has_more);

  auto second = fetch(first->attach_info, 6);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->feeds[0], Json({{"comm", {{"feedskey", "f5"}}}}));
  auto third = fetch(second->attach_info, 6);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->feeds.size(), 2u);
  EXPECT_FALSE(third->has_more);
  EXPECT_FALSE(third->attach_info);
  EXPECT_EQ(
      qzone::feed_page_json(*third),
      R"({"feeds":[{"comm":{"feedskey":"f10"}},{"comm":{"feedskey":"f11"}}],"attachInfo":null,"hasMore":false})");
  // Success on the first attempt neither waits nor writes a report.
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(err_, "");

  const Json sent = fake_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0]["url"],
      "https://mobile.qzone.qq.com/get_feeds?g_tk=123456&res_type=1&refresh_type=1&format=json");
  // The cursor already contains percent escapes and is encoded once more as a query value, so it
  // comes back to the server unchanged.
  EXPECT_EQ(sent[1]["url"].get<std::string>(),
            "https://mobile.qzone.qq.com/"
            "get_feeds?g_tk=123456&res_type=1&refresh_type=2&format=json&res_attach=" +
                common::text::form_encode(*first->attach_info));
}

TEST_F(FeedRequest, IphoneAgentAndCursorWithTrailingSpace) {
  sign_in(kIphoneUa);
  feed_of(30);
  // The route checks the 14 headers, the Safari brand list and the "iOS" platform for this agent.
  auto page = fetch(std::string(kCursor20) + " ", 6);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->feeds[0], Json({{"comm", {{"feedskey", "f20"}}}}));
  const std::string url = fake_.requests()[0]["url"];
  EXPECT_TRUE(
      url.ends_with("&res_attach=" + common::text::form_encode(std::string(kCursor20) + " ")))
      << url;
}

TEST_F(FeedRequest, Failures) {
  // This body is retried like any busy answer, but once the attempts run out its code -3000 makes
  // the final error count as an expired login.
  const Json busy = {{"status", 200}, {"body", R"({"code":-3000,"message":"服务繁忙"})"}};
  struct Case {
    const char* name;
    Json answers;
    uint32_t attempts;
    std::string error;  // a trailing '…' matches as a prefix
    std::vector<int64_t> waits;
    std::vector<std::string> stages;
    bool can_skip;
    bool login_expired;
    uint32_t requests = 0;  // 0: one per attempt
  };
  // The wait starts at 1500 ms and doubles. Six attempts have five gaps, which add up to 46,500
  // ms, and nothing is waited after the last attempt.
  const std::vector<int64_t> five = {1500, 3000, 6000, 12000, 24000};
  // Stage lists differ by kind of failure. A retryable answer is reported on every attempt, the
  // last included, and then once more under its final stage, so six attempts give seven reports.
  // Body read failures give one report per attempt and no closing one. Refused connections give a
  // single closing report, named transport, or read_response if an earlier attempt had failed
  // while reading.
  const Case cases[] = {
      {"503 x6",
       Json::array({{{"status", 503}, {"body", "busy"}}}),
       6,
       "获取空间动态失败：HTTP 503 Service Unavailable",
       five,
       {"retryable_response_attempt_1", "retryable_response_attempt_2",
        "retryable_response_attempt_3", "retryable_response_attempt_4",
        "retryable_response_attempt_5", "retryable_response_attempt_6", "http_status"},
       true,
       false},
      {"429 x6",
       Json::array({{{"status", 429}}}),
       6,
       "获取空间动态失败：HTTP 429 Too Many Requests",
       five,
       {"retryable_response_attempt_1", "retryable_response_attempt_2",
        "retryable_response_attempt_3", "retryable_response_attempt_4",
        "retryable_response_attempt_5", "retryable_response_attempt_6", "http_status"},
       false,
       false},
      {"302 is neither followed nor retried",
       Json::array(
           {{{"status", 302}, {"headers", {{"Location", "https://mobile.qzone.qq.com/x"}}}}}),
       6,
       "获取空间动态失败：HTTP 302 Found",
       {},
       {"http_status"},
       false,
       false,
       1},
      {"cut body x6",
       Json::array({{{"status", 200}, {"body", std::string(1000, 'x')}, {"cut", true}}}),
       6,
       "获取空间动态失败：响应体读取失败（第 6/6 次，已接收 1000 字节）：…",
       five,
       {"read_response_attempt_1", "read_response_attempt_2", "read_response_attempt_3",
        "read_response_attempt_4", "read_response_attempt_5", "read_response_attempt_6"},
       false,
       false},
      {"pages over 16 MiB are failed reads",
       Json::array({{{"status", 200}, {"body", std::string(16 * 1024 * 1024 + 1, 'x')}}}),
       2,
       "获取空间动态失败：响应体读取失败（第 2/2 次，已接收 …",
       {1500},
       {"read_response_attempt_1", "read_response_attempt_2"},
       false,
       false},
      {"refused x3",
       Json::array({{{"refuse", true}}}),
       3,
       "获取空间动态失败：传输失败（第 3/3 次）：…",
       {1500, 3000},
       {"transport"},
       false,
       false},
      {"cut body, then refused",
       Json::array({{{"status", 200}, {"body", "{"}, {"cut", true}}, {{"refuse", true}}}),
       2,
       "获取空间动态失败：传输失败（第 2/2 次）：…",
       {1500},
       {"read_response_attempt_1", "read_response"},
       false,
       false},
      {"code -3000 x6",
       Json::array({busy}),
       6,
       "QQ 空间动态接口返回错误 -3000：服务繁忙",
       five,
       {"retryable_response_attempt_1", "retryable_response_attempt_2",
        "retryable_response_attempt_3", "retryable_response_attempt_4",
        "retryable_response_attempt_5", "retryable_response_attempt_6", "parse_api_response"},
       false,
       true},
      {"login message is not retried",
       Json::array({{{"body", R"({"code":1,"message":"请先登录"})"}}}),
       6,
       "登录失效（1：请先登录），请重新扫码登录后再点「开始归档」，已归档进度已保存",
       {},
       {"parse_api_response"},
       false,
       true,
       1},
      {"missing data x2",
       Json::array({{{"body", R"({"code":0})"}}}),
       2,
       "动态响应中缺少 data",
       {1500},
       {"retryable_response_attempt_1", "retryable_response_attempt_2", "parse_api_response"},
       false,
       false},
      {"not JSON on the only attempt",
       Json::array({{{"body", "<html>"}}}),
       0,
       "解析空间动态失败：…",
       {},
       {"retryable_response_attempt_1", "parse_json"},
       true,
       false},
      {"JSON nested too deep to handle is not JSON",
       Json::array({{{"body", std::string(200000, '[') + std::string(200000, ']')}}}),
       1,
       "解析空间动态失败：…",
       {},
       {"retryable_response_attempt_1", "parse_json"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's script and recorded requests, so the count at the end belongs to
    // this row alone.
    fake_.reset();
    // With repeat set, one listed answer can serve all the attempts. A row with two answers uses
    // them in order.
    fake_.script({{"host", "mobile.qzone.qq.com"},
                  {"path", "/get_feeds"},
                  {"answers", c.answers},
                  {"repeat", true}});
    waits_.clear();
    auto page = fetch(std::nullopt, c.attempts);
    ASSERT_FALSE(page);
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its own size is subtracted rather than 1.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(page.error().starts_with(prefix)) << page.error();
    } else {
      EXPECT_EQ(page.error(), c.error);
    }
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(stages(err_), c.stages);
    EXPECT_EQ(qzone::feed_error_can_skip(page.error()), c.can_skip);
    EXPECT_EQ(qzone::is_login_expired_error(page.error()), c.login_expired);
    // Zero attempts still sends one request, hence the lower bound of 1. Refused connections are
    // counted too.
    EXPECT_EQ(fake_.requests().size(), c.requests ? c.requests : std::max<uint32_t>(c.attempts, 1));
  }
}

TEST_F(FeedRequest, RecoversAfterRetryableAnswers) {
  // Without repeat the script is used up after two answers, a 503 and a body with no data, and the
  // third attempt gets the three items of the ordinary feed.
  fake_.script(
      {{"host", "mobile.qzone.qq.com"},
       {"path", "/get_feeds"},
       {"answers", Json::array({{{"status", 503}}, {{"body", R"({"code":0,"message":"x"})"}}})}});
  feed_of(3);
  auto page = fetch(std::nullopt, 6);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->feeds.size(), 3u);
  // Both kinds of retryable answer share one schedule, so the second wait doubles although the
  // reason changed.
  EXPECT_EQ(waits_, (std::vector<int64_t>{1500, 3000}));
  EXPECT_EQ(stages(err_), (std::vector<std::string>{"retryable_response_attempt_1",
                                                    "retryable_response_attempt_2"}));
  EXPECT_NE(err_.find("\"响应中暂时缺少 data（第 2/6 次）\""), std::string::npos) << err_;
}

// QQ's own words and the parser's come back in the task's failure: a body of megabytes must not.
TEST_F(FeedRequest, QuotesAtMost200CharactersOfAnAnswer) {
  // One attempt is enough to get the final error text and avoids the waits. The placeholder for a
  // page makes an unexpected success show up as a readable mismatch.
  auto failure_for = [&](const std::string& body) {
    fake_.reset();
    fake_.script({{"host", "mobile.qzone.qq.com"},
                  {"path", "/get_feeds"},
                  {"answers", Json::array({{{"body", body}}})},
                  {"repeat", true}});
    auto page = fetch(std::nullopt, 1);
    return page ? std::string("<a page>") : page.error();
  };
  std::string busy;
  std::string quoted;
  for (int i = 0; i < 300; ++i) busy += "忙";
  for (int i = 0; i < 200; ++i) quoted += "忙";
  EXPECT_EQ(failure_for(R"({"code":-3000,"message":")" + busy + R"("})"),
            "QQ 空间动态接口返回错误 -3000：" + quoted + "…");

  // The parser names the token it stopped at: here an unterminated string of a megabyte.
  const std::string unreadable = failure_for("\"" + std::string(1 << 20, 'a'));
  // Only the start is printed if this fails, as an error that was not cut could run to a megabyte.
  EXPECT_TRUE(unreadable.starts_with("解析空间动态失败：")) << unreadable.substr(0, 300);
  EXPECT_TRUE(unreadable.ends_with("…"));
  // Nine characters of prefix, 200 of the parser's message and one ellipsis make 210.
  EXPECT_EQ(common::text::char_count(unreadable), 9u + 200u + 1u);
}

TEST_F(FeedRequest, SessionAndCursorChecksComeFirst) {
  // A cursor of whitespace only is refused before anything is sent, but it still leaves a report,
  // whose URL has no query because none was built.
  auto blank = fetch(std::string(" \t"), 6);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "分页游标不能为空");
  EXPECT_EQ(stages(err_), std::vector<std::string>{"validate_request"});
  EXPECT_NE(err_.find("\"url\": \"https://mobile.qzone.qq.com/get_feeds\""), std::string::npos);
  EXPECT_EQ(err_.find("res_attach"), std::string::npos);

  login_.clear_session();
  // The cursor is blank here as well, yet the session error comes back, so the session is checked
  // first. That failure writes no report.
  auto signed_out = fetch(std::string(" "), 6);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "尚未登录 QQ 空间");
  EXPECT_EQ(err_, "");
  // Covers both calls above: neither of them reached the network.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FeedRequest, Commands) {
  feed_of(7);
  // The commands bypass the fetch helper, so stderr is captured by hand to keep the blank cursor's
  // report out of the test output.
  testing::internal::CaptureStderr();
  auto first = qzone::fetch_first_feeds(login_);
  ASSERT_TRUE(first) << first.error();
  const Json page = Json::parse(*first);
  EXPECT_EQ(page["feeds"].size(), 5u);
  EXPECT_EQ(page["hasMore"], true);
  // The commands hand back JSON text, so the cursor makes the same round trip here as it does for
  // a caller: out of one answer and into the next call.
  auto more = qzone::fetch_more_feeds(login_, page["attachInfo"].get<std::string>());
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(
      *more,
      R"({"feeds":[{"comm":{"feedskey":"f5"}},{"comm":{"feedskey":"f6"}}],"attachInfo":null,"hasMore":false})");
  auto blank = qzone::fetch_more_feeds(login_, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "分页游标不能为空");
  testing::internal::GetCapturedStderr();
  const Json sent = fake_.requests();
  // The call with the empty cursor adds no third request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1]["url"].get<std::string>().find("&refresh_type=2&format=json&res_attach="),
            std::string::npos);
}

}  // namespace
