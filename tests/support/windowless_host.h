// A shell without a display for back-end tests and tools: folders on disk, no windows, and a
// cookie store per window label kept in memory.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/host.h"

namespace testsupport {

// Implements app::Host over two given paths and the public cookies map, which doubles as the list
// of open windows. Tests can fill or inspect the map directly. Window operations that would need a
// display return an error, so callers' failure paths run.
class WindowlessHost : public app::Host {
 public:
  WindowlessHost(std::filesystem::path data, std::filesystem::path cache)
      : data_(std::move(data)), cache_(std::move(cache)) {}

  void set_data_dir(std::filesystem::path dir) { data_ = std::move(dir); }
  const std::filesystem::path& data_path() const { return data_; }
  // Makes data_dir() fail with this message from now on; set_data_dir() does not clear it, and
  // data_path() still returns the path.
  void fail_data_dir(std::string message) { data_error_ = std::move(message); }

  // Cookies by window label; a label counts as an open window.
  std::map<std::string, std::vector<app::Cookie>> cookies;

  Result<std::filesystem::path> data_dir() override {
    if (data_error_) return fail(*data_error_);
    return data_;
  }
  Result<std::filesystem::path> cache_dir() override { return cache_; }
  bool request_exit(int) override { return false; }
  // A label with an empty cookie list still counts as open.
  bool window_exists(const std::string& label) override { return cookies.contains(label); }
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
  // The URL is ignored: the result is the label's whole store, without filtering by domain or
  // path.
  Result<std::vector<app::Cookie>> cookies_for_url(const std::string& label,
                                                   const std::string&) override {
    return all_cookies(label);
  }
  Result<std::vector<app::Cookie>> all_cookies(const std::string& label) override {
    auto found = cookies.find(label);
    // An unknown label is an error, whereas a known one without cookies gives an empty list.
    if (found == cookies.end()) return fail("no such window");
    return found->second;
  }
  Result<void> set_cookie(const std::string& label, const app::Cookie& cookie) override {
    // Indexing creates a missing label, so setting a cookie also opens that window as far as
    // window_exists() can tell.
    cookies[label].push_back(cookie);
    return {};
  }
  Result<void> delete_cookie(const std::string& label, const app::Cookie& cookie) override {
    // Name, domain and path must all match; the value is not compared. Deleting "a" on path "/"
    // leaves an "a" on "/x" in place, and no match still counts as success.
    std::erase_if(cookies[label], [&](const app::Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    return {};
  }

 private:
  std::filesystem::path data_;
  std::filesystem::path cache_;
  // Empty means data_dir() succeeds.
  std::optional<std::string> data_error_;
};

}  // namespace testsupport
