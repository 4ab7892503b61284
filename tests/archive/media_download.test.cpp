/*
 * Checks the downloading of archived pictures and videos, from byte-level helpers up to whole
 * commands. The plain tests cover format detection, placeholders, the lookup on disk and the
 * Cookie rule. The fixture tests store a post whose JSON lists addresses, script a fake media
 * server, run a load command, and then compare the answer, the files on disk and the server's
 * request log. The fake is shared between tests, so it is reset before each scenario. The tests
 * with parallel calls store their posts and run close_seed() before the first call starts.
 */
#include "archive/media_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/registry.h"
#include "archive/media_paths.h"
#include "browse_fixture.h"
#include "support/fakeqq.h"

namespace browsetest {
namespace {

using common::Json;
using testsupport::FakeQq;

// Takes ints because a value such as 0xFF does not fit a signed char in a braced list; the cast
// keeps the low byte. The tail appends readable text, so {0, 0, 0, 0x20} with "ftypavis" gives
// twelve bytes.
std::string bytes_of(std::initializer_list<int> values, std::string_view tail = {}) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out + std::string(tail);
}

// A GIF head of this version and size, padded to the length.
std::string gif(std::string_view version, unsigned width, unsigned height, size_t length) {
  std::string b(length, '\0');
  // The version must be exactly six characters, or the replacement would change the length of the
  // string and shift the size fields behind it.
  b.replace(0, 6, version);
  // GIF stores width and height as 16-bit values with the low byte first: 340 is 0x0154, so b[6]
  // becomes 0x54 and b[7] becomes 0x01.
  b[6] = static_cast<char>(width & 0xff);
  b[7] = static_cast<char>(width >> 8);
  b[8] = static_cast<char>(height & 0xff);
  // For a length of 9 this index is the string's terminator. Writing there is allowed only because
  // the high byte of a height below 256 is zero.
  b[9] = static_cast<char>(height >> 8);
  return b;
}

TEST(PictureChecks, ExtensionFromTheFirstBytes) {
  // Several rows stop one byte short of a signature: two of the three JPEG bytes, seven of the
  // eight PNG bytes, five of the six GIF bytes. Those must give nullopt, while bytes after a
  // complete signature change nothing. For ftyp files the brand decides: avif and avis are taken,
  // heic is not.
  const struct {
    std::string bytes;
    std::optional<std::string> extension;
  } cases[] = {
      {"BM", "bmp"},
      {"B", std::nullopt},
      {"", std::nullopt},
      {bytes_of({0xFF, 0xD8, 0xFF}), "jpg"},
      {bytes_of({0xFF, 0xD8}), std::nullopt},
      {bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "png"},
      {bytes_of({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), std::nullopt},
      {"GIF87", std::nullopt},
      {"GIF89a", "gif"},
      {"GIF87a and more", "gif"},
      {"GIF88a......", std::nullopt},
      {"BMP header", "bmp"},
      {"RIFF\x10\x00\x00\x00WEB", std::nullopt},  // eleven bytes
      {std::string("RIFF\x10\x00\x00\x00WEBP", 12), "webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVE", 12), std::nullopt},
      {bytes_of({0, 0, 0, 0x20}, "ftypavis"), "avif"},
      {bytes_of({0, 0, 0, 0x20}, "ftypavif"), "avif"},
      {bytes_of({0, 0, 0, 0x20}, "ftypheic"), std::nullopt},
      {"<!DOCTYPE html>", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::archived_image_extension(c.bytes), c.extension) << c.bytes;
  }
}

TEST(PictureChecks, PlaceholdersMatchLengthVersionAndSizeTogether) {
  // A placeholder is recognised by version, width, height and total length together, and each
  // refused row breaks that combination. The nine-byte row ends before the height field is
  // complete, so the check must also cope with input shorter than the header it reads.
  const struct {
    std::string bytes;
    bool placeholder;
  } cases[] = {
      {gif("GIF87a", 98, 98, 1547), true},    {gif("GIF87a", 99, 99, 1643), true},
      {gif("GIF89a", 340, 320, 2038), true},  {gif("GIF89a", 340, 320, 2687), true},
      {gif("GIF89a", 98, 98, 1547), false},    // version must be 87a
      {gif("GIF87a", 98, 98, 1548), false},    // one byte too long
      {gif("GIF89a", 320, 340, 2038), false},  // width and height swapped
      {gif("GIF87a", 99, 98, 1643), false},   {gif("GIF87a", 98, 98, 9).substr(0, 9), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::is_qq_missing_image_placeholder(c.bytes), c.placeholder)
        << c.bytes.size() << " bytes";
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and
  // callers can read the file or its size straight away.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, which then fails the caller's
  // comparison instead of throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PictureChecks, ExistingPictureSkipsSmallFilesAndDeletesPlaceholders) {
  const fs::path folder =
      fs::temp_directory_path() / ("ostrevane-pictures-" + std::to_string(::getpid()));
  // The process id keeps parallel runs apart, but ids are reused, so a folder left by an earlier
  // run is cleared first.
  fs::remove_all(folder);
  // The 20-byte file is passed over but stays on disk. The 2048 filler bytes are accepted although
  // they are no PNG: the lookup goes by name, size and the placeholder check, not by the format's
  // signature.
  write_file(folder / "7-0.jpg", std::string(20, 'x'));
  write_file(folder / "7-0.png", std::string(2048, 'p'));
  EXPECT_EQ(archive::existing_archived_image(folder, "7-0"), folder / "7-0.png");
  EXPECT_TRUE(fs::exists(folder / "7-0.jpg"));

  write_file(folder / "8-0.gif", gif("GIF87a", 98, 98, 1547));
  // 64 bytes are enough to count as a picture. With the 32-byte file that a later test expects to
  // be refused, this puts the limit above 32 and no higher than 64.
  write_file(folder / "8-0.webp", std::string(64, 'w'));
  EXPECT_EQ(archive::existing_archived_image(folder, "8-0"), folder / "8-0.webp");
  EXPECT_FALSE(fs::exists(folder / "8-0.gif"));

  // Here the placeholder is the only candidate, so the lookup deletes it and reports that nothing
  // is cached.
  write_file(folder / "9-0.gif", gif("GIF89a", 340, 320, 2687));
  EXPECT_EQ(archive::existing_archived_image(folder, "9-0"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / "9-0.gif"));

  write_file(folder / "9-1.gif", gif("GIF89a", 340, 320, 2688));  // a real GIF of that size
  EXPECT_EQ(archive::existing_archived_image(folder, "9-1"), folder / "9-1.gif");
  EXPECT_EQ(archive::existing_archived_image(folder, "10-0"), std::nullopt);
  fs::remove_all(folder);
}

TEST(PictureChecks, SessionCookieGoesOnlyToQqHttpsHosts) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://a1.qpic.cn/psc?/x/1.jpg", true},
      {"https://qpic.cn/x", true},
      {"https://photovideo.photo.qq.com/v.mp4", true},
      {"https://QQ.COM:8443/x", true},
      {"http://a1.qpic.cn/x", false},
      {"https://evilqq.com/x", false},
      {"https://qq.com.example.net/x", false},
      {"https://notqpic.cn/x", false},
      {"https://qq.com@media.example.net/x", false},
      {"https://127.0.0.1/x", false},
      {"ftp://a1.qpic.cn/x", false},
      {"//a1.qpic.cn/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::may_send_session_cookie(c.url), c.allowed) << c.url;
  }
}

// The commands against the fake QQ media servers.
class DownloadTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    archive::register_download_commands(*dispatcher_);
    // Without this, routes and logged requests of an earlier test would still be there, and the
    // exact comparisons of attempts() would fail.
    fake_.reset();
  }

  // Maps "host/path" to a scripted answer; an address with no entry is answered with 404. The port
  // is not part of the key, so a request to a1.qpic.cn:8443/q is served by the entry a1.qpic.cn/q.
  void serve(const Json& media) { fake_.set_state({{"media", media}}); }

  // "host/path C R" per media request, in order (C: Cookie sent, R: Referer sent).
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const Json& r : fake_.requests()) {
      std::string url = r["url"];
      // Drops the scheme, so http and https requests to one host look the same in the result,
      // while a port stays visible.
      std::string line = url.substr(url.find("://") + 3);
      bool cookie = false, referer = false;
      for (const Json& h : r["headers"]) {
        std::string name = h[0];
        // Header names are case-insensitive in HTTP, so they are compared in lower case. The cast
        // to unsigned char is needed because tolower is undefined for negative values other than
        // EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        cookie = cookie || name == "cookie";
        referer = referer || name == "referer";
      }
      out.push_back(line + (cookie ? " C" : " -") + (referer ? "R" : "-"));
    }
    return out;
  }

  // The outer position becomes the pictureIndex of the command, and the inner list holds the
  // candidate addresses of that picture in the order they are tried.
  static std::string pictures(std::vector<std::vector<std::string>> per_picture) {
    Json pics = Json::array();
    for (const auto& urls : per_picture) {
      Json photourl = Json::array();
      for (const auto& u : urls) photourl.push_back({{"url", u}});
      pics.push_back({{"photourl", photourl}});
    }
    return Json{{"picdata", {{"pic", pics}}}}.dump();
  }

  std::string image(int64_t id, uint64_t index) {
    return text("load_archived_image", R"({"id":)" + std::to_string(id) + R"(,"pictureIndex":)" +
                                           std::to_string(index) + "}");
  }
  std::string video(int64_t id) {
    return text("load_archived_video", R"({"id":)" + std::to_string(id) + "}");
  }
  // The answered path without its JSON quotes, or the "ERR …" text.
  static std::string unquoted(const std::string& answer) {
    // An error answer is not JSON and would make the parser throw, so it is returned before
    // parsing.
    if (answer.starts_with("ERR ")) return answer;
    return Json::parse(answer).get<std::string>();
  }
  // Pictures are kept in one folder per account, so their file names need only the post and the
  // picture index. Videos of every account share one cache folder, which is why their names begin
  // with the owner.
  fs::path images() const { return host_->data() / archive::kImagesFolder / kOwner; }
  fs::path videos() const { return host_->cache() / archive::kVideosFolder; }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a folder that does not exist yet gives an empty list instead of
    // an exception. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  // Media requests the fake is answering right now.
  int in_flight() {
    Json stats = fake_.state()["mediaStats"];
    // A state that holds no statistics object counts as zero, so the polling loops simply keep
    // waiting.
    return stats.is_object() ? stats.value("inFlight", 0) : 0;
  }

  FakeQq& fake_ = FakeQq::shared();
};

