// What the archiving task tests and their crash runner share: a signed-in session, the fake
// feed's items and cursors, and a host whose data folder is a given folder.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/host.h"
#include "common/json.h"
#include "qlogin/session.h"

namespace tasktest {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Mobile Safari/537.36";
inline constexpr int64_t kBasetime = 1700000000;

// Puts a usable QQ Zone session for this QQ number into the login state, replacing any other.
inline void sign_in(qlogin::QLoginState& login, const std::string& uin) {
  qlogin::LoginSession session;
  session.cookies = {{"p_skey", "pskey-" + uin}, {"uin", "o" + uin}};
  session.uin = uin;
  session.user_agent = kUserAgent;
  session.g_tk = 5381;
  std::lock_guard lock(login.session_mutex);
  login.session = std::move(session);
}

// The cursor the fake feed hands out for the page at this offset.
inline std::string feed_cursor(int64_t offset, int64_t loadcount) {
  return "att=back_server_info%3Doffset%253D" + std::to_string(offset) + "%2526basetime%253D" +
         std::to_string(kBasetime) + "%26loadcount%3D" + std::to_string(loadcount);
}

inline std::string item_key(int i) { return "k" + std::to_string(i); }

// n feed items with distinct keys k0 … k(n-1), in feed order.
inline common::Json feed_items(int n) {
  common::Json items = common::Json::array();
  for (int i = 0; i < n; ++i) {
    items.push_back({{"comm", {{"feedskey", item_key(i)}, {"subid", 311}, {"time", kBasetime + i}}}});
  }
  return items;
}

// Every offset in [from, to) answers the feed with HTTP 503.
inline common::Json failing_offsets(int from, int to) {
  common::Json by_offset = common::Json::object();
  for (int offset = from; offset < to; ++offset) {
    by_offset[std::to_string(offset)] = {{"status", 503}, {"body", "busy"}};
  }
  return by_offset;
}

class DirHost : public app::Host {
 public:
  explicit DirHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> data_dir() override { return dir_; }
  Result<std::filesystem::path> cache_dir() override { return dir_ / "cache"; }
  bool request_exit(int) override { return false; }
  bool window_exists(const std::string&) override { return false; }
  Result<void> create_window(const app::WindowOptions&) override { return fail("no windows"); }
  Result<void> focus_window(const std::string&) override { return fail("no windows"); }
  Result<void> close_window(const std::string&) override { return fail("no windows"); }
  Result<std::string> window_title(const std::string&) override { return fail("no windows"); }
  Result<std::string> window_url(const std::string&) override { return fail("no windows"); }
  Result<void> navigate(const std::string&, const std::string&) override {
    return fail("no windows");
  }
  Result<void> eval_script(const std::string&, const std::string&) override {
    return fail("no windows");
  }
  Result<std::vector<app::Cookie>> cookies_for_url(const std::string&,
                                                   const std::string&) override {
    return fail("no windows");
  }
  Result<std::vector<app::Cookie>> all_cookies(const std::string&) override {
    return fail("no windows");
  }
  Result<void> set_cookie(const std::string&, const app::Cookie&) override {
    return fail("no windows");
  }
  Result<void> delete_cookie(const std::string&, const app::Cookie&) override {
    return fail("no windows");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tasktest
