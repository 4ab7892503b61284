/*
 * Runs the recycle bin, album and thumbnail calls against a fake QQ server and pins both ends: the
 * address or form body that was sent, and the value or message that came back. A test fills the
 * fake's photo data or fixes the answers of one route, calls a qzone function with the signed-in
 * state, and looks at the recorded requests. The fake server is one object shared by all tests and
 * the clock is set globally, so the fixture resets the first before each test and gives back the
 * second afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "common/clock.h"
#include "common/text.h"
#include "qlogin/login.h"
#include "qlogin/session.h"
#include "qzone/recycle.h"
#include "support/fakeqq.h"

namespace {

using common::Json;

constexpr const char* kUa =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Mobile Safari/537.36";
// Holds the same three pairs, in the same order, as the session in SetUp; change both together.
constexpr const char* kCookie = "p_skey=secret-pskey; skey=@abc; uin=o0012345";
// Path prefix of the routes on both user.qzone.qq.com and h5.qzone.qq.com.
const std::string kProxy = "/proxy/domain/photo.qzone.qq.com";
const std::string kUser = "user.qzone.qq.com";
// These paths serve twice: to script the fake's answers and to build the expected addresses.
const std::string kAlist = kProxy + "/cgi-bin/common/cgi_alist_recycle_v2";
const std::string kPlist = kProxy + "/cgi-bin/common/cgi_plist_recycle_v2";
const std::string kRecoverPic = kProxy + "/cgi-bin/common/cgi_recover_pic_v2";

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Folds success and failure into one string, so a table can hold either. Objects are written with
// their keys in sorted order, which is why expected texts may list fail_num before succ_num
// although the answer had them the other way round.
std::string text_of(const Result<Json>& r) { return r ? common::write_json(*r) : r.error(); }
std::string text_of(const Result<std::string>& r) { return r ? *r : r.error(); }

class RecycleRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.reset();
    fake_.set_state({{"photo", {{"uin", "12345"}, {"cookie", kCookie}, {"userAgent", kUa}}}});
    // The last six digits, 123456, come back as the t parameter in the address of the album list.
    clock_.set_ms(1'700'000'123'456);
    common::set_clock(&clock_);
    std::lock_guard lock(login_.session_mutex);
    qlogin::LoginSession session;
    session.cookies = {{"p_skey", "secret-pskey"}, {"skey", "@abc"}, {"uin", "o0012345"}};
    session.uin = "12345";
    session.user_agent = kUa;
    // Derived from the p_skey cookie by the program's own function; g_tk() below repeats the
    // derivation, so both need the same cookie value.
    session.g_tk = qlogin::bkn("secret-pskey");
    login_.session = session;
  }
  // The global clock pointer refers to a member of this fixture and must not outlive it.
  void TearDown() override { common::set_clock(nullptr); }

  // Sets the fixed answers of one route. They are used in order, one for each request, which the
  // tests with two answers rely on.
  void answer(const std::string& kind, const Json& answers) {
    fake_.set_state({{"photo", {{"answers", {{kind, answers}}}}}});
  }
  // Needs at least one recorded request: back() on an empty list is undefined. Returns a copy, so
  // the value stays as it was when later requests are recorded.
  Json last_request() { return fake_.requests().back(); }
  std::string g_tk() const { return std::to_string(qlogin::bkn("secret-pskey")); }

  testsupport::FakeQq& fake_ = testsupport::FakeQq::shared();
  common::VirtualClock clock_;
  qlogin::QLoginState login_;
};

TEST_F(RecycleRequest, ListsSendTheirPairsInOrderAndPassTheAnswerOn) {
  fake_.set_state(
      {{"photo",
        {{"recycleAlbums", {{{"id", "V1"}, {"name", "旅行"}}}},
         {"recyclePhotos",
          {{{"lloc", "p1"}, {"albumId", "V1"}}, {{"lloc", "p2"}, {"albumId", "V2"}}}}}}});
  // The signature goes out untrimmed, as +sig+, although a blank one is refused before sending.
  auto albums = qzone::list_recycle_albums(login_, " sig ");
  ASSERT_TRUE(albums) << albums.error();
  EXPECT_EQ((*albums)["data"]["album"][0]["name"], "旅行");
  const std::string common_pairs =
      "?inCharset=utf-8&outCharset=utf-8&hostUin=12345&notice=0&format=json&plat=qzone&source="
      "qzone&appid=4&uin=12345&output_type=json&pwd2sig=+sig+&g_tk=" +
      g_tk();
  // Albums are asked for 100 at a time over 365 days; the photo list below uses 18 and 90.
  EXPECT_EQ(last_request()["url"], "https://" + kUser + kAlist + common_pairs +
                                       "&begin=0&size=100&refresh=true&day=0&dayNum=365");
  EXPECT_EQ(last_request()["method"], "GET");

  const std::string photo_pairs = "&begin=0&size=18&type=0&refresh=true&day=0&dayNum=90";
  // No album and an empty album both leave the pair out. A single space is not empty and is sent
  // as "+", since the ID is neither trimmed nor checked for blanks.
  const std::pair<std::optional<std::string>, std::string> album_ids[] = {
      {std::nullopt, ""}, {"", ""}, {" ", "&albumId=+"}, {"V1", "&albumId=V1"}};
  for (const auto& [album_id, tail] : album_ids) {
    auto photos = qzone::list_recycle_photos(login_, " sig ", album_id);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_EQ(last_request()["url"],
              "https://" + kUser + kPlist + common_pairs + photo_pairs + tail)
        << tail;
  }
  // SetUp of this test stored a photo in each of two albums; naming V1 brings back only p1 with a
  // total of 1.
  EXPECT_EQ(text_of(qzone::list_recycle_photos(login_, "sig", "V1")),
            R"({"code":0,"data":{"photos":[{"albumId":"V1","lloc":"p1"}],"total":1},"default":0,)"
            R"("message":"","subcode":0})");
}

TEST_F(RecycleRequest, ListAnswersAndFailures) {
  // The fake now expects "fresh" while the calls below send "stale", so its own answer is the
  // expiry message.
  fake_.set_state({{"photo", {{"pwd2sig", "fresh"}}}});
  struct Case {
    const char* name;
    Json fixed;  // null: the route's own answer
    std::string expected;
  };
  const std::string html = "<html><body>系统繁忙</body></html>";
  // Only a 2xx status leads to the body being parsed: the redirect is not followed but reported
  // like any other status, and 599 has no reason phrase of its own. An empty 200 counts as
  // success. The last case is refused for its announced 60,000,000 bytes, above the limit of
  // 52,428,800, though its body is one brace.
  const Case cases[] = {
      {"expired signature", nullptr, "QQ 空间接口返回错误 -4001：独立密码验证已过期，请重新验证"},
      {"redirect",
       {{"status", 302}, {"headers", {{"Location", "https://i.qq.com/"}}}},
       "请求相册回收站失败：HTTP 302 Found"},
      {"unknown status",
       {{"status", 599}, {"body", "x"}},
       "请求相册回收站失败：HTTP 599 <unknown status code>"},
      {"empty 200", {{"body", ""}}, R"({"code":0})"},
      {"service error",
       {{"body", R"({"code":-3000,"msg":"请先登录"})"}},
       "QQ 空间接口返回错误 -3000：请先登录"},
      {"HTML page", {{"body", html}}, "解析 QQ 空间响应失败：响应片段：" + html},
      {"answer announcing more than the cap",
       {{"headers", {{"Content-Length", "60000000"}}}, {"body", "{"}},
       "读取相册回收站响应失败：response body larger than 52428800 bytes (https://" + kUser +
           kAlist + ")"},
  };
  for (const Case& c : cases) {
    // A null entry installs nothing, so the fake decides by the signature.
    if (!c.fixed.is_null()) answer("alist", Json::array({c.fixed}));
    EXPECT_EQ(text_of(qzone::list_recycle_albums(login_, "stale")), c.expected) << c.name;
  }
}

// Transport and body failures name the address, never its query (g_tk and the signature).
TEST_F(RecycleRequest, ClientFailuresNameTheAddressWithoutItsQuery) {
  // The connection is refused, so there is no status and no body; the text between prefix and
  // address belongs to the transport, and only the two ends are compared.
  fake_.script({{"host", kUser}, {"path", kAlist}, {"answers", {{{"refuse", true}}}}});
  const std::string sent = text_of(qzone::list_recycle_albums(login_, "secret-sig"));
  EXPECT_TRUE(sent.starts_with("请求相册回收站失败：")) << sent;
  EXPECT_TRUE(sent.ends_with(" (https://" + kUser + kAlist + ")")) << sent;

  // A non-2xx answer whose body breaks off: the read failure, not the status.
  fake_.script({{"host", kUser},
                {"path", kAlist},
                {"answers", {{{"status", 500}, {"body", "partial"}, {"cut", true}}}}});
  // The body is read before the status is judged, so a body that breaks off hides the 500.
  const std::string read = text_of(qzone::list_recycle_albums(login_, "secret-sig"));
  EXPECT_TRUE(read.starts_with("读取相册回收站响应失败：")) << read;

  fake_.script({{"host", kUser},
                {"path", kRecoverPic},
                {"answers", {{{"status", 200}, {"body", "partial"}, {"cut", true}}}}});
  const std::string photos = text_of(qzone::recover_recycle_photos(login_, "s", "V1", "V2", {"a"}));
  EXPECT_TRUE(photos.ends_with(" (https://" + kUser + kRecoverPic + ")")) << photos;
  EXPECT_FALSE(photos.starts_with("恢复照片失败")) << "the photos' read failure has no prefix";

  // "secret" occurs in the signature of the first two calls and in the p_skey of the session, so
  // this catches either of them leaking into a message.
  for (const std::string& message : {sent, read, photos}) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("g_tk"), std::string::npos) << message;
  }
}

// Argument checks come before the session, in the order the commands make them.
TEST_F(RecycleRequest, ChecksBeforeAndAfterTheSession) {
  // With no session, a call that passes its argument checks ends in the "not signed in" message.
  // That makes the order visible without any request being sent.
  login_.clear_session();
  // Thirty characters are the longest name allowed, 90 bytes here; one more is refused.
  const std::string thirty = repeat("相", 30);
  // Stored as callables so that each call runs in the loop below. Restoring photos checks less
  // than restoring an album: blank album IDs pass and the call gets as far as the session, while
  // an empty list of photos is refused. The preview looks at its address before the session.
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"独立密码验证已失效，请重新验证",
       [&] { return text_of(qzone::list_recycle_albums(login_, " \u3000")); }},
      {"尚未登录 QQ 空间", [&] { return text_of(qzone::list_recycle_photos(login_, "s", "V1")); }},
      {"尚未登录 QQ 空间", [&] { return text_of(qzone::list_qzone_albums(login_)); }},
      {"相册名称不能为空", [&] { return text_of(qzone::create_qzone_album(login_, "  \n")); }},
      {"相册名称不能超过 30 个字符",
       [&] { return text_of(qzone::create_qzone_album(login_, thirty + "册")); }},
      {"尚未登录 QQ 空间", [&] { return text_of(qzone::create_qzone_album(login_, thirty)); }},
      {"独立密码验证已失效，请重新验证",
       [&] { return text_of(qzone::recover_recycle_album(login_, " ", "V1")); }},
      {"缺少回收站相册 ID",
       [&] { return text_of(qzone::recover_recycle_album(login_, "s", " ")); }},
      {"尚未登录 QQ 空间",
       [&] { return text_of(qzone::recover_recycle_album(login_, "s", "V1")); }},
      {"请先选择需要恢复的照片",
       [&] { return text_of(qzone::recover_recycle_photos(login_, "s", "V1", "V2", {})); }},
      {"尚未登录 QQ 空间",
       [&] { return text_of(qzone::recover_recycle_photos(login_, "s", " ", " ", {"a"})); }},
      {"照片缩略图地址无效",
       [&] { return text_of(qzone::load_recycle_photo_preview(login_, "")); }},
      {"照片缩略图地址不是 QQ 图片域名",
       [&] { return text_of(qzone::load_recycle_photo_preview(login_, "https://evil.com/a")); }},
      {"尚未登录 QQ 空间",
       [&] { return text_of(qzone::load_recycle_photo_preview(login_, "https://a1.qpic.cn/a")); }},
  };
  for (const auto& [expected, call] : cases) EXPECT_EQ(call(), expected);
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(RecycleRequest, AlbumListAndCreation) {
  fake_.set_state({{"photo", {{"albums", {{{"id", "A1"}, {"name", "默认相册"}}}}}}});
  auto list = qzone::list_qzone_albums(login_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["data"]["albumList"][0]["id"], "A1");
  // This list comes from the h5 host as a shine0(...) callback, not as plain JSON, so the answer
  // also passes through the parser's scan for objects.
  EXPECT_EQ(last_request()["url"],
            "https://h5.qzone.qq.com" + kProxy + "/fcgi-bin/fcg_list_album_v3?g_tk=" + g_tk() +
                "&t=123456&hostUin=12345&uin=12345&appid=4&inCharset=utf-8&outCharset=utf-8&"
                "source=qzone&plat=qzone&format=jsonp&notice=0&mode=2&sortOrder=4&pageStart=0&"
                "pageNum=1000&idcNum=4&callbackFun=shine0");

  // Thirty characters after trimming, one of them outside the Basic Multilingual Plane.
  const std::string name = repeat("新", 29) + "\xF0\x9F\x93\xB7";
  // The added spaces are cut before the length is checked, and the form body below carries the
  // trimmed name.
  auto created = qzone::create_qzone_album(login_, "  " + name + " ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["data"]["id"], "V12345new2");
  const Json post = last_request();
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["url"],
            "https://" + kUser + kProxy + "/cgi-bin/common/cgi_add_album_v2?g_tk=" + g_tk());
  // Unused fields are sent with empty values, not left out; the comparison covers their order too.
  EXPECT_EQ(post["body"], "album_type=&birth_time=&degree_type=0&enroll_time=&albumname=" +
                              common::text::form_encode(name) +
                              "&albumdesc=&albumclass=100&priv=1&question=&answer=&whiteList=&"
                              "bitmap=10000000&uin=12345&hostUin=12345&format=fs&inCharset=utf-8&"
                              "outCharset=utf-8&notice=0&callbackFun=_Callback&plat=qzone&source="
                              "qzone&appid=4");
  // Listing again shows that the album was really stored, behind the one that was there before.
  auto again = qzone::list_qzone_albums(login_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["data"]["albumList"][1]["name"], name);

  // Two answers for the two calls that follow: an empty body passes as success, a redirect is a
  // failure.
  answer("create", Json::array({{{"body", ""}}, {{"status", 302}}}));
  EXPECT_EQ(text_of(qzone::create_qzone_album(login_, "x")), R"({"code":0})");
  EXPECT_EQ(text_of(qzone::create_qzone_album(login_, "x")), "创建相册失败：HTTP 302 Found");
  answer("albums",
         Json::array({{{"status", 302}}, {{"body", "shine0({\"code\":-1,\"message\":\"忙\"})"}}}));
  EXPECT_EQ(text_of(qzone::list_qzone_albums(login_)), "获取相册列表失败：HTTP 302 Found");
  EXPECT_EQ(text_of(qzone::list_qzone_albums(login_)), "QQ 空间接口返回错误 -1：忙");
}

TEST_F(RecycleRequest, RestoringAnAlbum) {
  // The ID has spaces around it on purpose: it is refused only when blank and otherwise sent as it
  // stands, +V1+ in the form.
  fake_.set_state({{"photo", {{"recycleAlbums", {{{"id", " V1 "}}}}}}});
  auto restored = qzone::recover_recycle_album(login_, "sig", " V1 ");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["data"]["succ_num"], 1);
  const Json post = last_request();
  EXPECT_EQ(post["url"],
            "https://" + kUser + kProxy + "/cgi-bin/common/cgi_recover_album_v2?g_tk=" + g_tk());
  EXPECT_EQ(post["body"],
            "inCharset=utf-8&outCharset=utf-8&hostUin=12345&notice=0&callbackFun=_Callback&"
            "format=fs&plat=qzone&source=qzone&appid=4&uin=12345&albumId=+V1+&pwd2sig=sig&"
            "qzreferrer=https%3A%2F%2Fuser.qzone.qq.com%2F12345");

  // An album counts as restored when succ_num is 1 and nothing failed. Missing counts and the
  // string "1" are taken as 0, so even an answer with code 0, or an empty one, is a failure
  // without a count. The 500 case quotes no body, unlike the photo call further down.
  const std::pair<Json, std::string> counts[] = {
      {{{"body", R"({"code":0,"data":{"succ_num":1}})"}}, R"({"code":0,"data":{"succ_num":1}})"},
      {{{"body", R"({"code":0})"}}, "相册恢复未完成：成功 0 个，失败 0 个"},
      {{{"body", ""}}, "相册恢复未完成：成功 0 个，失败 0 个"},
      {{{"body", R"({"code":0,"data":{"succ_num":"1"}})"}}, "相册恢复未完成：成功 0 个，失败 0 个"},
      {{{"body", R"({"code":0,"data":{"succ_num":1,"fail_num":1}})"}},
       "相册恢复未完成：成功 1 个，失败 1 个"},
      {{{"body",
         R"(<script>frameElement.callback({"code":0,"data":{"succ_num":1,"fail_num":0}})</script>)"}},
       R"({"code":0,"data":{"fail_num":0,"succ_num":1}})"},
      {{{"status", 500}, {"body", repeat("错", 400)}},
       "恢复相册失败：HTTP 500 Internal Server Error"},
      {{{"body", R"({"code":-4001,"message":"独立密码验证已过期"})"}},
       "QQ 空间接口返回错误 -4001：独立密码验证已过期"},
  };
  for (const auto& [fixed, expected] : counts) {
    answer("recoverAlbum", Json::array({fixed}));
    EXPECT_EQ(text_of(qzone::recover_recycle_album(login_, "sig", "V1")), expected) << fixed;
  }
}

TEST_F(RecycleRequest, RestoringPhotos) {
  fake_.set_state({{"photo",
                    {{"recyclePhotos",
                      {{{"lloc", "a"}, {"albumId", "V1"}}, {{"lloc", "b"}, {"albumId", "V1"}}}}}}});
  // A blank signature is not refused here as it is for albums, but sent as "+".
  auto restored = qzone::recover_recycle_photos(login_, " ", "V1", "T9", {"a", "b"});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["data"]["succ_num"], 2);
  // albumId names the target, T9. The source stands in picList as V1, an encoded "@", and then the
  // photo IDs joined by "_".
  EXPECT_EQ(last_request()["body"],
            "uin=12345&hostUin=12345&albumId=T9&picList=V1%40a_b&pwd2sig=+&format=fs&inCharset="
            "utf-8&outCharset=utf-8&notice=0&callbackFun=_Callback&plat=qzone&source=qzone&appid=4&"
            "qzreferrer=https%3A%2F%2Fuser.qzone.qq.com%2F12345");

  answer("recoverPhotos", Json::array({{{"body", ""}}}));
  // Neither duplicates nor empty IDs are removed: "a", "a" and "" become a_a_ with a trailing
  // separator.
  EXPECT_EQ(text_of(qzone::recover_recycle_photos(login_, "s", "V1", "T9", {"a", "a", ""})),
            R"({"code":0})");
  EXPECT_TRUE(last_request()["body"].get<std::string>().find("&picList=V1%40a_a_&") !=
              std::string::npos);

  const std::string gbk_page = "PGgxPrf+zvHG97TtzvM8L2gxPg==";  // "<h1>服务器错误</h1>" in GBK
  // Three photos are asked for. A missing count is worked out from the other and does not go below
  // zero: succ_num 2 gives 1 failed, fail_num 5 gives 0 restored. When both are there they are
  // used as sent, even if 2 and 7 do not add up. A succ_num of 5 is a failure although none
  // failed, as it is not 3. With neither count the answer passes, unlike for an album. A failed
  // status quotes up to 300 characters of the body, decoded from its charset first.
  const std::pair<Json, std::string> counts[] = {
      {{{"body", R"({"code":0,"data":{"succ_num":2}})"}},
       "照片恢复未完成：请求 3 张，成功 2 张，失败 1 张"},
      {{{"body", R"({"code":0,"data":{"succ_num":5}})"}},
       "照片恢复未完成：请求 3 张，成功 5 张，失败 0 张"},
      {{{"body", R"({"code":0,"data":{"succ_num":2,"fail_num":7}})"}},
       "照片恢复未完成：请求 3 张，成功 2 张，失败 7 张"},
      // QQ's failed count alone is a failure too.
      {{{"body", R"({"code":0,"data":{"fail_num":1}})"}},
       "照片恢复未完成：请求 3 张，成功 2 张，失败 1 张"},
      {{{"body", R"({"code":0,"data":{"fail_num":5}})"}},
       "照片恢复未完成：请求 3 张，成功 0 张，失败 5 张"},
      {{{"body", R"({"code":0,"data":{"succ_num":3,"fail_num":1}})"}},
       "照片恢复未完成：请求 3 张，成功 3 张，失败 1 张"},
      {{{"body", R"({"code":0,"data":{"succ_num":3,"fail_num":0}})"}},
       R"({"code":0,"data":{"fail_num":0,"succ_num":3}})"},
      {{{"body", R"({"code":0,"data":{"succ_num":-1,"fail_num":0.0}})"}},
       R"({"code":0,"data":{"fail_num":0.0,"succ_num":-1}})"},
      {{{"body", R"({"code":0})"}}, R"({"code":0})"},
      {{{"status", 500}, {"body", repeat("错", 400)}},
       "恢复照片失败：HTTP 500 Internal Server Error " + repeat("错", 300)},
      {{{"status", 502},
        {"headers", {{"Content-Type", "text/html; charset=GBK"}}},
        {"bodyBase64", gbk_page}},
       "恢复照片失败：HTTP 502 Bad Gateway <h1>服务器错误</h1>"},
  };
  for (const auto& [fixed, expected] : counts) {
    answer("recoverPhotos", Json::array({fixed}));
    EXPECT_EQ(text_of(qzone::recover_recycle_photos(login_, "s", "V1", "T9", {"a", "b", "c"})),
              expected)
        << fixed;
  }
}

// The host must be qq.com or qpic.cn or end in one of them after a dot, judged once the address is
// parsed: %61 is decoded to "a", capitals are lowered, and text before "@" is not the host. A
// trailing dot is refused. The host is checked before the scheme, so ftp at an accepted host fails
// in the client while gopher at another host fails the host rule. Accepted http addresses are
// fetched over https, and the fragment is dropped.
TEST_F(RecycleRequest, PreviewHostRule) {
  const char* kNotQq = "照片缩略图地址不是 QQ 图片域名";
  const char* kInvalid = "照片缩略图地址无效";
  const std::pair<const char*, std::string> cases[] = {
      {"https://A2.QPIC.CN/psc/x.jpg", "https://a2.qpic.cn/psc/x.jpg"},
      {"https://qq.com/x", "https://qq.com/x"},
      {"http://photo.qq.com/x?k=1#top", "https://photo.qq.com/x?k=1"},
      {"https://%612.qpic.cn/y", "https://a2.qpic.cn/y"},
      {"https://photo.qq.com./x", kNotQq},
      {"https://evilqq.com/x", kNotQq},
      {"https://qq.com.evil.com/x", kNotQq},
      {"https://qpic.cn.evil.com/x", kNotQq},
      {"https://photo.qq.com%2Eevil.com/x", kNotQq},
      {"https://qq.com@evil.com/x", kNotQq},
      {"https://127.0.0.1/x", kNotQq},
      {"https://0x7f000001/x", kNotQq},
      {"https://[::1]/x", kNotQq},
      {"data:image/png;base64,AAAA", kNotQq},
      {"file:///etc/passwd", kNotQq},
      {"/relative/x.jpg", kInvalid},
      {"a1.qpic.cn/x.jpg", kInvalid},
      {"https://a1.qpic.cn:99999/x", kInvalid},
      {"ftp://photo.qq.com/x", "读取照片缩略图失败：unsupported URL scheme \"ftp\""},
      // A scheme the client does not fetch is its failure, whatever kind of host the URL has.
      {"gopher://a2.qpic.cn/x", "读取照片缩略图失败：unsupported URL scheme \"gopher\""},
      {"dict://photo.qq.com:11111/x", "读取照片缩略图失败：unsupported URL scheme \"dict\""},
      {"gopher://evil.com/x", kNotQq},
      // A NUL in the host, decoded, ends nothing: the host is refused whole.
      {"https://\uFF41.qpic.cn%00.evil.com/x", kInvalid},
      {"https://qq.com%00\uFF41.evil.com/x", kInvalid},
  };
  for (const auto& [input, expected] : cases) {
    // Reset for each case, so the request counts below belong to this address alone; that also
    // wipes the account, which has to be set again.
    fake_.reset();
    fake_.set_state({{"photo", {{"uin", "12345"}, {"cookie", kCookie}, {"userAgent", kUa}}}});
    const std::string got = text_of(qzone::load_recycle_photo_preview(login_, input));
    if (expected.starts_with("https://")) {
      // iVBOR is how the base64 of a PNG signature begins, so this shows image bytes and not an
      // error page.
      EXPECT_TRUE(got.starts_with("data:image/png;base64,iVBOR")) << input << ": " << got;
      ASSERT_EQ(fake_.requests().size(), 1u) << input;
      EXPECT_EQ(last_request()["url"], expected) << input;
    } else {
      EXPECT_EQ(got, expected) << input;
      // Refused addresses must fail before anything is sent.
      EXPECT_EQ(fake_.requests().size(), 0u) << input;
    }
  }
}

TEST_F(RecycleRequest, PreviewAnswers) {
  // The query must not turn up in messages: the failure for the oversized body names the address
  // only up to /thumb/1.
  const std::string url = "https://b2.qpic.cn/thumb/1?sig=secret";
  // A missing Content-Type becomes image/jpeg, and parameters after the semicolon are cut off. The
  // type is not checked for being an image, and an empty body still gives a data address with
  // nothing after the comma.
  const std::pair<Json, std::string> cases[] = {
      {{{"headers", Json::array()}, {"body", "abc"}}, "data:image/jpeg;base64,YWJj"},
      {{{"headers", {{"Content-Type", "image/png; charset=x"}}}, {"body", "abc"}},
       "data:image/png;base64,YWJj"},
      {{{"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>"}},
       "data:text/html;base64,PHA+"},
      {{{"headers", Json::array()}, {"body", ""}}, "data:image/jpeg;base64,"},
      {{{"status", 404}, {"body", "missing"}}, "读取照片缩略图失败：HTTP 404 Not Found"},
      {{{"status", 302}, {"headers", {{"Location", "https://evil.com/"}}}},
       "读取照片缩略图失败：HTTP 302 Found"},
      {{{"headers", {{"Content-Length", "60000000"}}}, {"body", "x"}},
       "读取照片缩略图失败：response body larger than 52428800 bytes (https://b2.qpic.cn/thumb/1)"},
      // The status is looked at before the announced length.
      {{{"status", 404}, {"headers", {{"Content-Length", "60000000"}}}, {"body", "x"}},
       "读取照片缩略图失败：HTTP 404 Not Found"},
  };
  for (const auto& [fixed, expected] : cases) {
    answer("thumbnail", Json::array({fixed}));
    EXPECT_EQ(text_of(qzone::load_recycle_photo_preview(login_, url)), expected) << fixed;
  }
  // Only a missing header or one with non-ASCII bytes falls back to image/jpeg. An empty header
  // stays empty, and the cut at ";" trims nothing, so the space before it remains.
  EXPECT_EQ(qzone::preview_media_type(std::nullopt), "image/jpeg");
  EXPECT_EQ(qzone::preview_media_type(""), "");
  EXPECT_EQ(qzone::preview_media_type("image/webp ;q=1"), "image/webp ");
  EXPECT_EQ(qzone::preview_media_type("image/\tgif"), "image/\tgif");
  EXPECT_EQ(qzone::preview_media_type("image/p\xC3\xA9ng"), "image/jpeg");
}

// Outside text quoted in a failure stops at 200 characters, however long the address.
TEST_F(RecycleRequest, PreviewFailuresQuoteAtMost200Characters) {
  const std::string long_path = repeat("p", 10 * 1024 * 1024);
  const std::string long_scheme = repeat("g", 100'000);
  // One address is long in its path and passes the host rule, the other is long in its scheme;
  // both lengths end up in the client's failure text.
  const std::pair<std::string, std::string> cases[] = {
      {"https://b2.qpic.cn/" + long_path, "读取照片缩略图失败："},
      {long_scheme + "://b2.qpic.cn/x", "读取照片缩略图失败：unsupported URL scheme \""},
  };
  for (const auto& [url, starts] : cases) {
    const std::string got = text_of(qzone::load_recycle_photo_preview(login_, url));
    EXPECT_TRUE(got.starts_with(starts)) << got.substr(0, 300);
    // 300 leaves room for the fixed wording around the quoted 200 characters. The printed excerpts
    // are cut as well, so a failing check does not dump ten megabytes.
    EXPECT_LT(common::text::char_count(got), 300u) << got.substr(0, 300);
    EXPECT_NE(got.find("…"), std::string::npos) << got.substr(0, 300);
  }
}

// The body cap holds at its edge, and also for an answer that does not announce its length.
TEST_F(RecycleRequest, BodyCapAtItsEdge) {
  const std::string head = R"({"code":0,"data":{"pad":")";
  const std::string tail = R"("}})";
  // Head and tail take 25 and 3 bytes, so 52,428,772 characters of padding make the body exactly
  // the cap.
  const size_t pad = qzone::kRecycleBodyCap - head.size() - tail.size();
  // The fake builds the padding from padCount, so the state sent to it stays small.
  const Json exactly_the_cap = {{"body", head}, {"pad", "x"}, {"padCount", pad}, {"tail", tail}};
  answer("alist", Json::array({exactly_the_cap}));
  auto albums = qzone::list_recycle_albums(login_, "sig");
  ASSERT_TRUE(albums) << albums.error().substr(0, 300);
  // get_ref looks at the string in place; get would copy fifty megabytes just to measure it.
  EXPECT_EQ((*albums)["data"]["pad"].get_ref<const std::string&>().size(), pad);

  const std::string too_large =
      "读取相册回收站响应失败：response body larger than 52428800 bytes (https://" + kUser +
      kAlist + ")";
  Json one_more = exactly_the_cap;
  // One byte over the cap, with its length announced, so it can be refused from the header.
  one_more["padCount"] = pad + 1;
  Json one_more_unannounced = one_more;
  // Without Content-Length the excess shows only while the body is being read, and the message
  // must still be the same.
  one_more_unannounced["noContentLength"] = true;
  // One answer for each of the two calls below, in this order.
  answer("alist", Json::array({one_more, one_more_unannounced}));
  // Cut: a failure would otherwise print fifty megabytes.
  EXPECT_EQ(text_of(qzone::list_recycle_albums(login_, "sig")).substr(0, 300), too_large);
  EXPECT_EQ(text_of(qzone::list_recycle_albums(login_, "sig")).substr(0, 300), too_large);
}

}  // namespace