// The reason of the last failed attempt follows this prefix. Answers are compared by their
// beginning in the tables, so a row may stop where the wording depends on the transport, as the
// cut body does.
const std::string kAllFailed = "ERR 所有 QQ 图片地址均加载失败：";

// Each address is tried with Cookie and Referer, with Cookie only, with Referer only, and with
// neither, before the next address gets its turn; the first complete picture ends the search. An
// address that may not receive the Cookie skips the first two combinations, so it costs two
// requests instead of four. When everything fails, only the last reason is reported.
TEST_F(DownloadTest, PictureAttemptsAndTheirOutcomes) {
  const Json png = {{"body", "png"}};
  // A followed redirect is logged as a line of its own, right after the request that caused it. In
  // the row with /away, the first two attempts reach media.example.net without the Cookie and get
  // HTML. The third and fourth carry no Cookie, which the route requires, so they are refused and
  // no redirect line follows. On b1.qpic.cn the redirect stays on the same origin, and the Cookie
  // goes along.
  const struct Case {
    const char* name;
    std::vector<std::string> urls;
    Json media;
    std::string answer;  // the saved file's name, or the error
    std::vector<std::string> attempts;
  } cases[] = {
      {"first attempt",
       {"https://a1.qpic.cn/1.jpg"},
       {{"a1.qpic.cn/1.jpg", {{"body", "jpeg"}}}},
       "1.jpg",
       {"a1.qpic.cn/1.jpg CR"}},
      {"a png behind a .jpg address keeps its own extension",
       {"https://a1.qpic.cn/2.jpg"},
       {{"a1.qpic.cn/2.jpg", png}},
       "2.png",
       {"a1.qpic.cn/2.jpg CR"}},
      {"refused with a Referer: saved on attempt 2",
       {"https://a1.qpic.cn/3"},
       {{"a1.qpic.cn/3", {{"body", "webp"}, {"referer", "refused"}}}},
       "3.webp",
       {"a1.qpic.cn/3 CR", "a1.qpic.cn/3 C-"}},
      {"HTML answers move on to the next combination and address",
       {"https://a1.qpic.cn/html", "https://b1.qpic.cn/4"},
       {{"a1.qpic.cn/html", {{"body", "html"}, {"type", "text/html"}}},
        {"b1.qpic.cn/4", {{"body", "avif"}}}},
       "4.avif",
       {"a1.qpic.cn/html CR", "a1.qpic.cn/html C-", "a1.qpic.cn/html -R", "a1.qpic.cn/html --",
        "b1.qpic.cn/4 CR"}},
      {"two addresses of 404: eight attempts, the last failure reported",
       {"https://a1.qpic.cn/gone", "https://b1.qpic.cn/gone"},
       Json::object(),
       kAllFailed + "HTTP 404 Not Found",
       {"a1.qpic.cn/gone CR", "a1.qpic.cn/gone C-", "a1.qpic.cn/gone -R", "a1.qpic.cn/gone --",
        "b1.qpic.cn/gone CR", "b1.qpic.cn/gone C-", "b1.qpic.cn/gone -R", "b1.qpic.cn/gone --"}},
      {"a placeholder is never saved",
       {"https://m.qpic.cn/ph"},
       {{"m.qpic.cn/ph", {{"body", "placeholder-98"}, {"type", "image/gif"}}}},
       kAllFailed + "QQ 返回了图片不存在占位图",
       {"m.qpic.cn/ph CR", "m.qpic.cn/ph C-", "m.qpic.cn/ph -R", "m.qpic.cn/ph --"}},
      {"a declared length one past 50 MiB is refused unread, the next attempt follows",
       {"https://a1.qpic.cn/big"},
       {{"a1.qpic.cn/big", {{"body", "jpeg"}, {"length", 52428801}}}},
       kAllFailed + "图片超过 50 MB 安全限制",
       {"a1.qpic.cn/big CR", "a1.qpic.cn/big C-", "a1.qpic.cn/big -R", "a1.qpic.cn/big --"}},
      {"an undeclared length is counted and stopped past 50 MiB",
       {"https://a1.qpic.cn/endless"},
       {{"a1.qpic.cn/endless",
         {{"size", 60 * 1024 * 1024}, {"length", nullptr}, {"cookie", "refused"}}}},
       kAllFailed + "图片超过 50 MB 安全限制",
       {"a1.qpic.cn/endless CR", "a1.qpic.cn/endless C-", "a1.qpic.cn/endless -R",
        "a1.qpic.cn/endless --"}},
      {"a cut body",
       {"https://a1.qpic.cn/cut"},
       {{"a1.qpic.cn/cut", {{"body", "jpeg"}, {"cut", true}}}},
       kAllFailed + "读取图片数据失败：",
       {"a1.qpic.cn/cut CR", "a1.qpic.cn/cut C-", "a1.qpic.cn/cut -R", "a1.qpic.cn/cut --"}},
      {"an address outside QQ's domains gets no Cookie attempts",
       {"https://media.example.net/5", "https://evilqq.com/5", "http://a1.qpic.cn/5"},
       {{"a1.qpic.cn/5", png}},
       "5.png",
       {"media.example.net/5 -R", "media.example.net/5 --", "evilqq.com/5 -R", "evilqq.com/5 --",
        "a1.qpic.cn/5 -R"}},
      {"the Cookie does not follow a redirect to another host, but stays on the same host",
       {"https://a1.qpic.cn/away", "https://b1.qpic.cn/moved"},
       {{"a1.qpic.cn/away", {{"redirect", "https://media.example.net/6"}, {"cookie", "required"}}},
        {"media.example.net/6", {{"body", "html"}, {"type", "text/html"}}},
        {"b1.qpic.cn/moved", {{"redirect", "/6"}}},
        {"b1.qpic.cn/6", {{"body", "bmp"}, {"cookie", "required"}}}},
       "6.bmp",
       {"a1.qpic.cn/away CR", "media.example.net/6 -R", "a1.qpic.cn/away C-",
        "media.example.net/6 --", "a1.qpic.cn/away -R", "a1.qpic.cn/away --", "b1.qpic.cn/moved CR",
        "b1.qpic.cn/6 CR"}},
      {"a redirect to another port of the same host is another origin: no Cookie there",
       {"https://a1.qpic.cn/p"},
       {{"a1.qpic.cn/p", {{"redirect", "https://a1.qpic.cn:8443/q"}}},
        {"a1.qpic.cn/q", {{"body", "png"}}}},
       "p.png",
       {"a1.qpic.cn/p CR", "a1.qpic.cn:8443/q -R"}},
      {"only http and https addresses are requested",
       {"ftp://a1.qpic.cn/7", "file:///etc/passwd"},
       Json::object(),
       kAllFailed + "请求图片失败：not an http or https address",
       {}},
  };
  // Gives each row its own cell. As each row also stores a new post, a picture saved by an earlier
  // row cannot answer a later one from the cache.
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the request log before the new routes are set, so attempts() lists this row's
    // requests only.
    fake_.reset();
    serve(c.media);
    const int64_t post =
        add_post({.cell = "c" + std::to_string(id++), .pictures_json = pictures({c.urls})});
    std::string answer = unquoted(image(post, 0));
    if (!c.answer.starts_with("ERR ")) {
      // The number before the dot is only a label. From "2.png" this takes ".png", and the real
      // name is built from the post id: for post 12 it would be 12-0.png.
      const std::string extension = c.answer.substr(c.answer.find('.'));
      EXPECT_EQ(answer, (images() / (std::to_string(post) + "-0" + extension)).string());
      // Checks the saved bytes as well as the name, so a PNG saved under another extension would
      // fail. substr(1) removes the dot, which the detected extension does not have.
      EXPECT_EQ(archive::archived_image_extension(read_file(answer)), extension.substr(1));
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    }
    // Compares the whole sequence, so a request too many, too few or out of order fails the row
    // even when the answer is right.
    EXPECT_EQ(attempts(), c.attempts);
  }
  // Nothing but complete pictures is left behind.
  for (const std::string& name : names(images())) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(DownloadTest, PictureRequestHeaders) {
  serve({{"a1.qpic.cn/h", {{"body", "gif"}, {"type", "image/gif"}}}});
  const int64_t post = add_post({.cell = "h", .pictures_json = pictures({{"//a1.qpic.cn/h"}})});
  EXPECT_EQ(unquoted(image(post, 0)), (images() / (std::to_string(post) + "-0.gif")).string());
  Json log = fake_.requests();
  // Stops the test here if the count is wrong, because the next lines index the first entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["url"], "https://a1.qpic.cn/h");
  // The log keeps headers as an ordered list of pairs, so an added, missing or reordered header
  // fails this comparison.
  EXPECT_EQ(log[0]["headers"], Json::parse(R"([["Host","a1.qpic.cn"],["User-Agent","test"],
              ["Accept","image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8"],
              ["Accept-Language","zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5"],
              ["Cookie","p_skey=key; uin=o10001"],["Referer","https://user.qzone.qq.com/"]])"));
}

