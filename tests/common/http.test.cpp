/*
 * Sends real requests through the client to a scripted fake service and compares both ends: what
 * the caller gets back and what the fake logged. The tests share two things, one FakeQq instance
 * and the process-wide routing set by set_test_network. A test therefore starts from a reset fake,
 * scripts its answers before sending and reads the log afterwards, and one that changes the
 * routing puts it back before it ends. Covered are header order and defaults, kinds of failure,
 * redirects, streaming and status texts.
 */
#include "common/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/fakeqq.h"

namespace {

using common::Json;
using common::http::Client;
using common::http::ClientOptions;
using common::http::Failure;
using common::http::Headers;
using common::http::Request;
using common::http::ResponseHead;
using common::http::set_test_network;
using common::http::TestNetwork;
using testsupport::FakeQq;

// Turns headers into an array of [name, value] arrays, which keeps order, duplicates and the case
// of names, so comparing two results checks all three. Starting from an explicit array makes an
// empty list come out as [] instead of null.
Json pairs(const Headers& headers) {
  Json out = Json::array();
  for (const auto& h : headers) out.push_back({h.name, h.value});
  return out;
}

// The instance outlives a single test, so scripts and logged requests would carry over without the
// reset. The exact request counts below rely on starting from zero; call this once per test or
// table row, before scripting.
FakeQq& fake() {
  FakeQq& f = FakeQq::shared();
  f.reset();
  return f;
}

// Gives the client one default header, so the cases can show where defaults land: after the
// caller's own headers, and not at all when the request already names Accept in any letter case.
ClientOptions accept_all() {
  ClientOptions options;
  options.default_headers = {{"Accept", "*/*"}};
  return options;
}

TEST(Http, TheFakeSeesExactlyWhatWasSent) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // What the fake must have logged, in this exact order: Host first, then the caller's headers,
    // then the default, then the length.
    Headers wire_headers;
  };
  // The expected lengths count encoded bytes: "a=1&b=%E4%B8%AD" is 4 + 2 + 9 = 15. The POST
  // without a body must still announce a length of 0, while the GET cases expect no length header.
  const Case cases[] = {
      {"defaults follow the caller's headers",
       "GET",
       "https://h5.qzone.qq.com/client-test?a=1&b=%E4%B8%AD",
       {{"User-Agent", "Mozilla/5.0 Test"},
        {"Cookie", "uin=o123; p_skey=k"},
        {"Referer", "https://user.qzone.qq.com/"}},
       std::nullopt,
       {{"Host", "h5.qzone.qq.com"},
        {"User-Agent", "Mozilla/5.0 Test"},
        {"Cookie", "uin=o123; p_skey=k"},
        {"Referer", "https://user.qzone.qq.com/"},
        {"Accept", "*/*"}}},
      {"the request's Accept replaces the default",
       "GET",
       "https://q.qlogo.cn/client-test?b=qq&nk=1",
       {{"X-First", "1"}, {"accept", "image/webp"}},
       std::nullopt,
       {{"Host", "q.qlogo.cn"}, {"X-First", "1"}, {"accept", "image/webp"}}},
      {"a form body keeps its own content type",
       "POST",
       "https://user.qzone.qq.com/proxy/domain/x/cgi?g_tk=5",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Origin", "https://user.qzone.qq.com"}},
       "a=1&b=%E4%B8%AD",
       {{"Host", "user.qzone.qq.com"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Origin", "https://user.qzone.qq.com"},
        {"Accept", "*/*"},
        {"Content-Length", "15"}}},
      {"a body-less POST gets no content type",
       "POST",
       "https://ssl.ptlogin2.qq.com/check",
       {},
       std::nullopt,
       {{"Host", "ssl.ptlogin2.qq.com"}, {"Accept", "*/*"}, {"Content-Length", "0"}}},
      {"an empty value is sent, plain http goes through the proxy untouched",
       "GET",
       "http://qzonestyle.gtimg.cn/qzone/em/e100.gif",
       {{"X-Empty", ""}},
       std::nullopt,
       {{"Host", "qzonestyle.gtimg.cn"}, {"X-Empty", ""}, {"Accept", "*/*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQq& f = fake();
    // Two spellings of the same header name show that repeated headers are neither merged nor
    // renamed on the way back, while header_values further down finds both whatever their case.
    const Headers sent = {{"Content-Type", "application/json; charset=utf-8"},
                          {"X-Mixed-Case", "Kept"},
                          {"set-cookie", "a=1"},
                          {"Set-Cookie", "b=2"}};
    const Json answer = {{"status", 200}, {"headers", pairs(sent)}, {"body", "{\"code\":0}"}};
    const size_t host_at = c.url.find("//") + 2;
    const size_t path_at = c.url.find('/', host_at);
    // A URL without '?' makes find return npos; the count is then still far larger than the
    // string, and substr stops at its end, so "/check" comes out whole.
    f.script({{"host", c.url.substr(host_at, path_at - host_at)},
              {"path", c.url.substr(path_at, c.url.find('?', path_at) - path_at)},
              {"answers", {answer}}});
    Request request{.method = c.method, .url = c.url, .headers = c.headers, .body = c.body};
    auto response = Client(accept_all()).send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, c.url);
    EXPECT_EQ(response->body, "{\"code\":0}");
    EXPECT_EQ(response->content_type, "application/json; charset=utf-8");
    EXPECT_EQ(response->content_length, 10u);
    const Json head = pairs(response->headers);
    // Guards the slice below, which would run past the end of a shorter array. The first five
    // entries are the four scripted headers and the length of the 10-byte body; further headers
    // are not compared.
    ASSERT_GE(head.size(), 5u);
    Headers expected = sent;
    expected.push_back({"Content-Length", "10"});
    EXPECT_EQ(Json(head.begin(), head.begin() + 5), pairs(expected));
    EXPECT_EQ(common::http::header_values(response->headers, "SET-COOKIE"),
              (std::vector<std::string>{"a=1", "b=2"}));

    const Json log = f.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["url"], c.url);
    EXPECT_EQ(log[0]["headers"], pairs(c.wire_headers));
    // A request without a body is logged as an empty string, hence the fallback.
    EXPECT_EQ(log[0]["body"], c.body.value_or(""));
  }
}

// A port nobody listens on: bound, read back, released.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, which asks the kernel for a free port; getsockname then writes the
  // chosen one into addr in network byte order. listen is never called on the socket.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

TEST(Http, FailuresAreToldApart) {
  struct Case {
    const char* name;
    Json answer;  // null: the proxy itself cannot be reached
    ClientOptions options;
    std::optional<uint64_t> max_body_bytes;
    Failure::Kind kind;
    uint64_t bytes_received;
    // Tells failures before a usable answer from those after the head arrived, where the status
    // stays available.
    int head_status;  // 0: no head
  };
  // The limit of 300 ms is a tenth of the scripted delay of 3000 ms, so the timeout comes well
  // before the answer.
  ClientOptions quick;
  quick.total_timeout_ms = 300;
  ClientOptions follow;
  follow.max_redirects = 5;
  // The byte counts follow the body: the cut one reports the 3 bytes of "abc", and the one over
  // the cap of 4096 reports 5000, so the count is not clipped to the cap. The refused redirect
  // reports no head, although a 302 was answered.
  const Case cases[] = {
      {"cut body", {{"body", "abc"}, {"cut", true}}, {}, std::nullopt, Failure::Kind::Body, 3, 200},
      {"connection dropped unanswered",
       {{"refuse", true}},
       {},
       std::nullopt,
       Failure::Kind::Send,
       0,
       0},
      {"proxy unreachable", nullptr, {}, std::nullopt, Failure::Kind::Connect, 0, 0},
      {"slow answer",
       {{"delayMs", 3000}, {"body", "late"}},
       quick,
       std::nullopt,
       Failure::Kind::Timeout,
       0,
       0},
      {"body over the cap",
       {{"body", std::string(5000, 'x')}},
       {},
       4096,
       Failure::Kind::TooLarge,
       5000,
       200},
      {"redirect to another protocol",
       {{"status", 302}, {"headers", pairs({{"Location", "file:///etc/passwd"}})}},
       follow,
       std::nullopt,
       Failure::Kind::Send,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQq& f = fake();
    if (c.answer.is_null()) {
      set_test_network(TestNetwork{"http://127.0.0.1:" + std::to_string(closed_port()), f.ca()});
    } else {
      f.script({{"host", "h5.qzone.qq.com"}, {"path", "/f"}, {"answers", {c.answer}}});
    }
    Request request{.url = "https://h5.qzone.qq.com/f", .max_body_bytes = c.max_body_bytes};
    auto response = Client(c.options).send(request);
    // Undoes the closed-port routing of the unreachable case. It has to come before the ASSERT,
    // which leaves the test on failure and would otherwise leave later tests pointing at a dead
    // proxy.
    set_test_network(TestNetwork{f.proxy(), f.ca()});
    ASSERT_FALSE(response) << response->status;
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    EXPECT_FALSE(response.error().message.empty());
    EXPECT_EQ(response.error().bytes_received, c.bytes_received);
    EXPECT_EQ(response.error().head ? response.error().head->status : 0, c.head_status);
  }
}

// A user's run has the variables perhaps, but never installs the routing from them.
TEST(Http, TestRoutingActsOnlyWhereInstalled) {
  FakeQq& f = fake();
  f.script({{"host", "h5.qzone.qq.com"},
            {"path", "/probe"},
            {"repeat", true},
            {"answers", {{{"body", "ok"}}}}});
  // Both variables are present from the start, so the failures in the first half show that their
  // presence alone changes nothing.
  ASSERT_STREQ(std::getenv("OSTREVANE_TEST_PROXY"), f.proxy().c_str());
  ASSERT_STREQ(std::getenv("OSTREVANE_TEST_CA"), f.ca().c_str());
  // Plain http to a closed loopback port: only the proxy can answer it.
  const std::string direct = "http://127.0.0.1:" + std::to_string(closed_port()) + "/probe";
  // TLS through the fake as the system's own proxy: only a trusted test authority lets it pass.
  const std::string tls = "https://h5.qzone.qq.com/probe";
  auto outcome = [&](const std::string& url, bool system_proxy) {
    // The variable exists only for this one send and is removed before returning, so it cannot
    // influence the next call or another test.
    if (system_proxy) setenv("https_proxy", f.proxy().c_str(), 1);
    auto response = Client().send({.url = url});
    unsetenv("https_proxy");
    return response ? std::to_string(response->status) : "failed";
  };

  set_test_network(std::nullopt);
  EXPECT_EQ(outcome(direct, false), "failed");
  EXPECT_EQ(outcome(tls, true), "failed");
  // Even the TLS attempt leaves no entry: it fails before a request gets through.
  EXPECT_EQ(f.requests().size(), 0u);

  // Installs the routing and also leaves it in place for the tests that run after this one.
  set_test_network(common::http::test_network_from_environment());
  EXPECT_EQ(outcome(direct, false), "404");  // the fake has no route for that host
  EXPECT_EQ(outcome(tls, true), "200");
  // The 404 counts too, since the fake logs requests it has no route for.
  EXPECT_EQ(f.requests().size(), 2u);
}

TEST(Http, ErrorStatusIsAnAnswer) {
  FakeQq& f = fake();
  f.script({{"host", "mobile.qzone.qq.com"},
            {"path", "/client-test"},
            {"repeat", true},
            {"answers", {{{"status", 503}, {"body", "busy"}}}}});
  // An error status arrives as a response with its body, not as a Failure. The script holds a
  // single answer, and "repeat" lets it serve both rounds.
  for (int i = 0; i < 2; ++i) {
    auto response = Client().send({.url = "https://mobile.qzone.qq.com/client-test?x=1"});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, "busy");
  }
}

TEST(Http, RedirectsOnlyWhenAsked) {
  FakeQq& f = fake();
  f.script({{"host", "photo.store.qq.com"},
            {"path", "/a.jpg"},
            {"repeat", true},
            {"answers",
             {{{"status", 302}, {"headers", pairs({{"Location", "https://qpic.cn/b.jpg"}})}}}}});
  f.script(
      {{"host", "qpic.cn"},
       {"path", "/b.jpg"},
       {"repeat", true},
       {"answers", {{{"body", "JPEG"}, {"headers", pairs({{"Content-Type", "image/jpeg"}})}}}}});
  Request request{.url = "https://photo.store.qq.com/a.jpg", .headers = {{"Referer", "r"}}};

  // Default options hand the 302 itself to the caller and send nothing to its target.
  auto stay = Client().send(request);
  ASSERT_TRUE(stay) << stay.error().message;
  EXPECT_EQ(stay->status, 302);
  EXPECT_EQ(common::http::header_value(stay->headers, "location"), "https://qpic.cn/b.jpg");
  EXPECT_EQ(f.requests().size(), 1u);

  ClientOptions follow;
  follow.max_redirects = 5;
  auto moved = Client(follow).send(request);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->url, "https://qpic.cn/b.jpg");
  EXPECT_EQ(moved->content_type, "image/jpeg");
  EXPECT_EQ(moved->body, "JPEG");
  // The headers belong to the final answer: the first is Content-Type, not the Location of the
  // 302.
  EXPECT_EQ(pairs(moved->headers)[0], pairs({{"Content-Type", "image/jpeg"}})[0]);
  const Json log = f.requests();
  // One request from the unfollowed call plus two from the followed one, so index 2 is the
  // redirect's target.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["url"], "https://qpic.cn/b.jpg");

  ClientOptions once;
  once.max_redirects = 1;
  // Clears the earlier answer for /a.jpg, so that the path can now redirect to itself. With one
  // redirect allowed, the second 302 exceeds the limit and the call fails instead of returning
  // that 302.
  f.reset();
  f.script({{"host", "photo.store.qq.com"},
            {"path", "/a.jpg"},
            {"repeat", true},
            {"answers", {{{"status", 302}, {"headers", pairs({{"Location", "/a.jpg"}})}}}}});
  auto loop = Client(once).send(request);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Failure::Kind::Send);
}

