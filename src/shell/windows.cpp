// Windows by label: creating them with their web views, the main window's navigation rule, and
// the window half of app::Host.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "shell/policy.h"
#include "shell/shell_impl.h"
#include "shell/strcat.h"

namespace shell {
using Impl = DesktopShell::Impl;

// The result points into the `windows` vector, so it must not be kept across the creation or
// destruction of a window. Labels are unique because create_window_now refuses duplicates.
ShellWindow* Impl::find(std::string_view label) {
  for (auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ShellWindow* Impl::main_window() { return find(kMainLabel); }

// Both the view and its current address must match: the main view does not count while it has no
// address or shows a page outside the app's origin.
bool Impl::is_main_app_page(WebKitWebView* view) {
  ShellWindow* main = main_window();
  if (main == nullptr || view != main->view) return false;
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_app_origin_url(uri);
}

// Builds the view, puts it in a window, connects the signals, registers the pair and only then
// loads the page. Main thread only: it does not switch threads itself, which create_window does
// for its callers. The view returned belongs to its window.
Result<WebKitWebView*> Impl::create_window_now(const app::WindowOptions& options, bool is_main) {
  if (options.label.empty()) return fail(std::string("a window needs a label"));
  if (find(options.label) != nullptr) {
    return fail(cat("a window with label `", options.label, "` already exists"));
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (is_main) {
    // Only the main window gets the bridge, and an init_script in its options is ignored.
    install_bridge(content);
  } else if (!options.init_script.empty()) {
    // Runs in the top frame before the page's own scripts. The two null lists mean no address is
    // singled out or excepted. The manager holds its own reference, hence the unref.
    WebKitUserScript* script =
        webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* view_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_enable_javascript(view_settings, TRUE);
  if (without_compositing) {
    webkit_settings_set_hardware_acceleration_policy(view_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The web context and the ephemeral and automation flags can only be set while the view is
  // constructed. The view takes its own references to `content` and `view_settings`, so ours are
  // dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings",
      view_settings, "is-ephemeral", static_cast<gboolean>(options.ephemeral),
      "is-controlled-by-automation", static_cast<gboolean>(settings.automation), nullptr));
  g_object_unref(content);
  g_object_unref(view_settings);
  // An ephemeral view has a website data manager of its own, so the test network is applied to it
  // here, before the first load.
  if (options.ephemeral) apply_test_network(webkit_web_view_get_website_data_manager(view));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_width || options.min_height) {
    GdkGeometry geometry{};
    // A side that was not given becomes 0, which asks for no minimum: a min_width of 400 alone
    // gives 400 by 0.
    geometry.min_width = options.min_width.value_or(0);
    geometry.min_height = options.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // Without a window manager the hint alone is not enforced; the view's request is.
    gtk_widget_set_size_request(GTK_WIDGET(view), geometry.min_width, geometry.min_height);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  if (options.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (is_main && context != nullptr) {
    GBytes* pixels = g_bytes_new(context->icon_rgba.data(), context->icon_rgba.size());
    // Four channels of 8 bits at 32 by 32 make rows of 128 bytes, so icon_rgba must hold 4096
    // bytes. The window keeps its own reference to the icon.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  if (is_main) {
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                       gpointer) { return decide_main_policy(d, type); }),
        nullptr);
    // Returning TRUE tells WebKit the event is handled, so no context menu appears.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // Nothing uses drops; the view must not navigate to a dropped file either.
    gtk_drag_dest_unset(GTK_WIDGET(view));
  }
  // Emitted when the page closes itself. An unparented widget is its own toplevel, hence the
  // check. Destroying the window leads on to window_destroyed, which removes the entry.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                     if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                   }),
                   nullptr);
  // The handlers here and below hold a plain `this`, so the Impl must outlive its windows.
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<Impl*>(self)->web_process_ended(v, reason);
      }),
      this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     static_cast<Impl*>(self)->window_destroyed(w);
                   }),
                   this);

  // Registered before the load starts, so that handlers which look the view up in `windows` find
  // it. The reload budget starts empty.
  windows.push_back({options.label, window, view});
  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(window);
  if (options.focus) gtk_window_present(GTK_WINDOW(window));
  return view;
}

