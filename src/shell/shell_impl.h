// The shell's inside, shared by its parts: the window registry (windows.cpp, window_cookies.cpp),
// the schemes (schemes.cpp), the bridge (bridge.cpp), the page services (page_services.cpp) and
// start-up (desktop.cpp). Only the shell's own sources include it.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command.h"
#include "app/host.h"
#include "common/json.h"
#include "common/result.h"
#include "shell/assets.h"
#include "shell/desktop.h"
#include "shell/media_server.h"
#include "shell/web_process.h"

namespace app {
class Dispatcher;
}
namespace common {
class Executor;
}

namespace shell {

// ---- Running code on the main thread.

void post_to_main(std::function<void()> job);
// Same, below the priority at which the main loop reads the pages' messages: answers then queue
// behind new calls instead of holding back the immediate commands among them.
void post_answer_to_main(std::function<void()> job);

using AsyncDone = std::function<void(GObject*, GAsyncResult*)>;
void async_trampoline(GObject* source, GAsyncResult* result, gpointer data);
gpointer async_data(AsyncDone done);

std::string take_error(GError* error);

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  ReloadBudget reloads;
};

// A page's pending call: answered exactly once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  bool answered = false;

  explicit PendingReply(WebKitScriptMessageReply* r);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // `text` is the result's JSON text when ok, the failure message otherwise.
  void answer(bool ok, const std::string& text);
};
using Reply = std::shared_ptr<PendingReply>;

struct DesktopShell::Impl : app::Host {
  ShellSettings settings;
  std::filesystem::path data_path;
  std::filesystem::path cache_path;
  AssetScope scope;
  MediaServer media;
  app::Dispatcher* dispatcher = nullptr;
  common::Executor* executor = nullptr;
  const AppContext* context = nullptr;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  bool without_compositing = false;
  // Listed on a thread of its own while GTK starts, for the main window's page (see fonts.h).
  std::shared_future<std::vector<std::string>> font_families;
  std::vector<ShellWindow> windows;
  bool main_given_to_automation = false;
  int automation_windows = 0;
  int exit_code = 0;
  std::thread::id main_thread = std::this_thread::get_id();

  explicit Impl(ShellSettings s);
  ~Impl() override;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `f` on the main thread and waits for its value.
  template <class F>
  auto on_main(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    return future.get();
  }

  // Starts an asynchronous WebKit operation on the main thread and waits for its completion.
  template <class R>
  R on_main_async(std::function<void(std::function<void(R)>)> start) {
    if (on_main_thread())
      return fail(std::string("cookie access must not wait on the main thread"));
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post_to_main([promise, start = std::move(start)] {
      start([promise](R value) { promise->set_value(std::move(value)); });
    });
    return future.get();
  }

  // ---- Test settings (only with the automation flag); desktop.cpp.
  void apply_test_network(WebKitWebsiteDataManager* manager);
  std::optional<std::string> test_setting(const char* name) const;

  // ---- Start-up and automation; desktop.cpp.
  Result<void> start();
  void on_automation_started(WebKitAutomationSession* session);
  WebKitWebView* automation_view();

  // ---- Windows by label; windows.cpp.
  ShellWindow* find(std::string_view label);
  ShellWindow* main_window();
  bool is_main_app_page(WebKitWebView* view);
  Result<WebKitWebView*> create_window_now(const app::WindowOptions& options, bool is_main);
  void window_destroyed(GtkWidget* window);
  void web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);
  static gboolean decide_main_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  Result<void> present(const std::string& label);

  // ---- The app and asset schemes; schemes.cpp.
  void register_schemes();
  static void finish(WebKitURISchemeRequest* request, int status, const char* reason,
                     SoupMessageHeaders* headers, GInputStream* body, gint64 length);
  static SoupMessageHeaders* base_headers();
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);

  // ---- The bridge; bridge.cpp.
  void install_bridge(WebKitUserContentManager* content);
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* raw_reply);
  static void answer_on_main(const Reply& reply, bool ok, std::string text);
  void invoke_command(const std::string& name, app::Payload args, const Reply& reply);
  void run_off_main(const Reply& reply, std::function<Result<std::string>()> job);

  // ---- The page services; page_services.cpp.
  void run_service(const std::string& name, const common::Json& args, const Reply& reply);
  Result<std::string> create_window_service(const common::Json& args);
  Result<std::string> open_url(const common::Json& args);
  void save_dialog(const common::Json& args, const Reply& reply);

  // ---- app::Host: folders and exit in desktop.cpp, windows in windows.cpp, cookies in
  // window_cookies.cpp.
  Result<std::filesystem::path> data_dir() override { return data_path; }
  Result<std::filesystem::path> cache_dir() override { return cache_path; }
  bool request_exit(int code) override;

  bool window_exists(const std::string& label) override;
  Result<void> create_window(const app::WindowOptions& options) override;
  Result<void> focus_window(const std::string& label) override;
  Result<void> close_window(const std::string& label) override;
  Result<std::string> window_title(const std::string& label) override;
  Result<std::string> window_url(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<void> eval_script(const std::string& label, const std::string& script) override;

  // The cookie store of a window's view, held for one asynchronous call; main thread only.
  struct CookieStore;
  Result<CookieStore> cookie_store(const std::string& label);
  using CookieList = Result<std::vector<app::Cookie>>;
  CookieList cookies_for_url(const std::string& label, const std::string& url) override;
  CookieList all_cookies(const std::string& label) override;
  Result<void> set_cookie(const std::string& label, const app::Cookie& cookie) override;
  Result<void> delete_cookie(const std::string& label, const app::Cookie& cookie) override;
};

}  // namespace shell