TEST(Http, StreamingSeesTheHeadFirstAndCanStop) {
  FakeQq& f = fake();
  const std::string big(200000, 'v');
  f.script({{"host", "photovideo.photo.qq.com"},
            {"path", "/v.mp4"},
            {"repeat", true},
            {"answers", {{{"body", big}, {"headers", pairs({{"Content-Type", "video/mp4"}})}}}}});
  Request request{.url = "https://photovideo.photo.qq.com/v.mp4"};

  std::string seen;
  uint64_t last_count = 0;
  bool head_first = false;
  auto head = Client().send_streaming(request, {.on_head =
                                                    [&](const ResponseHead& h) {
                                                      // seen is still empty only if no chunk came before
                                                      // the head. The result is stored and checked later,
                                                      // while the callback returns true so that the
                                                      // transfer goes on regardless.
                                                      head_first = seen.empty() &&
                                                                   h.status == 200 &&
                                                                   h.content_type == "video/mp4" &&
                                                                   h.content_length == big.size();
                                                      return true;
                                                    },
                                                .on_chunk =
                                                    [&](std::string_view chunk, uint64_t so_far) {
                                                      seen += chunk;
                                                      last_count = so_far;
                                                      // so_far already includes the chunk just delivered,
                                                      // so it must equal the text gathered up to now.
                                                      return seen.size() == so_far;
                                                    }});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_TRUE(head_first);
  EXPECT_EQ(seen, big);
  EXPECT_EQ(last_count, big.size());

  // Returning false from on_head ends the transfer: "video/mp4" does not start with "image/". The
  // failure still carries the head, and no body bytes are counted.
  auto refused = Client().send_streaming(request, {.on_head = [](const ResponseHead& h) {
                                           return h.content_type.starts_with("image/");
                                         }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::Aborted);
  ASSERT_TRUE(refused.error().head);
  EXPECT_EQ(refused.error().head->content_type, "video/mp4");
  EXPECT_EQ(refused.error().bytes_received, 0u);
}

TEST(Http, StatusText) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(common::http::status_text(status), text);
  // The placeholder text exists only in status_text; reason_phrase reports an unknown code as no
  // value.
  EXPECT_EQ(common::http::reason_phrase(599), std::nullopt);
}

}  // namespace
