/*
 * Exercises http_fetch and the two file-writing functions through the JSON arguments they take.
 * For HTTP, a test scripts answers by host and path on the shared FakeQq, calls http_fetch, and
 * then reads back the recorded requests to see what was really sent. That fake is one object for
 * all tests, so it has to be reset before each use. The file test needs no fake and works with a
 * real folder and an AssetScope.
 */
#include "shell/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "support/fakeqq.h"

namespace shell {
namespace {
namespace fs = std::filesystem;
using common::Json;

Json redirect_to(const std::string& location, int status = 302) {
  // Headers are a list of name and value pairs. Json::array is spelled out because a braced pair
  // starting with a string would be taken for an object member.
  return Json{{"status", status},
              {"headers", Json::array({Json::array({"Location", location})})},
              {"body", ""}};
}

// Only the recorded name is lowercased, so the name asked for must be given in lower case. The
// first match wins, and an absent header gives nullopt, which differs from an empty value.
std::optional<std::string> header(const Json& request, const std::string& name) {
  for (const auto& h : request.at("headers")) {
    std::string n = h[0].get<std::string>();
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &testsupport::FakeQq::shared();
    fake->reset();
  }
  testsupport::FakeQq* fake = nullptr;
};

TEST_F(HttpServiceTest, RefusedAddressesSendNothing) {
  for (const char* url : {"https://qpic.cn/a.jpg", "http://h5.qzone.qq.com/",
                          "https://user.qzone.qq.com/1", "file:///etc/hosts"}) {
    auto result = http_fetch(Json{{"url", url}});
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), std::string("http.fetch: url not allowed: ") + url);
  }
  // An error alone could also come after a request; the empty record shows that the address was
  // refused before anything was sent.
  EXPECT_TRUE(fake->requests().empty());
}

// The 404 is still a successful result: http_fetch fails only when there is no answer to hand
// over, and leaves judging the status to its caller. The body travels as base64 because bytes such
// as 0xFF are not valid JSON text.
TEST_F(HttpServiceTest, AnswersStatusHeadersAndBodyWithCallerHeadersUnchanged) {
  fake->script(Json{
      {"host", "h5.qzone.qq.com"},
      {"path", "/proxy/x"},
      {"answers", Json::array({Json{
                      {"status", 404},
                      {"headers", Json::array({Json::array({"X-A", "1"})})},
                      {"bodyBase64", common::text::base64_encode(std::string("\0\xff", 2))}}})}});
  auto result = http_fetch(
      Json{{"url", "https://h5.qzone.qq.com/proxy/x?b=2&a=1"},
           {"method", "POST"},
           {"headers", Json::array({Json::array({"Referer", "https://user.qzone.qq.com/"}),
                                    Json::array({"Cookie", "p_skey=k; uin=o1"})})},
           {"body", "x=1"}});
  ASSERT_TRUE(result) << result.error();
  auto answer = *common::parse_json(*result);
  EXPECT_EQ(answer["status"], 404);
  // The query keeps its order, b before a, so the address is neither sorted nor rebuilt.
  EXPECT_EQ(answer["url"], "https://h5.qzone.qq.com/proxy/x?b=2&a=1");
  EXPECT_EQ(answer["bodyBase64"], common::text::base64_encode(std::string("\0\xff", 2)));
  bool has_header = false;
  // The answer may hold further headers, so the pair is searched for instead of comparing the
  // whole list.
  for (const auto& h : answer["headers"]) has_header |= h[0] == "X-A" && h[1] == "1";
  EXPECT_TRUE(has_header);
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], "x=1");
  EXPECT_EQ(header(requests[0], "referer"), "https://user.qzone.qq.com/");
  EXPECT_EQ(header(requests[0], "cookie"), "p_skey=k; uin=o1");
}