TEST_F(DownloadTest, ExactlyFiftyMebibytesDeclaredIsAccepted) {
  // 52428800 is 50 * 1024 * 1024. Together with the row for 52428801 in the attempts table this
  // fixes the limit as inclusive.
  serve({{"a1.qpic.cn/50m", {{"body", "jpeg"}, {"length", 52428800}}}});
  const int64_t post =
      add_post({.cell = "big", .pictures_json = pictures({{"https://a1.qpic.cn/50m"}})});
  const std::string path = unquoted(image(post, 0));
  EXPECT_EQ(path, (images() / (std::to_string(post) + "-0.jpg")).string());
  EXPECT_EQ(fs::file_size(path), 52428800u);
}

TEST_F(DownloadTest, PictureCacheAndItsRefusals) {
  const int64_t post = add_post(
      {.cell = "p",
       .pictures_json = pictures(
           {{"https://a1.qpic.cn/p0"}, {"https://a1.qpic.cn/p1"}, {"https://a1.qpic.cn/p2"}})});
  const std::string id = std::to_string(post);
  // A cached picture is answered without the database: even a post that is not there.
  write_file(images() / "57-2.png", std::string(10240, 'p'));
  EXPECT_EQ(unquoted(image(57, 2)), (images() / "57-2.png").string());

  serve({{"a1.qpic.cn/p0", {{"body", "jpeg"}}}, {"a1.qpic.cn/p1", {{"body", "png"}}}});
  // The file that is too small is replaced in place, because the download is a JPEG too. The
  // placeholder under index 1 has another extension than the downloaded PNG, so it has to be
  // deleted, or two files would stand for one picture.
  write_file(images() / (id + "-0.jpg"), std::string(32, 'x'));  // too small to count
  write_file(images() / (id + "-1.gif"), gif("GIF87a", 99, 99, 1643));
  EXPECT_EQ(unquoted(image(post, 0)), (images() / (id + "-0.jpg")).string());
  EXPECT_GT(fs::file_size(images() / (id + "-0.jpg")), 32u);
  EXPECT_EQ(unquoted(image(post, 1)), (images() / (id + "-1.png")).string());
  EXPECT_FALSE(fs::exists(images() / (id + "-1.gif")));
  EXPECT_EQ(attempts(), (std::vector<std::string>{"a1.qpic.cn/p0 CR", "a1.qpic.cn/p1 CR"}));

  // The second call for the same picture makes no request.
  EXPECT_EQ(unquoted(image(post, 1)), (images() / (id + "-1.png")).string());
  EXPECT_EQ(fake_.requests().size(), 2u);

  // The next four refusals come in two kinds. An index past the last picture and a post without
  // pictures both report that no address is stored. A post of another owner and an id that does
  // not exist share one message. None of them sends a request.
  const int64_t foreign = add_post(
      {.cell = "f", .pictures_json = pictures({{"https://a1.qpic.cn/p0"}}), .owner = "99999"});
  const int64_t bare = add_post({.cell = "n"});
  EXPECT_EQ(image(post, 3), "ERR 该图片没有保存可用的 QQ 地址");
  EXPECT_EQ(image(bare, 0), "ERR 该图片没有保存可用的 QQ 地址");
  EXPECT_EQ(image(foreign, 0), "ERR 当前账号中不存在这条图片归档");
  EXPECT_EQ(image(987654, 0), "ERR 当前账号中不存在这条图片归档");
  EXPECT_EQ(fake_.requests().size(), 2u);
  // Signing out comes last because it affects the calls after it. Picture 0 is already on disk by
  // now, so the refusal shows that the login is checked before the cache is used.
  sign_out();
  EXPECT_EQ(image(post, 0), "ERR 尚未登录 QQ 空间");
}

