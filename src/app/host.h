// What the back end needs of the desktop shell: folders, exit, windows by label, their web views
// and cookies. The shell implements it (every call marshalled to the main thread and awaited, so
// never call it from the main thread); tests fake it. Back-end modules never include GTK.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // as stored, e.g. ".qq.com" or "qq.com"
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::optional<int64_t> expires;  // Unix seconds; absent for a session cookie
};

struct WindowOptions {
  std::string label;
  std::string url = "about:blank";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  bool focus = true;
  // Runs at document start in the top frame's main world, on every load.
  std::string init_script;
  // A data store of its own that nothing keeps (cookies start empty and vanish with the window).
  bool ephemeral = false;
};

class Host {
 public:
  virtual ~Host() = default;

  // The per-user folders joined with the application identifier (not created here).
  virtual Result<std::filesystem::path> data_dir() = 0;
  virtual Result<std::filesystem::path> cache_dir() = 0;

  // Asks the event loop to end the application with this code; false when it cannot be posted.
  virtual bool request_exit(int code) = 0;

  virtual bool window_exists(const std::string& label) = 0;
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  virtual Result<void> close_window(const std::string& label) = 0;
  virtual Result<std::string> window_title(const std::string& label) = 0;
  virtual Result<std::string> window_url(const std::string& label) = 0;
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // Runs a script in the page's main world without waiting for its result.
  virtual Result<void> eval_script(const std::string& label, const std::string& script) = 0;

  // Cookies the window's web view would send to this URL.
  virtual Result<std::vector<Cookie>> cookies_for_url(const std::string& label,
                                                      const std::string& url) = 0;
  virtual Result<std::vector<Cookie>> all_cookies(const std::string& label) = 0;
  virtual Result<void> set_cookie(const std::string& label, const Cookie& cookie) = 0;
  virtual Result<void> delete_cookie(const std::string& label, const Cookie& cookie) = 0;
};

}  // namespace app