TEST_F(HttpServiceTest, EveryRedirectHopIsCheckedAgainstTheScope) {
  fake->script(Json{{"host", "h5.qzone.qq.com"},
                    {"path", "/a"},
                    {"answers", Json::array({redirect_to("https://a1.qpic.cn/b")})}});
  fake->script(Json{{"host", "a1.qpic.cn"},
                    {"path", "/b"},
                    {"answers", Json::array({redirect_to("https://user.qzone.qq.com/c")})}});
  auto result = http_fetch(Json{{"url", "https://h5.qzone.qq.com/a"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "http.fetch: url not allowed: https://user.qzone.qq.com/c");
  // The requests are /a and /b. The second redirect points outside the scope and is refused before
  // a third request, although the hop before it was allowed.
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(HttpServiceTest, FollowsFiveRedirectsAndDropsCredentialsAcrossHosts) {
  // h5 → /r1 … → a1.qpic.cn/end: five hops, then the answer.
  for (int i = 0; i < 4; ++i) {
    // These four redirects lead from /r0 to /r4 on the same host; the one scripted after the loop
    // is the fifth and changes the host.
    fake->script(Json{{"host", "h5.qzone.qq.com"},
                      {"path", "/r" + std::to_string(i)},
                      {"answers", Json::array({redirect_to("/r" + std::to_string(i + 1), 301)})}});
  }
  fake->script(Json{{"host", "h5.qzone.qq.com"},
                    {"path", "/r4"},
                    {"answers", Json::array({redirect_to("https://a1.qpic.cn/end", 307)})}});
  fake->script(Json{{"host", "a1.qpic.cn"},
                    {"path", "/end"},
                    {"answers", Json::array({Json{{"status", 200}, {"body", "ok"}}})}});
  auto result =
      http_fetch(Json{{"url", "https://h5.qzone.qq.com/r0"},
                      {"headers", Json::array({Json::array({"Cookie", "p_skey=secret"})})}});
  ASSERT_TRUE(result) << result.error();
  auto answer = *common::parse_json(*result);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["url"], "https://a1.qpic.cn/end");
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 6u);
  // Request 4 is /r4, still on the first host and with the cookie. Request 5 is the first to
  // a1.qpic.cn, where the cookie must be gone.
  EXPECT_EQ(header(requests[4], "cookie"), "p_skey=secret");
  EXPECT_EQ(header(requests[5], "cookie"), std::nullopt);

  // Clears the six recorded requests, so the count at the end covers the loop alone.
  fake->reset();
  fake->script(Json{{"host", "h5.qzone.qq.com"},
                    {"path", "/loop"},
                    {"answers", Json::array({redirect_to("/loop")})},
                    {"repeat", true}});
  auto looping = http_fetch(Json{{"url", "https://h5.qzone.qq.com/loop"}});
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error(), "http.fetch: too many redirects");
  // One original request and five followed redirects make six; the redirect in the sixth answer is
  // one too many.
  EXPECT_EQ(fake->requests().size(), 6u);
}

TEST(FileService, WritesOnlyPathsTheSaveDialogReturned) {
  fs::path dir = fs::temp_directory_path() / ("ostrevane-write-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AssetScope scope(dir / "data", dir / "cache");
  std::string chosen = (dir / "export.html").string();
  std::string other = (dir / "other.html").string();

  // Being inside an existing, writable folder gives no permission; before add_saved_path the write
  // is refused and no file appears.
  auto refused = write_text_file(scope, Json{{"path", chosen}, {"contents", "<p>x</p>"}});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(chosen));

  scope.add_saved_path(chosen);
  ASSERT_TRUE(write_text_file(scope, Json{{"path", chosen}, {"contents", "<p>x</p>"}}));
  EXPECT_FALSE(write_binary_file(scope, Json{{"path", other}, {"base64", "AAE="}}));
  // This names the same file, but the permission holds for the path as it was added, so a
  // different spelling is refused.
  EXPECT_FALSE(write_text_file(
      scope, Json{{"path", (dir / "." / "export.html").string()}, {"contents", "y"}}));
  ASSERT_TRUE(write_binary_file(scope, Json{{"path", chosen}, {"base64", "AP8="}}));
  std::ifstream in(chosen, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // The two bytes replace the earlier text completely, and the refused "y" left no trace.
  EXPECT_EQ(content.str(), std::string("\0\xff", 2));
  EXPECT_FALSE(fs::exists(other));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace shell
