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
#include "support/windowless_host.h"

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

// The Cookie header that session sends.
inline std::string cookie_header_of(const std::string& uin) {
  return "p_skey=pskey-" + uin + "; uin=o" + uin;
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
    items.push_back(
        {{"comm", {{"feedskey", item_key(i)}, {"subid", 311}, {"time", kBasetime + i}}}});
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

// A windowless host whose data folder is the given folder (for the task runner process).
class DirHost : public testsupport::WindowlessHost {
 public:
  explicit DirHost(const std::filesystem::path& dir) : WindowlessHost(dir, dir / "cache") {}
};

}  // namespace tasktest