TEST_F(DownloadTest, AFifthPictureWaitsForAPermitThenFindsTheCache) {
  Json media = Json::object();
  std::vector<std::vector<std::string>> urls;
  for (int i = 0; i < 5; ++i) {
    urls.push_back({"https://a1.qpic.cn/slow" + std::to_string(i)});
    // The delay keeps the four permits taken long enough for the fifth call to queue and for the
    // test to put a file in its way.
    media["a1.qpic.cn/slow" + std::to_string(i)] = {{"body", "png"}, {"delayMs", 600}};
  }
  serve(media);
  const int64_t post = add_post({.cell = "s", .pictures_json = pictures(urls)});
  close_seed();
  const std::string id = std::to_string(post);
  std::vector<std::future<std::string>> calls;
  auto call = [&](int index) {
    calls.push_back(
        std::async(std::launch::async, [&, index] { return unquoted(image(post, index)); }));
  };
  for (int i = 0; i < 4; ++i) call(i);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The fifth call may start only when four requests are being answered; otherwise it could take a
  // permit itself and one of the others would wait instead. The deadline is shared with the loop
  // below and keeps a failure from hanging the test.
  while (in_flight() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call(4);
  while (state_.downloads.pictures_waiting() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The fifth waits for one of the four; meanwhile its picture turns up in the cache.
  ASSERT_EQ(state_.downloads.pictures_waiting(), 1u);
  // Must happen while the fifth call is still queued. After getting its permit it looks in the
  // cache again, finds this file and sends nothing, which is why its answer ends in .webp and the
  // server sees four requests.
  write_file(images() / (id + "-4.webp"), std::string(64, 'w'));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].get(),
              (images() / (id + "-" + std::to_string(i) + (i == 4 ? ".webp" : ".png"))).string());
  }
  EXPECT_EQ(fake_.requests().size(), 4u);
  // The highest number of simultaneous requests, not just the total, proves that no more than four
  // pictures were loaded at once.
  EXPECT_EQ(fake_.state()["mediaStats"]["maxInFlight"], 4);
}

