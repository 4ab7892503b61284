/*
 * Runs the QR sign-in against a fake QQ server under a virtual clock. A test sets the fake's state
 * or scripts the answers of one route, calls start_qr_login, which puts a session into state_, and
 * then polls. The poll that reads success also confirms the sign-in and makes the warm-up visit
 * before it returns. The checks compare the returned value, the session left in state_ and the
 * requests the fake saw, in order. The warm-up and the planting of device cookies are also called
 * directly on a jar of their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/text.h"
#include "qlogin/fake_host.h"
#include "qlogin/login.h"
#include "support/fakeqq.h"

namespace qlogin {
namespace {

using common::Json;
using testsupport::FakeQq;

// The time the virtual clock shows. Several device cookies are built from its digits, so changing
// it changes the values expected below.
constexpr int64_t kMillis = 1'765'432'101'234;
// The length is passed because the data holds zero bytes; without it the string would end at the
// first one, after 8 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);

std::string path_of(const Json& request) {
  std::string url = request["url"];
  size_t start = url.find('/', url.find("//") + 2);
  return url.substr(start,
                    url.find('?') == std::string::npos ? std::string::npos : url.find('?') - start);
}

// Matches the name without regard to case and returns the first hit, or nullopt when the header
// was not sent, which tests use to prove absence. The sizes are compared first because this form
// of std::equal would otherwise read past the end of the shorter name.
std::optional<std::string> header_of(const Json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

std::vector<std::string> paths(FakeQq& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(path_of(r));
  return out;
}

// A session complete enough for qzone_auth() to succeed. Its g_tk is computed from the same p_skey
// that the jar holds, so the two agree.
LoginSession signed_in_session() {
  LoginSession s;
  s.cookies = {{"p_skey", "keep"}, {"uin", "o42"}};
  s.uin = "42";
  s.g_tk = bkn("keep");
  s.user_agent = "old";
  return s;
}

// The fake is shared between tests, so SetUp has to clear what an earlier one left in it; the
// clock and the login state are new for each test.
class QrLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.reset();
    common::set_clock(&clock_);
    // From zero, the first start takes MOBILE_USER_AGENTS[0] and the fingerprint comes out the
    // same in each run.
    USER_AGENT_SEQUENCE.store(0);
  }
  // The clock is a member of the fixture, so the global pointer to it must be dropped before the
  // fixture is destroyed.
  void TearDown() override { common::set_clock(nullptr); }

  // Sets the replies before starting, so the next poll gets the first of them. A failed
  // ASSERT_TRUE leaves only this helper, not the test that called it.
  void start_and_poll_to(const Json& poll_states) {
    fake_.set_state({{"login", {{"pollStates", poll_states}}}});
    ASSERT_TRUE(start_qr_login(state_));
  }

  FakeQq& fake_ = FakeQq::shared();
  common::VirtualClock clock_{kMillis};
  QLoginState state_;
};

TEST_F(QrLogin, PhoneScanEndsInAWarmSignedInSession) {
  fake_.set_state({{"login", {{"pollStates", {"66", "67", "0"}}}}});
  auto start = start_qr_login(state_);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(common::write_json(to_json(*start)),
            R"({"qrImage":"data:image/png;base64,)" + common::text::base64_encode(kPng) + R"("})");
  ASSERT_TRUE(state_.session);
  EXPECT_EQ(state_.session->login_sig, "sig-Frame1");
  // The token is computed from the qrsig cookie that came with the image.
  EXPECT_EQ(state_.session->ptqrtoken, qrsig_token("qrsig-abc"));
  EXPECT_EQ(state_.session->user_agent, MOBILE_USER_AGENTS[0]);
  EXPECT_EQ(state_.last_user_agent, std::string(MOBILE_USER_AGENTS[0]));
  // The signature moves into login_sig and is not kept in the jar, so it is not sent on as a
  // cookie.
  EXPECT_FALSE(state_.session->cookies.contains("pt_login_sig"));
  // A started session exists but has no g_tk yet, so it still counts as logged out and
  // qzone_auth() refuses it.
  EXPECT_EQ(get_login_status(state_).status, "loggedOut");
  EXPECT_EQ(testsupport::error_text(state_.qzone_auth()), "登录会话缺少 g_tk");

  auto first = poll_qr_login(state_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(common::write_json(to_json(*first)),
            R"({"status":"waiting","message":"请使用手机 QQ 扫描二维码","auth":null})");
  auto second = poll_qr_login(state_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "scanned");
  EXPECT_EQ(second->message, "已扫码，请在手机上确认登录");

  auto done = poll_qr_login(state_);
  ASSERT_TRUE(done) << done.error();
  const std::string ua(MOBILE_USER_AGENTS[3]);  // of the normalised number 12345
  // The number is the uin cookie without its "o" and leading zeros: "o0012345" becomes "12345".
  // The auth carries only some of the jar: qzone_check, ptui_loginuin and superkey are in the
  // session checked below but not in this text.
  EXPECT_EQ(common::write_json(to_json(*done)),
            R"({"status":"success","message":"登录成功","auth":{"uin":"12345","gTk":193485963,)"
            R"("cookies":{"p_skey":"abc","p_uin":"o0012345","pt2gguin":"o0012345",)"
            R"("pt4_token":"T4-token","skey":"@Sk3y","uin":"o0012345"},"userAgent":")" +
                ua + R"("}})");
  auto auth = state_.qzone_auth();
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->uin, "12345");
  // This follows from p_skey "abc": starting at 5381 and taking h * 33 + c for each character
  // gives 177670, then 5863208, then 193485963.
  EXPECT_EQ(auth->g_tk, 193485963);
  EXPECT_EQ(auth->user_agent, ua);
  const auto& jar = state_.session->cookies;
  EXPECT_EQ(jar.at("qzone_check"), "w4rm");  // set by the warm-up visit
  EXPECT_EQ(jar.at("ptui_loginuin"), "12345");
  EXPECT_EQ(jar.at("superkey"), "SK-super");  // cleared with an empty value, kept

  auto requests = fake_.requests();
  // The start makes the first two requests and the three polls one each. The last two belong to
  // the third poll, which confirms and warms up before it returns.
  EXPECT_EQ(paths(fake_),
            (std::vector<std::string>{"/cgi-bin/xlogin", "/ptqrshow", "/ptqrlogin", "/ptqrlogin",
                                      "/ptqrlogin", "/check_sig", "/mqzone/index"}));
  // One /mqzone/index only: the sign-in's redirect is not followed, the warm-up makes that visit.
  for (const auto& request : requests) EXPECT_EQ(header_of(request, "Accept"), "*/*");
  // Nothing is in the jar yet when the frame is requested.
  EXPECT_FALSE(header_of(requests[0], "Cookie"));
  // The confirmation still uses the agent the session started with. Only the warm-up after it uses
  // the one chosen for the account number, the same that the auth reports.
  EXPECT_EQ(header_of(requests[5], "User-Agent"), std::string(MOBILE_USER_AGENTS[0]));
  EXPECT_EQ(header_of(requests[6], "User-Agent"), ua);
  // The reply's own URL (s_url percent-encoded) was used, not the fallback.
  EXPECT_NE(requests[5]["url"].get<std::string>().find("s_url=https%3A%2F%2F"), std::string::npos);
}

