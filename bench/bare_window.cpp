// The floor for the application's first paint: one WebKitGTK window with the application's process
// model, painting mode, memory and cache settings, data folders and window size, showing a trivial
// page from a custom scheme. bench/startup.mjs starts it alternately with the application.
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/web_process.h"

namespace {

// A heading, a line of text and a coloured band: what a first frame of the interface holds, so the
// bench's "many colours on the screen" test sees it as painted.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>空白窗口</title>
<style>body{margin:0;font-family:sans-serif;color:#1f2937;background:#f3f6fa}
.band{height:160px;background:linear-gradient(90deg,#0f766e,#38bdf8,#f59e0b)}
main{padding:32px}</style></head>
<body><div class="band"></div><main><h1>本地存档</h1><p>这是一个只有几行文字的页面。</p></main></body></html>)";

// A set, non-empty variable wins; otherwise the folder lies under HOME, which must then be set.
// With HOME=/home/u and no XDG_CACHE_HOME, the cache goes to /home/u/.cache/bench-bare-window. The
// last part keeps this window's data apart from that of other programs.
std::filesystem::path folder(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') return std::filesystem::path(set) / "bench-bare-window";
  return std::filesystem::path(std::getenv("HOME")) / fallback / "bench-bare-window";
}

// Answers every request of the scheme with the same page, whatever its path. The stream reads
// kPage in place and gets no destroy function, which works because kPage lives as long as the
// process.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), kPage.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, kPage.size());
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now, so only the ones made here are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Limits glibc to two malloc arenas. It has to come before GTK and WebKit start threads, since
  // arenas that already exist are not taken back.
  mallopt(M_ARENA_MAX, 2);
  bool without_compositing = shell::paint_without_gpu_compositing("/dev/dri", OSTREVANE_EGL_VENDOR);
  gtk_init(&argc, &argv);

  const std::filesystem::path data = folder("XDG_DATA_HOME", ".local/share");
  const std::filesystem::path cache = folder("XDG_CACHE_HOME", ".cache");
  // These settings reach only network processes launched after the call, so it stands before the
  // data manager is made.
  WebKitMemoryPressureSettings* network_memory = shell::lean_memory(60);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* web_memory = shell::lean_memory(160);
  // The memory settings of a web context can be given only at construction, hence g_object_new
  // with a property list ended by nullptr.
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), (data / "cookies.sqlite").c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The context keeps its own reference to the manager, so this drops only the local one.
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (without_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Context and content manager are construct-only properties of the view, so they cannot be set
  // afterwards.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the window ends gtk_main, and with it the process.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
