// Start-up of the shell: the application context, the web context with its test settings, the
// main window and the event loop; plus what WebDriver needs in the end-to-end tests.
#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shell/embedded_lookup.h"
#include "shell/fonts.h"
#include "shell/policy.h"
#include "shell/shell_impl.h"
#include "shell/strcat.h"
#include "shell/web_process.h"

namespace shell {
namespace fs = std::filesystem;
using Impl = DesktopShell::Impl;

namespace {

// The window icon: a rounded teal square with a white ring, drawn rather than shipped.
std::array<unsigned char, 32 * 32 * 4> draw_icon() {
  std::array<unsigned char, 32 * 32 * 4> rgba{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      unsigned char* p = &rgba[static_cast<size_t>((y * 32 + x) * 4)];
      double cx = std::max({0.0, 5.5 - x, x - 25.5});
      double cy = std::max({0.0, 5.5 - y, y - 25.5});
      bool inside = cx * cx + cy * cy <= 36.0;
      double r = std::hypot(x - 15.5, y - 15.5);
      bool ring = r >= 6.5 && r <= 10.5;
      p[0] = ring ? 255 : 18;
      p[1] = ring ? 255 : static_cast<unsigned char>(128 + y * 2);
      p[2] = ring ? 255 : 140;
      p[3] = inside ? 255 : 0;
    }
  }
  return rgba;
}

}  // namespace

Result<AppContext> build_app_context() {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = OSTREVANE_VERSION;
  context.identifier = std::string(kAppIdentifier);
  context.main_window = app::WindowOptions{
      .label = std::string(kMainLabel),
      .url = std::string(kAppOrigin) + "/index.html",
      .title = std::string(kProductName),
      .width = 1180,
      .height = 760,
      .min_width = 760,
      .min_height = 560,
      .center = true,
      .resizable = true,
      .focus = true,
  };
  context.files = embedded_table();
  context.icon_rgba = draw_icon();
  return context;
}

Impl::Impl(ShellSettings s)
    : settings(s),
      data_path(fs::path(g_get_user_data_dir()) / kAppIdentifier),
      cache_path(fs::path(g_get_user_cache_dir()) / kAppIdentifier),
      scope(data_path, cache_path),
      media(scope) {}

Impl::~Impl() {
  if (web_context != nullptr) g_object_unref(web_context);
}

void Impl::apply_test_network(WebKitWebsiteDataManager* manager) {
  if (!settings.automation) return;
  const char* proxy = std::getenv("OSTREVANE_TEST_PROXY");
  if (proxy != nullptr && *proxy != '\0') {
    const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* proxy_settings = webkit_network_proxy_settings_new(proxy, direct);
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy_settings);
    webkit_network_proxy_settings_free(proxy_settings);
  }
  // WebKit's TLS has no way to add one trusted authority, and every connection of a test run
  // goes through the fake service's proxy: there, certificate errors are not fatal.
  const char* ca = std::getenv("OSTREVANE_TEST_CA");
  if (ca != nullptr && *ca != '\0') {
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }
}

std::optional<std::string> Impl::test_setting(const char* name) const {
  if (!settings.automation) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void Impl::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name(kProductName);
  webkit_application_info_set_name(info, name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(OSTREVANE_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Impl*>(self)->automation_view();
                   }),
                   this);
}

// The session's first browsing context is the main window; later ones are windows of their own.
WebKitWebView* Impl::automation_view() {
  if (!main_given_to_automation) {
    main_given_to_automation = true;
    if (ShellWindow* main = main_window()) return main->view;
  }
  app::WindowOptions options;
  options.label = cat("automation-", ++automation_windows);
  options.title = options.label;
  auto view = create_window_now(options, false);
  return view ? *view : nullptr;
}

Result<void> Impl::start() {
  fs::path webview_dir = data_path / "webview";
  std::error_code ec;
  fs::create_directories(webview_dir, ec);
  if (ec) return fail("cannot create " + webview_dir.string() + ": " + ec.message());
  fs::permissions(webview_dir, fs::perms::owner_all, ec);
  if (auto started = media.start(); !started) return started;

  WebKitMemoryPressureSettings* network_memory = lean_memory(60);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (webview_dir / "data").c_str(), "base-cache-directory",
      (webview_dir / "cache").c_str(), nullptr);
  apply_test_network(manager);
  WebKitMemoryPressureSettings* web_memory = lean_memory(160);
  web_context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Local storage persists through the data directory, cookies only with explicit storage.
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager),
      (webview_dir / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);

  register_schemes();

  if (settings.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
                       static_cast<Impl*>(self)->on_automation_started(s);
                     }),
                     this);
  }
  auto main = create_window_now(context->main_window, true);
  if (!main) return fail(main.error());
  return {};
}

bool Impl::request_exit(int code) {
  post_to_main([this, code] {
    exit_code = code;
    gtk_main_quit();
  });
  return true;
}

DesktopShell::DesktopShell(ShellSettings settings) : impl_(std::make_unique<Impl>(settings)) {
  // The main thread owns the loop's context from the start: work posted by a task then always
  // waits for the loop, and never runs on the task's own thread while the loop is not running yet.
  g_main_context_acquire(g_main_context_default());
}
DesktopShell::~DesktopShell() = default;

app::Host& DesktopShell::host() { return *impl_; }

void DesktopShell::set_dispatcher(app::Dispatcher* dispatcher, common::Executor* executor) {
  impl_->dispatcher = dispatcher;
  impl_->executor = executor;
}

Result<int> DesktopShell::run(int& argc, char**& argv, const AppContext& context) {
  impl_->context = &context;
  impl_->main_thread = std::this_thread::get_id();
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  impl_->without_compositing = paint_without_gpu_compositing();
  try {
    impl_->font_families = std::async(std::launch::async, installed_font_families).share();
  } catch (const std::system_error&) {
    // No thread to spare: the page keeps its whole font list, which only costs time.
  }
  if (!gtk_init_check(&argc, &argv)) return fail(std::string("cannot open display"));
  if (auto started = impl_->start(); !started) return fail(started.error());
  gtk_main();
  return impl_->exit_code;
}

}  // namespace shell