// The entry goes first, so that the test sees what is left: closing one of two windows keeps the
// main loop running, closing the last one ends it.
void Impl::window_destroyed(GtkWidget* window) {
  std::erase_if(windows, [window](const ShellWindow& w) { return w.window == window; });
  if (windows.empty()) gtk_main_quit();
}

// A dead web process leaves a frozen page behind: the main window's interface reads its state from
// the back end again once reloaded, and a QQ page starts over.
void Impl::web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  auto w = std::ranges::find_if(windows, [view](const ShellWindow& s) { return s.view == view; });
  // The window may already have left the list, and then there is nothing to reload.
  if (w == windows.end()) return;
  const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : "was terminated";
  // Each window has its own budget. With 3 reloads per 60 s, ends at 0, 10 and 20 s reload the
  // page and one at 30 s does not; from 60 s on the first no longer counts. A refused reload is
  // not recorded.
  if (!w->reloads.allow(ReloadBudget::Clock::now())) {
    std::fprintf(stderr, "ostrevane: the web process of window `%s` %s again; not reloading it\n",
                 w->label.c_str(), how);
    return;
  }
  std::fprintf(stderr, "ostrevane: the web process of window `%s` %s; reloading the page\n",
               w->label.c_str(), how);
  webkit_web_view_reload(view);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default handling. Responses
// return first because their decision object is of another type, and the cast below would not fit
// it.
gboolean Impl::decide_main_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The bridge lives in this view: nothing but the app's own pages may load here, in any frame.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !is_app_origin_url(uri)) {
    // New windows are refused even for the app's own addresses, as the type is tested first.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Main thread only; focus_window is the form that other threads may call.
Result<void> Impl::present(const std::string& label) {
  ShellWindow* w = find(label);
  if (w == nullptr) return fail(cat("window not found: ", label));
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

// Like the methods below, captures by reference: on_main returns only after the lambda has run, so
// the arguments outlive it. A call already on the main thread runs directly.
bool Impl::window_exists(const std::string& label) {
  return on_main([&] { return find(label) != nullptr; });
}

Result<void> Impl::create_window(const app::WindowOptions& options) {
  return on_main([&]() -> Result<void> {
    // Reserved for the shell: `automation-2` is refused even when no such window exists.
    // create_window_now does not make this test, so the shell's own code can still use these
    // labels.
    if (options.label == kMainLabel || options.label.starts_with("automation-")) {
      return fail(cat("a window with label `", options.label, "` already exists"));
    }
    auto view = create_window_now(options, false);
    if (!view) return fail(view.error());
    return {};
  });
}

Result<void> Impl::focus_window(const std::string& label) {
  return on_main([&] { return present(label); });
}

Result<void> Impl::close_window(const std::string& label) {
  return on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    // GTK delivers the close request on a later turn of the main loop, so the label can still be
    // in use just after this returns.
    gtk_window_close(GTK_WINDOW(w->window));
    return {};
  });
}

Result<std::string> Impl::window_title(const std::string& label) {
  return on_main([&]() -> Result<std::string> {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    const char* title = webkit_web_view_get_title(w->view);
    // Copied on the main thread, because the text belongs to the view. A page without a title
    // gives an empty string.
    return std::string(title != nullptr ? title : "");
  });
}

Result<std::string> Impl::window_url(const std::string& label) {
  return on_main([&]() -> Result<std::string> {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri != nullptr ? uri : "");
  });
}

Result<void> Impl::navigate(const std::string& label, const std::string& url) {
  return on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    // Success means the load was started, not that the page arrived. In the main window
    // decide_main_policy still has its say.
    webkit_web_view_load_uri(w->view, url.c_str());
    return {};
  });
}

Result<void> Impl::eval_script(const std::string& label, const std::string& script) {
  return on_main([&]() -> Result<void> {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    // Starts the script in the page's own world. No callback is passed, so neither its value nor
    // an exception it throws reaches the caller.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

}  // namespace shell
