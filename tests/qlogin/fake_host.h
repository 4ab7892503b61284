// A desktop shell without a display: windows are labels, each web view a cookie list.
#pragma once
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/host.h"

namespace testsupport {

// Keeps its windows in one map behind one mutex and records what was asked of it, so a test can
// seed windows first and inspect the calls afterwards. The two cookie lists of a window are
// independent: set_cookie and delete_cookie change all_cookies only, so cookies_for_url goes on
// returning the page_cookies the test put there.
class FakeHost : public app::Host {
 public:
  struct Window {
    app::WindowOptions options;
    std::vector<app::Cookie> page_cookies;  // what the view would send to the account page
    std::vector<app::Cookie> all_cookies;
    // Makes both cookie reads of this window fail with the same text as a missing window; writes
    // still work.
    bool fail_reads = false;
    std::string url;  // the address the view shows
  };

  std::mutex mutex;
  std::map<std::string, Window> windows;
  // Labels in call order, including labels that have no window. Focusing and closing are recorded
  // here and not in calls.
  std::vector<std::string> focused, closed;
  // "create <label>", "cookie <label> <name>", "navigate <label> <url>", "eval <label>", in order.
  std::vector<std::string> calls;
  std::string create_error;    // create_window fails with this text when set
  // Affects cookies_for_url only; all_cookies does not look at it.
  bool throw_on_read = false;  // a cookie read that never completes normally

  // Creates the window when the label is new, without an entry in calls. The reference stays valid
  // while other windows are added or closed, until close_window erases this label. The lock covers
  // the lookup, not later use of the reference.
  Window& open(const std::string& label) {
    std::lock_guard lock(mutex);
    return windows[label];
  }
  // Returns a copy taken under the lock; an unknown label throws std::out_of_range.
  std::vector<app::Cookie> cookies_of(const std::string& label) {
    std::lock_guard lock(mutex);
    return windows.at(label).all_cookies;
  }

  Result<std::filesystem::path> data_dir() override {
    return std::filesystem::path("/nonexistent");
  }
  Result<std::filesystem::path> cache_dir() override {
    return std::filesystem::path("/nonexistent");
  }
  bool request_exit(int) override { return true; }

  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex);
    return windows.contains(label);
  }
  Result<void> create_window(const app::WindowOptions& options) override {
    std::lock_guard lock(mutex);
    // Fails before the map or calls is touched, so a refused creation leaves no trace.
    if (!create_error.empty()) return fail(create_error);
    // Only the options are assigned, so cookies, url and flags seeded through open() survive the
    // creation.
    windows[options.label].options = options;
    calls.push_back("create " + options.label);
    return {};
  }
  Result<void> focus_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    focused.push_back(label);
    return {};
  }
  Result<void> close_window(const std::string& label) override {
    std::lock_guard lock(mutex);
    closed.push_back(label);
    windows.erase(label);
    return {};
  }
  Result<std::string> window_title(const std::string&) override { return std::string(); }
  Result<std::string> window_url(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no web view");
    return it->second.url;
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    std::lock_guard lock(mutex);
    // Only the request is recorded. Window::url does not follow it, so window_url keeps reporting
    // what the test set.
    calls.push_back("navigate " + label + " " + url);
    return {};
  }
  Result<void> eval_script(const std::string& label, const std::string&) override {
    std::lock_guard lock(mutex);
    calls.push_back("eval " + label);
    return {};
  }

  Result<std::vector<app::Cookie>> cookies_for_url(const std::string& label,
                                                   const std::string&) override {
    std::lock_guard lock(mutex);
    // The lock is released as the exception unwinds, so later calls do not block.
    if (throw_on_read) throw std::runtime_error("view gone");
    auto it = windows.find(label);
    if (it == windows.end() || it->second.fail_reads) return fail("no web view");
    return it->second.page_cookies;
  }
  Result<std::vector<app::Cookie>> all_cookies(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end() || it->second.fail_reads) return fail("no web view");
    return it->second.all_cookies;
  }
  Result<void> set_cookie(const std::string& label, const app::Cookie& cookie) override {
    std::lock_guard lock(mutex);
    calls.push_back("cookie " + label + " " + cookie.name);
    auto& list = windows.at(label).all_cookies;
    // Name, domain and path together identify a cookie. The same name under .qq.com and
    // .qzone.qq.com gives two entries, while a match on all three is replaced and moves to the end
    // of the list.
    std::erase_if(list, [&](const app::Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    list.push_back(cookie);
    return {};
  }
  Result<void> delete_cookie(const std::string& label, const app::Cookie& cookie) override {
    std::lock_guard lock(mutex);
    std::erase_if(windows.at(label).all_cookies, [&](const app::Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    return {};
  }
};

// The failure text of a result, or "" when it succeeded.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : r.error();
}

inline app::Cookie cookie(std::string name, std::string value, std::string domain = ".qq.com") {
  app::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

}  // namespace testsupport