// With the clock and the counter fixed, the drawn values can be compared exactly. Draws within one
// millisecond repeat the same digits, which is why the other values are rebuilt here from the
// start of the fingerprint.
TEST_F(QrLogin, FirstStartPlantsTheDeviceCookies) {
  fake_.set_state({{"login", {{"qrCookies", {"qrsig=q1; Path=/", "RK=fromQr; Path=/"}}}}});
  ASSERT_TRUE(start_qr_login(state_));
  auto jar = state_.session->cookies;
  // The start moved the counter to 1; every draw happens within the same millisecond.
  const std::string fp = jar.at("_qimei_fingerprint");
  EXPECT_EQ(fp.substr(0, 8), "f99ad051");
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(jar.at("_qimei_uuid42").substr(0, 32), fp);
  EXPECT_EQ(jar.at("_qimei_uuid42").size(), 42u);
  EXPECT_EQ(jar.at("_qimei_i_3").size(), 87u);
  EXPECT_EQ(jar.at("_qimei_i_1").size(), 97u);
  // 25 characters, the "0" and 12 more make the 38 of this value.
  EXPECT_EQ(jar.at("_qimei_h38"), fp.substr(0, 25) + "0" + fp.substr(0, 12));
  // Holds the first eleven digits of kMillis, 17654321012, behind five zeros.
  EXPECT_EQ(jar.at("_qpsvr_localtk"), "0.0000017654321012");
  EXPECT_EQ(jar.at("RK"), "fromQr");  // set by the reply, so not drawn
  EXPECT_EQ(jar.at("ptcz").substr(0, 32), fp);
  EXPECT_EQ(jar.at("pgv_pvid"), "2432101234");
  // Here the whole of kMillis follows the "s".
  EXPECT_EQ(jar.at("pgv_info"), "ssid=s1765432101234");
  // Each group starts again at the first digit of the fingerprint instead of continuing through
  // it, giving groups of 8, 4, 4, 4 and 12.
  const std::string uuid = fp.substr(0, 8) + "-" + fp.substr(0, 4) + "-" + fp.substr(0, 4) + "-" +
                           fp.substr(0, 4) + "-" + fp.substr(0, 12);
  EXPECT_EQ(jar.at("fqm_pvqid"), uuid);
  EXPECT_EQ(jar.at("fqm_sessionid"), uuid);
  for (auto [name, value] : {std::pair{"QZ_FE_WEBP_SUPPORT", "1"},
                             {"cpu_performance_v8", "0"},
                             {"__Q_w_s_hat_seed", "1"},
                             {"domainid", "5"},
                             {"qrsig", "q1"},
                             {"pt_clientip", "7f000001"}}) {
    EXPECT_EQ(jar.at(name), value) << name;
  }
  // Compares the full set of names, so a cookie added or dropped fails the test even when the
  // values above still match. The jar iterates in byte order: capitals, then underscores, then
  // small letters. For pt_local_token this is the only check.
  std::vector<std::string> names;
  for (const auto& entry : jar) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "QZ_FE_WEBP_SUPPORT", "RK", "__Q_w_s_hat_seed", "_qimei_fingerprint",
                       "_qimei_h38", "_qimei_i_1", "_qimei_i_3", "_qimei_uuid42", "_qpsvr_localtk",
                       "cpu_performance_v8", "domainid", "fqm_pvqid", "fqm_sessionid", "pgv_info",
                       "pgv_pvid", "pt_clientip", "pt_local_token", "ptcz", "qrsig"}));

  // Rows written only when absent keep what a reply already set; the others are always fresh.
  const CookieJar before = {
      {"RK", "r"},       {"ptcz", "p"},      {"pgv_pvid", "1"},      {"pgv_info", "i"},
      {"domainid", "9"}, {"fqm_pvqid", "f"}, {"fqm_sessionid", "s"}, {"_qimei_i_1", "replaced"}};
  CookieJar absent_only = before;
  plant_device_cookies(absent_only);
  for (const auto& [name, value] : before) {
    if (name != "_qimei_i_1") {
      EXPECT_EQ(absent_only.at(name), value) << name;
    }
  }
  EXPECT_NE(absent_only.at("_qimei_i_1"), "replaced");
}