// Replaces the general failure message whenever any attempt was answered with 403, even if later
// attempts failed for another reason.
const std::string kVideoForbidden =
    "ERR QQ 拒绝了视频请求（HTTP 403），该归档的视频临时签名可能已经过期，请重新归档以更新视频地址";

// The first address goes into videourl and the rest into videourls under "1", "2" and so on. Those
// members are read in key order as text, so the order of the list holds for up to nine further
// addresses; "10" would come before "2".
std::string video_json(const std::vector<std::string>& urls) {
  Json block = Json::object();
  if (!urls.empty()) block["videourl"] = urls[0];
  Json more = Json::object();
  for (size_t i = 1; i < urls.size(); ++i) more[std::to_string(i)] = {{"url", urls[i]}};
  if (!more.empty()) block["videourls"] = more;
  return block.dump();
}

TEST_F(DownloadTest, VideoAttemptsAndTheirOutcomes) {
  // Videos follow the same order of attempts as pictures. An answer is accepted for a video type
  // in any case or for application/octet-stream, whatever the body holds; with another type or
  // none, the body must show ftyp at offset 4 or 8. A 403 is remembered across addresses: in the
  // row with /old and /gone, four 404 answers come last, yet the expired signature is what gets
  // reported.
  const struct Case {
    const char* name;
    std::vector<std::string> urls;
    Json media;
    std::string answer;  // "saved" or the error
    std::vector<std::string> attempts;
  } cases[] = {
      {"octet-stream with any body",
       {"https://photovideo.photo.qq.com/1"},
       {{"photovideo.photo.qq.com/1",
         {{"text", "anything"}, {"type", "application/octet-stream"}}}},
       "saved",
       {"photovideo.photo.qq.com/1 CR"}},
      {"text/plain with ftyp at offset 4",
       {"https://photovideo.photo.qq.com/2"},
       {{"photovideo.photo.qq.com/2", {{"size", 4096}, {"type", "text/plain"}}}},
       "saved",
       {"photovideo.photo.qq.com/2 CR"}},
      {"no type, ftyp at offset 8",
       {"https://photovideo.photo.qq.com/3"},
       {{"photovideo.photo.qq.com/3", {{"base64", "AAAAAAAAAABmdHlwbXA0Mg=="}, {"type", nullptr}}}},
       "saved",
       {"photovideo.photo.qq.com/3 CR"}},
      {"Video/MP4 is lower-cased and accepted, after a Cookie refusal",
       {"https://vwecam.tc.qq.com/4"},
       {{"vwecam.tc.qq.com/4", {{"size", 2048}, {"type", "Video/MP4"}, {"cookie", "refused"}}}},
       "saved",
       {"vwecam.tc.qq.com/4 CR", "vwecam.tc.qq.com/4 C-", "vwecam.tc.qq.com/4 -R"}},
      {"HTML and a missing type are not videos",
       {"https://photovideo.photo.qq.com/html", "https://photovideo.photo.qq.com/none"},
       {{"photovideo.photo.qq.com/html", {{"body", "html"}, {"type", "text/html"}}},
        {"photovideo.photo.qq.com/none", {{"text", "short"}, {"type", nullptr}}}},
       "ERR 所有视频地址均加载失败：QQ 返回了非视频内容（未知类型）",
       {"photovideo.photo.qq.com/html CR", "photovideo.photo.qq.com/html C-",
        "photovideo.photo.qq.com/html -R", "photovideo.photo.qq.com/html --",
        "photovideo.photo.qq.com/none CR", "photovideo.photo.qq.com/none C-",
        "photovideo.photo.qq.com/none -R", "photovideo.photo.qq.com/none --"}},
      {"a 403 anywhere outranks the last failure",
       {"https://photovideo.photo.qq.com/old", "https://photovideo.photo.qq.com/gone"},
       {{"photovideo.photo.qq.com/old", {{"status", 403}, {"text", "denied"}}}},
       kVideoForbidden,
       {"photovideo.photo.qq.com/old CR", "photovideo.photo.qq.com/old C-",
        "photovideo.photo.qq.com/old -R", "photovideo.photo.qq.com/old --",
        "photovideo.photo.qq.com/gone CR", "photovideo.photo.qq.com/gone C-",
        "photovideo.photo.qq.com/gone -R", "photovideo.photo.qq.com/gone --"}},
      {"a cut body",
       {"https://photovideo.photo.qq.com/cut"},
       {{"photovideo.photo.qq.com/cut", {{"size", 100000}, {"cut", true}}}},
       "ERR 所有视频地址均加载失败：读取视频数据失败：",
       {"photovideo.photo.qq.com/cut CR", "photovideo.photo.qq.com/cut C-",
        "photovideo.photo.qq.com/cut -R", "photovideo.photo.qq.com/cut --"}},
      {"outside QQ's domains no Cookie, and none across a redirect",
       {"https://media.example.net/v", "https://photovideo.photo.qq.com/away"},
       {{"media.example.net/v", {{"cookie", "required"}}},
        {"photovideo.photo.qq.com/away", {{"redirect", "https://media.example.net/w"}}},
        {"media.example.net/w", {{"size", 4096}}}},
       "saved",
       {"media.example.net/v -R", "media.example.net/v --", "photovideo.photo.qq.com/away CR",
        "media.example.net/w -R"}},
  };
  int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.reset();
    serve(c.media);
    const int64_t post =
        add_post({.cell = "v" + std::to_string(id++), .video_json = video_json(c.urls)});
    // Named as owner, post and .mp4, whatever type the server declared.
    const fs::path target = videos() / (kOwner + "-" + std::to_string(post) + ".mp4");
    std::string answer = unquoted(video(post));
    if (c.answer == "saved") {
      EXPECT_EQ(answer, target.string());
      EXPECT_TRUE(fs::exists(target));
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
      // A failed download must leave nothing under the final name, or the next call could take it
      // for a cached video.
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(attempts(), c.attempts);
    // A refused or failed attempt leaves no temporary file.
    for (const std::string& name : names(videos())) EXPECT_FALSE(name.ends_with(".part")) << name;
  }
}

