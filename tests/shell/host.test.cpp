// The window and cookie operations the back end uses, against the real web view. Needs a display
// (CTest runs this suite under xvfb-run); skipped without one.
#include "app/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "shell/desktop.h"

namespace shell {
namespace {
namespace fs = std::filesystem;

// Polls a condition from the test's worker thread while the event loop runs.
// Returns as soon as the condition holds; the ceiling is generous for a loaded two-core machine.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string title_of(app::Host& host, const std::string& label) {
  auto title = host.window_title(label);
  return title ? *title : "<" + title.error() + ">";
}

bool has_cookie(const Result<std::vector<app::Cookie>>& cookies, const std::string& name,
                const std::string& value) {
  if (!cookies) return false;
  for (const auto& c : *cookies) {
    if (c.name == name && c.value == value) return true;
  }
  return false;
}

TEST(HostUnderDisplay, WindowsScriptsAndCookies) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  fs::path root = fs::temp_directory_path() / ("ostrevane-host-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  DesktopShell shell(ShellSettings{});
  app::Host& host = shell.host();
  auto context = build_app_context();
  ASSERT_TRUE(context);

  std::thread worker([&] {
    struct ExitAtEnd {
      app::Host& host;
      ~ExitAtEnd() { host.request_exit(7); }
    } exit_at_end{host};

    EXPECT_TRUE(host.window_exists("main"));
    EXPECT_TRUE(eventually([&] { return title_of(host, "main") == "Ostrevane"; }));
    // The interface's router adds its hash as soon as its script has run.
    std::string main_url = host.window_url("main").value_or("");
    EXPECT_TRUE(main_url == "ostrevane://app/index.html" ||
                main_url == "ostrevane://app/index.html#/")
        << main_url;
    EXPECT_EQ(host.data_dir().value_or(""), root / "data" / "io.github.ostrevane");
    EXPECT_EQ(host.cache_dir().value_or(""), root / "cache" / "io.github.ostrevane");

    app::WindowOptions login;
    login.label = "qq-web-login";
    login.url = "data:text/html,<p>login</p>";
    login.title = "QQ 账号登录";
    login.init_script =
        "window.seen = 'init:' + (window.top === window);"
        "document.addEventListener('DOMContentLoaded', () => { document.title = window.seen; });";
    login.ephemeral = true;
    ASSERT_TRUE(host.create_window(login));
    EXPECT_FALSE(host.create_window(login));  // labels are unique
    EXPECT_FALSE(host.window_exists("nope"));
    EXPECT_FALSE(host.focus_window("nope"));
    EXPECT_TRUE(host.focus_window("qq-web-login"));
    EXPECT_TRUE(eventually([&] { return title_of(host, "qq-web-login") == "init:true"; }))
        << title_of(host, "qq-web-login");

    ASSERT_TRUE(host.eval_script("qq-web-login", "document.title = 'evaluated'"));
    EXPECT_TRUE(eventually([&] { return title_of(host, "qq-web-login") == "evaluated"; }));

    ASSERT_TRUE(host.navigate("qq-web-login", "data:text/html,<title>second</title>"));
    EXPECT_TRUE(eventually([&] {
      return host.window_url("qq-web-login")
          .value_or("")
          .starts_with("data:text/html,<title>second");
    }));

    // The ephemeral window keeps its cookies to itself.
    app::Cookie cookie{
        .name = "p_skey", .value = "k1", .domain = ".qq.com", .path = "/", .secure = true};
    ASSERT_TRUE(host.set_cookie("qq-web-login", cookie));
    EXPECT_TRUE(has_cookie(host.cookies_for_url("qq-web-login", "https://user.qzone.qq.com/1"),
                           "p_skey", "k1"));
    EXPECT_FALSE(has_cookie(host.cookies_for_url("qq-web-login", "http://user.qzone.qq.com/1"),
                            "p_skey", "k1"));
    EXPECT_FALSE(
        has_cookie(host.cookies_for_url("qq-web-login", "https://example.com/"), "p_skey", "k1"));
    EXPECT_FALSE(has_cookie(host.all_cookies("main"), "p_skey", "k1"));

    app::Cookie session{.name = "uin", .value = "o10001", .domain = "qq.com", .path = "/"};
    session.expires = 4102444800;  // 2100-01-01
    ASSERT_TRUE(host.set_cookie("main", session));
    auto main_cookies = host.all_cookies("main");
    ASSERT_TRUE(main_cookies);
    bool found = false;
    for (const auto& c : *main_cookies) {
      if (c.name == "uin") {
        found = true;
        EXPECT_EQ(c.value, "o10001");
        EXPECT_EQ(c.expires, session.expires);
      }
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(host.delete_cookie("main", session));
    EXPECT_FALSE(has_cookie(host.all_cookies("main"), "uin", "o10001"));
    EXPECT_FALSE(host.all_cookies("nope"));

    ASSERT_TRUE(host.close_window("qq-web-login"));
    EXPECT_TRUE(eventually([&] { return !host.window_exists("qq-web-login"); }));
    EXPECT_FALSE(host.close_window("qq-web-login"));

    // WebKit answers a cookie call after the window, and the throw-away store its view owned, may
    // have gone: a window closed while calls on its store are still out must leave the process
    // whole and those calls answered. (In this one shell: a second one in the same process would
    // meet the first one's scheme handlers.)
    app::WindowOptions busy;
    busy.label = "busy";
    busy.ephemeral = true;
    for (int round = 0; round < 5; ++round) {
      ASSERT_TRUE(host.create_window(busy));
      // Calls one after another until the window is gone, so some are always out.
      std::vector<std::thread> callers;
      for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&, i] {
          while (i % 2 == 0 ? bool(host.set_cookie("busy", cookie))
                            : bool(host.all_cookies("busy"))) {
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 40 * round));
      EXPECT_TRUE(host.close_window("busy"));
      for (auto& caller : callers) caller.join();
      EXPECT_FALSE(host.window_exists("busy"));
    }
    EXPECT_TRUE(host.window_exists("main"));
    EXPECT_TRUE(host.all_cookies("main"));
  });

  int argc = 1;
  char name[] = "test_shell";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto code = shell.run(argc, argv, *context);
  worker.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7);
  fs::remove_all(root);
}

}  // namespace
}  // namespace shell