// Breaks the start at one step after another: the frame request, its status, its cookie, then the
// image request, its status, its cookie and its body. The last body is 4 * 1024 * 1024 + 1 =
// 4194305 bytes, one above the limit. A new session may replace the old one only when all these
// steps have passed.
TEST_F(QrLogin, FailedStartLeavesTheSessionIntact) {
  struct Case {
    const char* name;
    // "state" changes what the fake answers by itself, while "script" supplies the answers of one
    // host and path.
    Json setup;         // {"state":…} or {"script":…}
    std::string error;  // a prefix when it ends with "："
  } cases[] = {
      {"frame refused",
       {{"script",
         {{"host", "xui.ptlogin2.qq.com"},
          {"path", "/cgi-bin/xlogin"},
          {"answers", {{{"refuse", true}}}}}}},
       "xlogin 请求失败: "},
      {"frame 502",
       {{"script",
         {{"host", "xui.ptlogin2.qq.com"},
          {"path", "/cgi-bin/xlogin"},
          {"answers", {{{"status", 502}}}}}}},
       "xlogin 返回 HTTP 502 Bad Gateway"},
      {"blank login sig",
       {{"state", {{"login", {{"frameCookies", {"pt_login_sig= ; Path=/"}}}}}}},
       "xlogin 响应中缺少 pt_login_sig cookie"},
      {"image refused",
       {{"script",
         {{"host", "ssl.ptlogin2.qq.com"},
          {"path", "/ptqrshow"},
          {"answers", {{{"refuse", true}}}}}}},
       "获取登录二维码失败："},
      {"image 500",
       {{"script",
         {{"host", "ssl.ptlogin2.qq.com"},
          {"path", "/ptqrshow"},
          {"answers", {{{"status", 500}}}}}}},
       "获取登录二维码失败：HTTP 500 Internal Server Error"},
      {"no qrsig",
       {{"state", {{"login", {{"qrCookies", {"other=1"}}}}}}},
       "二维码响应中缺少 qrsig"},
      {"image cut",
       {{"script",
         {{"host", "ssl.ptlogin2.qq.com"},
          {"path", "/ptqrshow"},
          {"answers",
           {{{"status", 200},
             {"headers", Json::array({Json::array({"Set-Cookie", "qrsig=q"})})},
             {"body", "PNG"},
             {"cut", true}}}}}}},
       "读取二维码失败："},
      {"image over 4 MiB",
       {{"script",
         {{"host", "ssl.ptlogin2.qq.com"},
          {"path", "/ptqrshow"},
          {"answers",
           {{{"status", 200},
             {"headers", Json::array({Json::array({"Set-Cookie", "qrsig=q"})})},
             {"body", std::string(4 * 1024 * 1024 + 1, 'x')}}}}}}},
       "读取二维码失败："},
  };
  for (const auto& c : cases) {
    fake_.reset();
    if (c.setup.contains("state")) fake_.set_state(c.setup["state"]);
    if (c.setup.contains("script")) fake_.script(c.setup["script"]);
    state_.session = signed_in_session();
    // Cleared so that a value found after the call can only come from this start.
    state_.last_user_agent.reset();
    auto start = start_qr_login(state_);
    ASSERT_FALSE(start) << c.name;
    // The detail behind the colon comes from the transport or the body reader, so only the fixed
    // part is compared, plus the fact that some detail follows. Both colons are tested because the
    // xlogin message uses the ASCII one.
    if (c.error.ends_with("：") || c.error.ends_with(": ")) {
      EXPECT_TRUE(start.error().starts_with(c.error)) << c.name << ": " << start.error();
      EXPECT_GT(start.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(start.error(), c.error) << c.name;
    }
    // The jar is still the old one, without cookies from the replies received before the failure,
    // and the old sign-in still works.
    EXPECT_EQ(state_.session->cookies, signed_in_session().cookies) << c.name;
    EXPECT_TRUE(state_.qzone_auth()) << c.name;
    EXPECT_TRUE(state_.last_user_agent) << c.name << ": the rotation still advances";
  }
}

// A reply can hold several quoted codes. The '66' and '65' rows also contain '0', which must not
// turn them into a success, and "'67' '65'" reads as scanned. The second row has no code at all
// and is recognised by its phrase. Text without a known marker, the empty text included, gives
// "error".
TEST_F(QrLogin, PollClassifiesByTheFirstMarker) {
  struct Case {
    std::string text;
    const char* status;
  } cases[] = {
      {"ptuiCB('66','0','','0','x') '0'", "waiting"},     {"二维码未失效", "waiting"},
      {"ptuiCB('65','0','','0','x') '0'", "expired"},     {"'67' '65'", "scanned"},
      {"ptuiCB('10006','1','','1','密码错误')", "error"}, {"", "error"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    start_and_poll_to(Json::array({{{"text", c.text}}}));
    auto poll = poll_qr_login(state_);
    // "error" is a status inside a successful result, not a failed call, so a caller has to look
    // at both.
    ASSERT_TRUE(poll) << c.text;
    EXPECT_EQ(poll->status, c.status) << c.text;
    EXPECT_FALSE(poll->auth);
  }
  // An error status is not a failure: the text decides.
  fake_.reset();
  start_and_poll_to({"66"});
  fake_.script({{"host", "ssl.ptlogin2.qq.com"},
                {"path", "/ptqrlogin"},
                {"answers",
                 {{{"status", 500},
                   {"headers", Json::array({Json::array({"Set-Cookie", "seen=1"})})},
                   {"body", "'67'"}}}}});
  auto poll = poll_qr_login(state_);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, "scanned");
  // Cookies are merged from a reply with an error status as well.
  EXPECT_EQ(state_.session->cookies.at("seen"), "1");
}

// Covers a foreign host, plain http, a foreign host that begins with qq.com, and a qq.com name
// placed before an @, where the real host is what follows the @. In each case the sign-in has to
// go on through the fixed confirmation address.
TEST_F(QrLogin, UntrustedRedirectFallsBackToTheConfirmationUrl) {
  const std::string fallback =
      "https://ptlogin2.qzone.qq.com/check_sig?pttype=1&uin=o0012345&service=ptqrlogin"
      "&nodirect=0&ptsigx=sigx-77&s_url=https://h5.qzone.qq.com/mqzone/index&f_url=&ptlang=2052"
      "&ptredirect=100&aid=549000929&daid=5";
  // The rejected address still supplies uin and ptsigx, which are copied into the fallback.
  const std::string params = "?uin=o0012345&ptsigx=sigx-77";
  for (std::string redirect :
       {"https://evil.example/check_sig" + params,
        "http://ptlogin2.qzone.qq.com/check_sig" + params, "https://qq.com.evil.example/" + params,
        "https://ptlogin2.qzone.qq.com@evil.example/" + params}) {
    fake_.reset();
    fake_.set_state({{"login", {{"redirectUrl", redirect}}}});
    start_and_poll_to({"0"});
    auto poll = poll_qr_login(state_);
    ASSERT_TRUE(poll) << redirect << ": " << poll.error();
    EXPECT_EQ(poll->status, "success");
    auto requests = fake_.requests();
    std::vector<std::string> urls;
    for (const auto& r : requests) urls.push_back(r["url"]);
    EXPECT_EQ(std::count(urls.begin(), urls.end(), fallback), 1) << redirect;
    // The rejected host gets no request at all, so no cookie or token reaches it.
    for (const auto& url : urls) EXPECT_EQ(url.find("evil"), std::string::npos) << url;
  }
  // Fewer than three quoted arguments: the fallback too.
  fake_.reset();
  start_and_poll_to(Json::array({{{"text", "ptuiCB('0') 登录成功 &uin=o0012345&ptsigx=sigx-77&"},
                                  {"cookies", {"superkey=1"}}}}));
  auto poll = poll_qr_login(state_);
  ASSERT_TRUE(poll) << poll.error();
  // Index 3 is the confirmation: the frame, the image and the poll come before it.
  EXPECT_EQ(fake_.requests()[3]["url"], fallback);
}

// The first three rows stop at the account number, before any confirmation is requested. "o000"
// fails because nothing is left once the "o" and the zeros are dropped. The last row gets through
// /check_sig but receives a blank p_skey, which counts as missing.
TEST_F(QrLogin, SuccessReplyFailures) {
  struct Case {
    const char* name;
    Json login;
    std::string error;
    std::vector<std::string> paths;  // after the start's two requests
  } cases[] = {
      {"no uin",
       {{"pollStates", Json::array({{{"text", "ptuiCB('0','0','','0','登录成功！')"}}})}},
       "登录成功响应中缺少 uin",
       {"/ptqrlogin"}},
      {"uin not digits",
       {{"uin", "o00ab1"}, {"pollStates", {"0"}}},
       "登录成功响应中缺少 uin",
       {"/ptqrlogin"}},
      {"uin only zeros",
       {{"uin", "o000"}, {"pollStates", {"0"}}},
       "登录成功响应中缺少 uin",
       {"/ptqrlogin"}},
      {"no p_skey",
       {{"pollStates", {"0"}}, {"checkSigCookies", {"p_skey= ; Path=/", "skey=@s"}}},
       "登录 Cookie 中缺少有效的 p_skey（当前 Cookie：",
       {"/ptqrlogin", "/check_sig"}},
  };
  for (const auto& c : cases) {
    fake_.reset();
    fake_.set_state({{"login", c.login}});
    ASSERT_TRUE(start_qr_login(state_)) << c.name;
    auto poll = poll_qr_login(state_);
    ASSERT_FALSE(poll) << c.name;
    EXPECT_TRUE(poll.error().starts_with(c.error)) << c.name << ": " << poll.error();
    auto all = paths(fake_);
    // Skips the frame and image requests; the successful start above ensures that both are there.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), c.paths) << c.name;
    // Neither field may be set by an unfinished sign-in, since a stored g_tk is what makes a
    // session count as signed in.
    EXPECT_FALSE(state_.session->uin) << c.name;
    EXPECT_FALSE(state_.session->g_tk) << c.name;
  }
  // The p_skey message lists names of non-blank cookies only, never values.
  const std::string error = testsupport::error_text(poll_qr_login(state_));
  // The search starts at the bracket because the text before it names p_skey itself.
  const std::string names = error.substr(error.find("（"));
  EXPECT_NE(names.find("skey, superkey"), std::string::npos) << error;
  EXPECT_EQ(names.find("@s"), std::string::npos) << error;
  EXPECT_EQ(names.find("p_skey"), std::string::npos) << error;
  EXPECT_EQ(names.find('='), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("）"));

  state_.clear_session();
  EXPECT_EQ(testsupport::error_text(poll_qr_login(state_)), "请先获取登录二维码");
}

// The confirmation URL carries ptsigx and the jar holds superkey, so an error text that quoted the
// request would expose them. The oversized row sends the 4 characters of '66' and 4 MiB of spaces,
// 4 bytes above the limit.
TEST_F(QrLogin, TransportFailuresKeepTokensOutOfMessages) {
  struct Case {
    const char* path;
    Json answer;
    const char* prefix;
  } cases[] = {
      {"/ptqrlogin", {{"refuse", true}}, "检查扫码状态失败："},
      {"/ptqrlogin",
       {{"status", 200},
        {"headers", Json::array({Json::array({"Set-Cookie", "late=1"})})},
        {"body", "'66'"},
        {"cut", true}},
       "读取扫码状态失败："},
      {"/ptqrlogin",
       {{"status", 200},
        {"headers", Json::array({Json::array({"Set-Cookie", "late=1"})})},
        {"body", "'66'" + std::string(4 * 1024 * 1024, ' ')}},
       "读取扫码状态失败："},
      {"/check_sig", {{"refuse", true}}, "确认 QQ 登录失败："},
  };
  for (const auto& c : cases) {
    fake_.reset();
    start_and_poll_to({"0"});
    fake_.script({{"host", std::string(c.path) == "/check_sig" ? "ptlogin2.qzone.qq.com"
                                                               : "ssl.ptlogin2.qq.com"},
                  {"path", c.path},
                  {"answers", Json::array({c.answer})}});
    auto poll = poll_qr_login(state_);
    ASSERT_FALSE(poll) << c.path;
    EXPECT_TRUE(poll.error().starts_with(c.prefix)) << poll.error();
    for (const char* secret : {"sig-Frame1", "sigx-77", "SK-super"}) {
      EXPECT_EQ(poll.error().find(secret), std::string::npos) << poll.error();
    }
    EXPECT_FALSE(state_.session->g_tk);
    // Cookies are merged from the headers before the body is read, so a body that is cut or too
    // long does not lose them.
    if (std::string(c.prefix) == "读取扫码状态失败：") {
      EXPECT_TRUE(state_.session->cookies.contains("late")) << "a reply whose body broke off";
    }
  }
  // The success reply's cookies were merged before its confirmation failed.
  EXPECT_TRUE(state_.session->cookies.contains("superkey"));
}

TEST_F(QrLogin, PollHoldsTheSessionLock) {
  start_and_poll_to({"66"});
  fake_.script({{"host", "ssl.ptlogin2.qq.com"},
                {"path", "/ptqrlogin"},
                {"answers", {{{"status", 200}, {"body", "'67'"}, {"delayMs", 600}}}}});
  // Counts the polls that have reached the fake, which holds its answer back for 600 ms.
  auto polls = [&] {
    auto seen = paths(fake_);
    return std::count(seen.begin(), seen.end(), "/ptqrlogin");
  };
  const auto before = polls();
  auto begin = std::chrono::steady_clock::now();
  std::thread poller([&] { EXPECT_EQ(poll_qr_login(state_).value().status, "scanned"); });
  // Only once the fake holds the poll is the lock certainly taken; a slow machine may take a
  // while to get there.
  for (int i = 0; i < 600 && polls() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(polls(), before) << "the poll never reached the fake";
  // Reading the status needs the same lock, so this call returns only when the poll is over. A
  // scanned code is not a sign-in yet, so the answer is unchanged.
  EXPECT_EQ(get_login_status(state_).status, "loggedOut");
  // The time was taken before the thread began, so it covers the whole delay; 50 ms are left for
  // timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(550));
  poller.join();
}

// The session lock is held across the warm-up: a home page that is slow to send its body must
// not hold every command that needs the session.
TEST_F(QrLogin, FrameAndWarmupTakeTheHeadAlone) {
  // Builds a route that sends its headers, cookie included, and then stalls for 3000 ms before the
  // body is complete.
  auto stalled = [](const char* host, const char* path, const char* cookie) {
    return Json{{"host", host},
                {"path", path},
                {"answers",
                 {{{"headers", Json::array({Json::array({"Set-Cookie", cookie})})},
                   {"body", "<html></html>"},
                   {"stallMs", 3000}}}}};
  };
  fake_.script(stalled("xui.ptlogin2.qq.com", "/cgi-bin/xlogin", "pt_login_sig=stalled"));
  fake_.script(stalled("h5.qzone.qq.com", "/mqzone/index", "h5=stalled"));
  const auto begin = std::chrono::steady_clock::now();
  auto start = start_qr_login(state_);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(state_.session->login_sig, "stalled");
  CookieJar jar = {{"p_skey", "abc"}};
  warmup_qzone_session(state_.client(), jar, MOBILE_USER_AGENTS[1], "12345");
  EXPECT_EQ(jar["h5"], "stalled");
  // The limit covers both calls together, and waiting for even one of the bodies would already
  // take 3000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
}

// A success or redirect status lets the reply's cookies in; 403, 500 and a refused connection are
// passed over without an error. The defaults are added in all cases, but only where a name is
// absent: domainid stays "9" when the reply set it and becomes "5" otherwise.
TEST_F(QrLogin, WarmupKeepsUsableCookiesAndAddsDefaults) {
  struct Case {
    const char* name;
    Json login;
    Json script;  // null: the route answers
    CookieJar expected_extra;
  } cases[] = {
      {"redirect counts",
       {{"warmupStatus", 302}, {"warmupCookies", {"h5=1", "domainid=9"}}},
       nullptr,
       {{"h5", "1"}, {"domainid", "9"}}},
      {"403 ignored",
       {{"warmupStatus", 403}, {"warmupCookies", {"h5=1"}}},
       nullptr,
       {{"domainid", "5"}}},
      {"500 ignored",
       {{"warmupStatus", 500}, {"warmupCookies", {"h5=1"}}},
       nullptr,
       {{"domainid", "5"}}},
      {"no network",
       nullptr,
       {{"host", "h5.qzone.qq.com"}, {"path", "/mqzone/index"}, {"answers", {{{"refuse", true}}}}},
       {{"domainid", "5"}}},
  };
  for (const auto& c : cases) {
    fake_.reset();
    if (!c.login.is_null()) fake_.set_state({{"login", c.login}});
    if (!c.script.is_null()) fake_.script(c.script);
    // The stored ptui_loginuin differs from the number passed below, to show that an existing
    // value is kept.
    CookieJar jar = {{"p_skey", "abc"}, {"ptui_loginuin", "999"}};
    warmup_qzone_session(state_.client(), jar, MOBILE_USER_AGENTS[1], "12345");
    CookieJar expected = {{"p_skey", "abc"},
                          {"ptui_loginuin", "999"},
                          {"QZ_FE_WEBP_SUPPORT", "1"},
                          {"cpu_performance_v8", "0"},
                          {"__Q_w_s_hat_seed", "1"}};
    for (const auto& [k, v] : c.expected_extra) expected[k] = v;
    EXPECT_EQ(jar, expected) << c.name;
    auto requests = fake_.requests();
    // One request for each outcome: neither a redirect nor a failure leads to a second.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0]["url"], "https://h5.qzone.qq.com/mqzone/index");
    // The request carries the jar as it was passed in, so the defaults are added only after it has
    // been sent.
    EXPECT_EQ(header_of(requests[0], "Cookie"), "p_skey=abc; ptui_loginuin=999");
  }
}

}  // namespace
}  // namespace qlogin