TEST_F(DownloadTest, VideoCacheAndItsRefusals) {
  const int64_t post =
      add_post({.cell = "v", .video_json = video_json({"https://photovideo.photo.qq.com/s"})});
  const fs::path target = videos() / (kOwner + "-" + std::to_string(post) + ".mp4");
  // No route is set at this point, so this answer can only come from the disk.
  write_file(videos() / "10001-57.mp4", std::string(2 * 1024 * 1024, 'v'));
  EXPECT_EQ(unquoted(video(57)), (videos() / "10001-57.mp4").string());

  // A small answer is saved, but the next call finds it too small and fetches it again.
  serve({{"photovideo.photo.qq.com/s", {{"text", std::string(500, 'x')}, {"type", "video/mp4"}}}});
  EXPECT_EQ(unquoted(video(post)), target.string());
  EXPECT_EQ(fs::file_size(target), 500u);
  // Exactly 1024 bytes are still too small for the cache, so the call below downloads again and
  // brings the request count to two.
  write_file(target, std::string(1024, 'x'));
  EXPECT_EQ(unquoted(video(post)), target.string());
  EXPECT_EQ(fake_.requests().size(), 2u);

  // A videourl that is an object instead of text counts as no address, with the same answer as a
  // post stored without any video block.
  const int64_t none = add_post({.cell = "n", .video_json = R"({"videourls":{}})"});
  const int64_t foreign =
      add_post({.cell = "f", .video_json = video_json({"https://a/"}), .owner = "99999"});
  EXPECT_EQ(video(none), "ERR 该归档没有可用的视频地址");
  EXPECT_EQ(video(add_post({.cell = "null"})), "ERR 该归档没有可用的视频地址");
  EXPECT_EQ(video(foreign), "ERR 当前账号中不存在这条视频归档");
  EXPECT_EQ(fake_.requests().size(), 2u);
  // Set last because it stays in force. The host's own error text is appended to the message, and
  // a file that already exists does not help when its folder cannot be determined.
  host_->cache_error = "no cache";
  EXPECT_EQ(video(post), "ERR 无法获取视频缓存目录：no cache");
}

TEST_F(DownloadTest, TwoCallsForOneVideoNeverExposeAPartialFile) {
  // Large enough that writing the file takes a while, which gives the watcher a chance to see a
  // partial file if one were written under the final name.
  constexpr int kSize = 8 * 1024 * 1024;
  serve({{"photovideo.photo.qq.com/big", {{"size", kSize}}}});
  const int64_t post =
      add_post({.cell = "b", .video_json = video_json({"https://photovideo.photo.qq.com/big"})});
  close_seed();
  const fs::path target = videos() / (kOwner + "-" + std::to_string(post) + ".mp4");
  std::atomic_bool done{false};
  // Whatever stands under the cache name while the downloads run is complete.
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      auto size = fs::file_size(target, ec);
      // Before the file exists file_size reports an error, and that is fine. Once it exists it
      // must have the full size: a look that found 3 MiB of the 8 would fail.
      if (!ec) {
        EXPECT_EQ(size, static_cast<uintmax_t>(kSize));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto a = std::async(std::launch::async, [&] { return unquoted(video(post)); });
  auto b = std::async(std::launch::async, [&] { return unquoted(video(post)); });
  EXPECT_EQ(a.get(), target.string());
  EXPECT_EQ(b.get(), target.string());
  // Set only after both answers are in, so the watcher covers the whole download. The join has to
  // follow, because destroying a running std::thread ends the process.
  done = true;
  watcher.join();
  EXPECT_EQ(fs::file_size(target), static_cast<uintmax_t>(kSize));
  // The exact list also shows that neither call left a temporary file beside the video.
  EXPECT_EQ(names(videos()), (std::vector<std::string>{target.filename().string()}));
}

#ifdef __SANITIZE_ADDRESS__
constexpr int64_t kPromptMs = 1000;  // the sanitizers slow every step several times over
#else
constexpr int64_t kPromptMs = 200;
#endif

// Downloads hold back only downloads: with a hundred slow pictures queued and sixteen slow videos
// in flight, the archiving task, the password check and a cached picture still answer at once.
TEST_F(DownloadTest, QueuedDownloadsHoldBackNoOtherCommand) {
  // SetUp registers only the download commands, while two of the probes below belong to these
  // groups.
  archive::register_task_commands(*dispatcher_);
  qzone::register_recycle_auth_commands(*dispatcher_);
  Json media = Json::object();
  std::vector<std::vector<std::string>> urls;
  for (int i = 0; i < 100; ++i) {
    urls.push_back({"https://a1.qpic.cn/q" + std::to_string(i)});
    // Four seconds is far above kPromptMs, so a probe that had to wait for even one download would
    // miss its limit clearly.
    media["a1.qpic.cn/q" + std::to_string(i)] = {{"body", "png"}, {"delayMs", 4000}};
  }
  std::vector<int64_t> videos;
  for (int i = 0; i < 16; ++i) {
    const std::string url = "https://photovideo.photo.qq.com/slow" + std::to_string(i);
    media["photovideo.photo.qq.com/slow" + std::to_string(i)] = {{"size", 4096}, {"delayMs", 4000}};
    videos.push_back(add_post({.cell = "sv" + std::to_string(i), .video_json = video_json({url})}));
  }
  serve(media);
  const int64_t post = add_post({.cell = "many", .pictures_json = pictures(urls)});
  close_seed();

  // Shared and captured by value because downloads are still running when the test body ends;
  // their callbacks may count after its local variables are gone.
  auto answered = std::make_shared<std::atomic_int>(0);
  auto count = [answered](app::Answer) { ++*answered; };
  for (int64_t v : videos) {
    // dispatch takes a callback for the answer, so one thread can start all the downloads without
    // waiting for them.
    dispatcher_->dispatch("load_archived_video", Json{{"id", v}}, count);
  }
  for (int i = 0; i < 100; ++i) {
    dispatcher_->dispatch("load_archived_image", Json{{"id", post}, {"pictureIndex", i}}, count);
  }
  // Every video in flight, and every picture load past its lookup: four downloading, the rest
  // queued.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // 20 is sixteen videos plus the four pictures that hold permits, and 96 is the other pictures
  // out of 100. Measuring earlier would test a server that is not yet under full load.
  while ((in_flight() < 20 || state_.downloads.pictures_waiting() < 96) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(in_flight(), 20);
  ASSERT_EQ(state_.downloads.pictures_waiting(), 96u);

  write_file(images() / "57-2.png", std::string(10240, 'p'));
  state_.batch_retry_running = true;  // the task refuses at once: only its wait is measured
  const struct Probe {
    const char* name;
    Json args;
    std::string answer;
  } probes[] = {
      {"start_feed_archive",
       {{"intervalMs", 1}},
       "ERR 正在批量重试异常位置，请等待完成或停止后再开始归档"},
      {"check_recycle_password", Json::object(), "null"},
      {"load_archived_image",
       {{"id", 57}, {"pictureIndex", 2}},
       Json((images() / "57-2.png").string()).dump()},
  };
  // All three at once, each timed from its own call to its answer.
  std::vector<std::future<std::pair<std::string, int64_t>>> timings;
  for (const Probe& p : probes) {
    // p refers to an element of probes, which outlives the tasks, so capturing by reference stays
    // valid after the loop moves on. The clock is read inside the task, so the order in which the
    // results are collected does not affect the times.
    timings.push_back(std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      std::string answer = text(p.name, p.args.dump());
      return std::pair(answer,
                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count()));
    }));
  }
  for (size_t i = 0; i < timings.size(); ++i) {
    auto [answer, ms] = timings[i].get();
    EXPECT_EQ(answer, probes[i].answer) << probes[i].name;
    EXPECT_LT(ms, kPromptMs) << probes[i].name;
    std::printf("  %s answered in %lld ms\n", probes[i].name, static_cast<long long>(ms));
  }
  // Cleared only after every probe has answered, since start_feed_archive relies on it for its
  // immediate refusal.
  state_.batch_retry_running = false;
  // 116 is sixteen videos plus a hundred pictures. If all had been answered, the times above might
  // have been taken with no downloads running and would prove nothing.
  EXPECT_LT(answered->load(), 116);  // the downloads were still under way
}

// The page asks for a file as often as it likes: one download runs, and everyone gets its result.
TEST_F(DownloadTest, CallsForOneFileShareOneDownload) {
  // The delays keep each file in progress while its other callers arrive. For the two files that
  // are found a late caller would be served from the cache. The 404 leaves nothing there, so its
  // ten calls must all arrive during the one chain of four attempts, about 400 ms.
  serve({{"photovideo.photo.qq.com/one", {{"size", 3 * 1024 * 1024}, {"delayMs", 300}}},
         {"a1.qpic.cn/one", {{"body", "png"}, {"delayMs", 300}}},
         {"a1.qpic.cn/gone", {{"delayMs", 100}, {"status", 404}, {"text", "gone"}}}});
  const int64_t video_post =
      add_post({.cell = "v1", .video_json = video_json({"https://photovideo.photo.qq.com/one"})});
  const int64_t picture_post = add_post(
      {.cell = "p1",
       .pictures_json = pictures({{"https://a1.qpic.cn/one"}, {"https://a1.qpic.cn/gone"}})});
  close_seed();
  struct Calls {
    std::string name;
    std::string args;
    int count;
    std::string expected;
  };
  const Calls calls[] = {
      {"load_archived_video", R"({"id":)" + std::to_string(video_post) + "}", 20,
       Json((videos() / (kOwner + "-" + std::to_string(video_post) + ".mp4")).string()).dump()},
      {"load_archived_image", R"({"id":)" + std::to_string(picture_post) + R"(,"pictureIndex":0})",
       20, Json((images() / (std::to_string(picture_post) + "-0.png")).string()).dump()},
      {"load_archived_image", R"({"id":)" + std::to_string(picture_post) + R"(,"pictureIndex":1})",
       10, kAllFailed + "HTTP 404 Not Found"},
  };
  // Points at the elements of calls instead of copying them; the array stays in place until all
  // answers are read.
  std::vector<std::pair<const Calls*, std::future<std::string>>> answers;
  for (const Calls& c : calls) {
    for (int i = 0; i < c.count; ++i) {
      answers.emplace_back(&c,
                           std::async(std::launch::async, [&] { return text(c.name, c.args); }));
    }
  }
  for (auto& [c, answer] : answers) EXPECT_EQ(answer.get(), c->expected) << c->name;
  // One request for each file that was found, one chain of four attempts for the one that was not.
  std::map<std::string, int> requests;
  // Cuts the header flags off, so "a1.qpic.cn/gone C-" and "a1.qpic.cn/gone --" count for the same
  // address. If each of the ten callers ran its own chain, that address would reach 40 instead of
  // 4.
  for (const std::string& line : attempts()) ++requests[line.substr(0, line.find(' '))];
  EXPECT_EQ(requests, (std::map<std::string, int>{{"photovideo.photo.qq.com/one", 1},
                                                  {"a1.qpic.cn/one", 1},
                                                  {"a1.qpic.cn/gone", 4}}));
}

// A download killed part-way leaves its temporary file; the next download in that folder removes
// it, but never one that a download still running (here: held by the test) is writing.
TEST_F(DownloadTest, StaleTemporaryFilesAreRemovedBeforeTheNextDownload) {
  serve(
      {{"photovideo.photo.qq.com/next", {{"size", 4096}}}, {"a1.qpic.cn/next", {{"body", "png"}}}});
  const int64_t video_post =
      add_post({.cell = "vn", .video_json = video_json({"https://photovideo.photo.qq.com/next"})});
  const int64_t picture_post =
      add_post({.cell = "pn", .pictures_json = pictures({{"https://a1.qpic.cn/next"}})});
  const std::string video_prefix = kOwner + "-" + std::to_string(video_post);
  // Temporary videos are named owner, post, number and .part; temporary pictures use post, index
  // and number. notes.part does not have this form and must survive, while the file of post 999
  // must go although another post is being downloaded: the cleanup covers the folder, not just the
  // wanted video.
  const std::string stale_video = video_prefix + "-1700000000000000000.part";
  const std::string stale_other = kOwner + "-999-1700000000000000001.part";
  const std::string running = kOwner + "-998-1700000000000000002.part";
  const std::string not_ours = "notes.part";
  for (const std::string& name : {stale_video, stale_other, running, not_ours}) {
    write_file(videos() / name, std::string(85 * 1024, 'v'));
  }
  const std::string stale_picture = std::to_string(picture_post) + "-0-1700000000000000003.part";
  write_file(images() / stale_picture, std::string(4096, 'p'));
  const int held = ::open((videos() / running).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so this lock also conflicts with one taken through
  // a separate open in the same process. That lets the test stand in for a running download. It
  // must stay held until both commands have answered.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string video_name = video_prefix + ".mp4";
  EXPECT_EQ(unquoted(video(video_post)), (videos() / video_name).string());
  const std::string picture_name = std::to_string(picture_post) + "-0.png";
  // Pictures and videos lie in different folders, so each needs its own download before its
  // leftovers are gone.
  EXPECT_EQ(unquoted(image(picture_post, 0)), (images() / picture_name).string());
  ::close(held);
  // Sorted because names() returns sorted names. The file under lock and the foreign one remain
  // beside the new video; both unlocked leftovers are missing.
  std::vector<std::string> kept{video_name, running, not_ours};
  std::ranges::sort(kept);
  EXPECT_EQ(names(videos()), kept);
  EXPECT_EQ(names(images()), (std::vector<std::string>{picture_name}));
}

}  // namespace
}  // namespace browsetest
