#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/command.h"
#include "common/executor.h"
#include "common/json.h"
#include "shell/assets.h"
#include "shell/bridge_scripts.h"
#include "shell/embedded_lookup.h"
#include "shell/media_server.h"
#include "shell/policy.h"
#include "shell/services.h"
#include "shell/strcat.h"

namespace shell {
namespace fs = std::filesystem;
using common::Json;

namespace {

// ---- A stream that ends after a fixed number of bytes: WebKit reads a scheme response's stream
// to its end whatever length it was given, so a byte range must be cut by the stream itself.
struct BoundedStream {
  GInputStream parent;
  GInputStream* base;
  guint64 remaining;
};
struct BoundedStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(BoundedStream, bounded_stream, G_TYPE_INPUT_STREAM)

gssize bounded_stream_read(GInputStream* stream, void* buffer, gsize count,
                           GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<BoundedStream*>(stream);
  if (self->remaining == 0) return 0;
  gsize want = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  gssize n = g_input_stream_read(self->base, buffer, want, cancellable, error);
  if (n > 0) self->remaining -= static_cast<guint64>(n);
  return n;
}

gboolean bounded_stream_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<BoundedStream*>(stream);
  return g_input_stream_close(self->base, cancellable, error);
}

void bounded_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BoundedStream*>(object);
  g_clear_object(&self->base);
  G_OBJECT_CLASS(bounded_stream_parent_class)->finalize(object);
}

void bounded_stream_class_init(BoundedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bounded_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = bounded_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = bounded_stream_close;
}

void bounded_stream_init(BoundedStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

GInputStream* bounded_stream_new(GInputStream* base, guint64 length) {
  auto* self = static_cast<BoundedStream*>(g_object_new(bounded_stream_get_type(), nullptr));
  self->base = base;  // takes the reference
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

// ---- Running code on the main thread.

void post_to_main(std::function<void()> job) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)));
}

using AsyncDone = std::function<void(GObject*, GAsyncResult*)>;
void async_trampoline(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AsyncDone> done(static_cast<AsyncDone*>(data));
  (*done)(source, result);
}
gpointer async_data(AsyncDone done) { return new AsyncDone(std::move(done)); }

std::string take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

app::Cookie from_soup(SoupCookie* c) {
  app::Cookie cookie;
  cookie.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
  cookie.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
  cookie.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
  cookie.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
  cookie.secure = soup_cookie_get_secure(c);
  cookie.http_only = soup_cookie_get_http_only(c);
  if (GDateTime* expires = soup_cookie_get_expires(c))
    cookie.expires = g_date_time_to_unix(expires);
  return cookie;
}

SoupCookie* to_soup(const app::Cookie& cookie) {
  SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                  cookie.path.c_str(), -1);
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.http_only);
  if (cookie.expires) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    soup_cookie_set_expires(c, expires);
    g_date_time_unref(expires);
  }
  return c;
}

std::vector<app::Cookie> take_cookie_list(GList* list) {
  std::vector<app::Cookie> cookies;
  for (GList* l = list; l != nullptr; l = l->next) {
    cookies.push_back(from_soup(static_cast<SoupCookie*>(l->data)));
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return cookies;
}

std::optional<int> int_arg(const Json& args, const char* key) {
  if (!args.contains(key) || !args.at(key).is_number()) return std::nullopt;
  return static_cast<int>(std::lround(args.at(key).get<double>()));
}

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

// ---------------------------------------------------------------------------------------------

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// A page's pending call: answered exactly once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    auto* r = reply;
    auto* c = js;
    // A call whose work was lost without answering must still settle the page's promise.
    bool unanswered = !answered;
    post_to_main([r, c, unanswered] {
      if (unanswered) webkit_script_message_reply_return_error_message(r, "no answer was given");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // `text` is the result's JSON text when ok, the failure message otherwise.
  void answer(bool ok, const std::string& text) {
    if (answered) return;
    answered = true;
    if (ok) {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};
using Reply = std::shared_ptr<PendingReply>;

struct DesktopShell::Impl : app::Host {
  ShellSettings settings;
  fs::path data_path;
  fs::path cache_path;
  AssetScope scope;
  MediaServer media;
  app::Dispatcher* dispatcher = nullptr;
  common::Executor* executor = nullptr;
  const AppContext* context = nullptr;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  std::vector<ShellWindow> windows;
  bool main_given_to_automation = false;
  int automation_windows = 0;
  int exit_code = 0;
  std::thread::id main_thread = std::this_thread::get_id();

  explicit Impl(ShellSettings s)
      : settings(s),
        data_path(fs::path(g_get_user_data_dir()) / kAppIdentifier),
        cache_path(fs::path(g_get_user_cache_dir()) / kAppIdentifier),
        scope(data_path, cache_path),
        media(scope) {}

  ~Impl() override {
    if (web_context != nullptr) g_object_unref(web_context);
  }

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

  ShellWindow* find(std::string_view label) {
    for (auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }

  ShellWindow* main_window() { return find(kMainLabel); }

  bool is_main_app_page(WebKitWebView* view) {
    ShellWindow* main = main_window();
    if (main == nullptr || view != main->view) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_app_origin_url(uri);
  }

  // ---- Test settings (only with the automation flag).

  void apply_test_network(WebKitWebsiteDataManager* manager) {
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

  std::optional<std::string> test_setting(const char* name) const {
    if (!settings.automation) return std::nullopt;
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  // ---- Windows.

  Result<WebKitWebView*> create_window_now(const app::WindowOptions& options, bool is_main) {
    if (options.label.empty()) return fail(std::string("a window needs a label"));
    if (find(options.label) != nullptr) {
      return fail(cat("a window with label `", options.label, "` already exists"));
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (is_main) {
      install_bridge(content);
    } else if (!options.init_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* view_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_enable_javascript(view_settings, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", view_settings, "is-ephemeral", static_cast<gboolean>(options.ephemeral),
        "is-controlled-by-automation", static_cast<gboolean>(settings.automation), nullptr));
    g_object_unref(content);
    g_object_unref(view_settings);
    if (options.ephemeral) apply_test_network(webkit_web_view_get_website_data_manager(view));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (options.min_width || options.min_height) {
      GdkGeometry geometry{};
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
      g_signal_connect(view, "context-menu",
                       G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                       nullptr);
      // Nothing uses drops; the view must not navigate to a dropped file either.
      gtk_drag_dest_unset(GTK_WIDGET(view));
    }
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                       if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<Impl*>(self)->window_destroyed(w);
                     }),
                     this);

    windows.push_back({options.label, window, view});
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    if (options.focus) gtk_window_present(GTK_WINDOW(window));
    return view;
  }

  void window_destroyed(GtkWidget* window) {
    std::erase_if(windows, [window](const ShellWindow& w) { return w.window == window; });
    if (windows.empty()) gtk_main_quit();
  }

  static gboolean decide_main_policy(WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The bridge lives in this view: nothing but the app's own pages may load here, in any frame.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        !is_app_origin_url(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // ---- The bridge.

  void install_bridge(WebKitUserContentManager* content) {
    std::string world(kBridgeWorld);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        isolated_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    std::string video_root = (cache_path / "videos").string() + "/";
    WebKitUserScript* page =
        webkit_user_script_new(main_world_script(video_root, media.base_url()).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(page);

    std::string handler(kBridgeHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           world.c_str());
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->on_bridge_message(value, reply);
                       return TRUE;
                     }),
                     this);
  }

  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto reply = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(value));
    ShellWindow* main = main_window();
    if (main == nullptr || !is_main_app_page(main->view)) {
      reply->answer(false, "the bridge is only available to the application's own pages");
      return;
    }
    if (!jsc_value_is_string(value)) {
      reply->answer(false, "malformed bridge message");
      return;
    }
    char* raw = jsc_value_to_string(value);
    auto message = common::parse_json(raw);
    g_free(raw);
    if (!message || !message->is_object() || !message->contains("name") ||
        !message->at("name").is_string()) {
      reply->answer(false, "malformed bridge message");
      return;
    }
    const Json& kind = message->contains("kind") ? message->at("kind") : Json();
    std::string name = message->at("name").get<std::string>();
    Json args = message->contains("args") ? message->at("args") : Json::object();
    // This runs inside a WebKit signal: nothing may escape it, and the page still needs its answer.
    try {
      if (kind == "invoke") {
        invoke_command(name, std::move(args), reply);
      } else if (kind == "service") {
        run_service(name, args, reply);
      } else {
        reply->answer(false, "malformed bridge message");
      }
    } catch (const std::exception& e) {
      reply->answer(false, name + " failed unexpectedly: " + e.what());
    }
  }

  static void answer_on_main(const Reply& reply, bool ok, std::string text) {
    post_to_main([reply, ok, text = std::move(text)] { reply->answer(ok, text); });
  }

  void invoke_command(const std::string& name, Json args, const Reply& reply) {
    if (dispatcher == nullptr) {
      reply->answer(false, cat("Command ", name, " not found"));
      return;
    }
    bool known = dispatcher->dispatch(
        name, app::Payload(std::move(args)),
        [reply](app::Answer answer) { answer_on_main(reply, answer.ok, std::move(answer.text)); });
    if (!known) reply->answer(false, cat("Command ", name, " not found"));
  }

  // Work that may block (network, disk) runs off the main thread and answers back on it.
  void run_off_main(const Reply& reply, std::function<Result<std::string>()> job) {
    auto task = [reply, job = std::move(job)] {
      Result<std::string> result = fail(std::string("service failed unexpectedly"));
      try {
        result = job();
      } catch (const std::exception& e) {
        result = fail(std::string("service failed unexpectedly: ") + e.what());
      } catch (...) {
      }
      if (result) {
        answer_on_main(reply, true, std::move(*result));
      } else {
        answer_on_main(reply, false, std::move(result.error()));
      }
    };
    // This runs inside a WebKit signal: nothing may escape it, and the page still needs its answer.
    try {
      if (executor != nullptr) {
        executor->spawn(std::move(task));
      } else {
        std::thread(std::move(task)).detach();
      }
    } catch (const std::exception& e) {
      reply->answer(false, std::string("service could not start: ") + e.what());
    }
  }

  void run_service(const std::string& name, const Json& args, const Reply& reply) {
    auto answer = [&](Result<std::string> result) {
      if (result) {
        reply->answer(true, *result);
      } else {
        reply->answer(false, result.error());
      }
    };
    if (name == "http.fetch") {
      run_off_main(reply, [args] { return http_fetch(args); });
    } else if (name == "fs.writeText") {
      run_off_main(reply, [this, args] { return write_text_file(scope, args); });
    } else if (name == "fs.writeBinary") {
      run_off_main(reply, [this, args] { return write_binary_file(scope, args); });
    } else if (name == "dialog.save") {
      save_dialog(args, reply);
    } else if (name == "opener.open") {
      answer(open_url(args));
    } else if (name == "app.version") {
      answer(common::json_string(context != nullptr ? context->version : OSTREVANE_VERSION));
    } else if (name == "os.name") {
      answer(common::json_string("linux"));
    } else if (name == "window.list") {
      Json labels = Json::array();
      for (const auto& w : windows) labels.push_back(w.label);
      answer(common::write_json(labels));
    } else if (name == "window.create") {
      answer(create_window_service(args));
    } else if (name == "window.focus") {
      if (!args.is_object() || !args.contains("label") || !args.at("label").is_string()) {
        answer(fail(std::string("window.focus: argument `label` must be a string")));
        return;
      }
      auto focused = present(args.at("label").get<std::string>());
      answer(focused ? Result<std::string>("null") : fail("window.focus: " + focused.error()));
    } else if (name == "window.close") {
      // Pages may not close windows; the disclaimer's "decline" leaves the window open.
      reply->answer(false, "window.close: not allowed");
    } else {
      reply->answer(false, cat("Service ", name, " not found"));
    }
  }

  Result<void> present(const std::string& label) {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }

  Result<std::string> create_window_service(const Json& args) {
    if (!args.is_object() || !args.contains("label") || !args.at("label").is_string() ||
        !args.contains("url") || !args.at("url").is_string()) {
      return fail(std::string("window.create: arguments `label` and `url` must be strings"));
    }
    app::WindowOptions options;
    options.label = args.at("label").get<std::string>();
    options.url = args.at("url").get<std::string>();
    auto parts = parse_url(options.url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
      return fail("window.create: url not allowed: " + options.url);
    }
    if (options.label == kMainLabel || options.label.starts_with("automation-")) {
      return fail(cat("a window with label `", options.label, "` already exists"));
    }
    if (args.contains("title") && args.at("title").is_string()) {
      options.title = args.at("title").get<std::string>();
    }
    options.width = int_arg(args, "width").value_or(800);
    options.height = int_arg(args, "height").value_or(600);
    options.min_width = int_arg(args, "minWidth");
    options.min_height = int_arg(args, "minHeight");
    if (args.contains("center") && args.at("center").is_boolean())
      options.center = args.at("center").get<bool>();
    if (args.contains("resizable") && args.at("resizable").is_boolean()) {
      options.resizable = args.at("resizable").get<bool>();
    }
    auto created = create_window_now(options, false);
    if (!created) return fail("window.create: " + created.error());
    return std::string("null");
  }

  Result<std::string> open_url(const Json& args) {
    if (!args.is_object() || !args.contains("url") || !args.at("url").is_string()) {
      return fail(std::string("opener.open: argument `url` must be a string"));
    }
    std::string url = args.at("url").get<std::string>();
    if (!opener_allowed(url)) return fail("opener.open: url not allowed: " + url);
    if (auto log = test_setting("OSTREVANE_TEST_OPENER_LOG")) {
      std::ofstream(*log, std::ios::app) << url << "\n";
      return std::string("null");
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      return fail("opener.open: " + take_error(error));
    }
    return std::string("null");
  }

  void save_dialog(const Json& args, const Reply& reply) {
    auto chosen = [this, reply](std::optional<std::string> path) {
      if (!path || path->empty()) {
        reply->answer(true, "null");
        return;
      }
      scope.add_saved_path(*path);
      reply->answer(true, common::json_string(*path));
    };
    if (auto preset = test_setting("OSTREVANE_TEST_SAVE_PATH")) {
      chosen(*preset);
      return;
    }
    std::string title = args.is_object() && args.contains("title") && args.at("title").is_string()
                            ? args.at("title").get<std::string>()
                            : "";
    ShellWindow* main = main_window();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), main != nullptr ? GTK_WINDOW(main->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (args.is_object() && args.contains("defaultPath") && args.at("defaultPath").is_string()) {
      fs::path preset = args.at("defaultPath").get<std::string>();
      if (preset.has_parent_path() && preset.is_absolute()) {
        gtk_file_chooser_set_current_folder(chooser, preset.parent_path().c_str());
      }
      gtk_file_chooser_set_current_name(chooser, preset.filename().c_str());
    }
    if (args.is_object() && args.contains("filters") && args.at("filters").is_array()) {
      for (const Json& f : args.at("filters")) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f.at("name").is_string()) {
          gtk_file_filter_set_name(filter, f.at("name").get<std::string>().c_str());
        }
        if (f.contains("extensions") && f.at("extensions").is_array()) {
          for (const Json& e : f.at("extensions")) {
            if (e.is_string())
              gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(chooser, filter);
      }
    }
    auto* callback = new std::function<void(std::optional<std::string>)>(chosen);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = file;
                           g_free(file);
                         }
                       }
                       (*done)(path);
                       g_object_unref(d);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- Schemes.

  static void finish(WebKitURISchemeRequest* request, int status, const char* reason,
                     SoupMessageHeaders* headers, GInputStream* body, gint64 length) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
  }

  static SoupMessageHeaders* base_headers() {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string origin(kAppOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    return headers;
  }

  void serve_app(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Result<EmbeddedAnswer> found = fail(std::string("unknown origin"));
    if (uri != nullptr && is_app_origin_url(uri) && context != nullptr) {
      found = serve_embedded(context->files, uri);
    }
    SoupMessageHeaders* headers = base_headers();
    if (!found) {
      soup_message_headers_append(headers, "Content-Type", "text/plain;charset=utf-8");
      GBytes* text = g_bytes_new(found.error().data(), found.error().size());
      gint64 length = static_cast<gint64>(found.error().size());
      finish(request, 500, "Internal Server Error", headers,
             g_memory_input_stream_new_from_bytes(text), length);
      g_bytes_unref(text);
      return;
    }
    soup_message_headers_append(headers, "Content-Type", found->content_type.c_str());
    auto* body = new std::string(std::move(found->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gint64 length = static_cast<gint64>(body->size());
    finish(request, 200, "OK", headers, g_memory_input_stream_new_from_bytes(bytes), length);
    g_bytes_unref(bytes);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    auto forbidden = [&] {
      finish(request, 403, "Forbidden", base_headers(), g_memory_input_stream_new(), 0);
    };
    // Only the application's own pages in the main window may read local files.
    if (!is_main_app_page(webkit_uri_scheme_request_get_web_view(request))) return forbidden();
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    uri.remove_prefix(std::min(uri.size(), std::string_view("asset://").size()));
    size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return forbidden();
    std::string_view url_path = uri.substr(slash);
    url_path = url_path.substr(0, url_path.find_first_of("?#"));
    auto requested = asset_path_from_url_path(url_path);
    if (!requested) return forbidden();
    auto file = scope.admit(*requested);
    if (!file) return forbidden();

    std::error_code ec;
    uint64_t size = fs::file_size(*file, ec);
    if (ec) return forbidden();
    char head[16] = {};
    std::ifstream sniff(*file, std::ios::binary);
    sniff.read(head, sizeof head);
    std::string type = content_type_for(file->string(), std::string_view(head, sniff.gcount()));

    GFile* gfile = g_file_new_for_path(file->c_str());
    GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
    g_object_unref(gfile);
    if (stream == nullptr) return forbidden();

    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = request_headers != nullptr
                                   ? soup_message_headers_get_one(request_headers, "Range")
                                   : nullptr;
    RangeRequest range = parse_range(
        range_header != nullptr ? std::optional<std::string_view>(range_header) : std::nullopt,
        size);
    SoupMessageHeaders* headers = base_headers();
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Range, Content-Length, Accept-Ranges");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
      g_object_unref(stream);
      soup_message_headers_append(headers, "Content-Range", cat("bytes */", size).c_str());
      finish(request, 416, "Range Not Satisfiable", headers, g_memory_input_stream_new(), 0);
      return;
    }
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (range.kind == RangeRequest::Kind::Whole) {
      soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
      finish(request, 200, "OK", headers, G_INPUT_STREAM(stream), static_cast<gint64>(size));
      return;
    }
    if (!g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.range.first), G_SEEK_SET,
                         nullptr, nullptr)) {
      g_object_unref(stream);
      soup_message_headers_unref(headers);
      return forbidden();
    }
    uint64_t length = range.range.length();
    soup_message_headers_append(
        headers, "Content-Range",
        cat("bytes ", range.range.first, "-", range.range.last, "/", size).c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(length).c_str());
    finish(request, 206, "Partial Content", headers,
           bounded_stream_new(G_INPUT_STREAM(stream), length), static_cast<gint64>(length));
  }

  // ---- Automation (end-to-end tests only).

  void on_automation_started(WebKitAutomationSession* session) {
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
  WebKitWebView* automation_view() {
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

  // ---- Start-up.

  Result<void> start() {
    fs::path webview_dir = data_path / "webview";
    std::error_code ec;
    fs::create_directories(webview_dir, ec);
    if (ec) return fail("cannot create " + webview_dir.string() + ": " + ec.message());
    fs::permissions(webview_dir, fs::perms::owner_all, ec);
    if (auto started = media.start(); !started) return started;

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (webview_dir / "data").c_str(), "base-cache-directory",
        (webview_dir / "cache").c_str(), nullptr);
    apply_test_network(manager);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    // Local storage persists through the data directory, cookies only with explicit storage.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager),
        (webview_dir / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {"ostrevane", "asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(
        web_context, "ostrevane",
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, "asset",
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_asset(r); },
        this, nullptr);

    if (settings.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(
          web_context, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
            static_cast<Impl*>(self)->on_automation_started(s);
          }),
          this);
    }
    auto main = create_window_now(context->main_window, true);
    if (!main) return fail(main.error());
    return {};
  }

  // ---- app::Host.

  Result<fs::path> data_dir() override { return data_path; }
  Result<fs::path> cache_dir() override { return cache_path; }

  bool request_exit(int code) override {
    post_to_main([this, code] {
      exit_code = code;
      gtk_main_quit();
    });
    return true;
  }

  bool window_exists(const std::string& label) override {
    return on_main([&] { return find(label) != nullptr; });
  }

  Result<void> create_window(const app::WindowOptions& options) override {
    return on_main([&]() -> Result<void> {
      if (options.label == kMainLabel || options.label.starts_with("automation-")) {
        return fail(cat("a window with label `", options.label, "` already exists"));
      }
      auto view = create_window_now(options, false);
      if (!view) return fail(view.error());
      return {};
    });
  }

  Result<void> focus_window(const std::string& label) override {
    return on_main([&] { return present(label); });
  }

  Result<void> close_window(const std::string& label) override {
    return on_main([&]() -> Result<void> {
      ShellWindow* w = find(label);
      if (w == nullptr) return fail(cat("window not found: ", label));
      gtk_window_close(GTK_WINDOW(w->window));
      return {};
    });
  }

  Result<std::string> window_title(const std::string& label) override {
    return on_main([&]() -> Result<std::string> {
      ShellWindow* w = find(label);
      if (w == nullptr) return fail(cat("window not found: ", label));
      const char* title = webkit_web_view_get_title(w->view);
      return std::string(title != nullptr ? title : "");
    });
  }

  Result<std::string> window_url(const std::string& label) override {
    return on_main([&]() -> Result<std::string> {
      ShellWindow* w = find(label);
      if (w == nullptr) return fail(cat("window not found: ", label));
      const char* uri = webkit_web_view_get_uri(w->view);
      return std::string(uri != nullptr ? uri : "");
    });
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    return on_main([&]() -> Result<void> {
      ShellWindow* w = find(label);
      if (w == nullptr) return fail(cat("window not found: ", label));
      webkit_web_view_load_uri(w->view, url.c_str());
      return {};
    });
  }

  Result<void> eval_script(const std::string& label, const std::string& script) override {
    return on_main([&]() -> Result<void> {
      ShellWindow* w = find(label);
      if (w == nullptr) return fail(cat("window not found: ", label));
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }

  // The cookie store of a window's view; main thread only.
  Result<WebKitCookieManager*> cookie_manager(const std::string& label) {
    ShellWindow* w = find(label);
    if (w == nullptr) return fail(cat("window not found: ", label));
    return webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(w->view));
  }

  using CookieList = Result<std::vector<app::Cookie>>;

  CookieList cookies_for_url(const std::string& label, const std::string& url) override {
    return on_main_async<CookieList>([this, label, url](std::function<void(CookieList)> done) {
      auto manager = cookie_manager(label);
      if (!manager) return done(fail(manager.error()));
      webkit_cookie_manager_get_cookies(*manager, url.c_str(), nullptr, async_trampoline,
                                        async_data([done](GObject* source, GAsyncResult* result) {
                                          GError* error = nullptr;
                                          GList* list = webkit_cookie_manager_get_cookies_finish(
                                              WEBKIT_COOKIE_MANAGER(source), result, &error);
                                          if (error != nullptr)
                                            return done(fail(take_error(error)));
                                          done(take_cookie_list(list));
                                        }));
    });
  }

  CookieList all_cookies(const std::string& label) override {
    return on_main_async<CookieList>([this, label](std::function<void(CookieList)> done) {
      auto manager = cookie_manager(label);
      if (!manager) return done(fail(manager.error()));
      webkit_cookie_manager_get_all_cookies(
          *manager, nullptr, async_trampoline,
          async_data([done](GObject* source, GAsyncResult* result) {
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_all_cookies_finish(
                WEBKIT_COOKIE_MANAGER(source), result, &error);
            if (error != nullptr) return done(fail(take_error(error)));
            done(take_cookie_list(list));
          }));
    });
  }

  Result<void> set_cookie(const std::string& label, const app::Cookie& cookie) override {
    return on_main_async<Result<void>>([this, label,
                                        cookie](std::function<void(Result<void>)> done) {
      auto manager = cookie_manager(label);
      if (!manager) return done(fail(manager.error()));
      SoupCookie* c = to_soup(cookie);
      webkit_cookie_manager_add_cookie(*manager, c, nullptr, async_trampoline,
                                       async_data([done](GObject* source, GAsyncResult* result) {
                                         GError* error = nullptr;
                                         if (!webkit_cookie_manager_add_cookie_finish(
                                                 WEBKIT_COOKIE_MANAGER(source), result, &error)) {
                                           return done(fail(take_error(error)));
                                         }
                                         done({});
                                       }));
      soup_cookie_free(c);
    });
  }

  Result<void> delete_cookie(const std::string& label, const app::Cookie& cookie) override {
    return on_main_async<Result<void>>(
        [this, label, cookie](std::function<void(Result<void>)> done) {
          auto manager = cookie_manager(label);
          if (!manager) return done(fail(manager.error()));
          SoupCookie* c = to_soup(cookie);
          webkit_cookie_manager_delete_cookie(
              *manager, c, nullptr, async_trampoline,
              async_data([done](GObject* source, GAsyncResult* result) {
                GError* error = nullptr;
                if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                result, &error)) {
                  return done(fail(take_error(error)));
                }
                done({});
              }));
          soup_cookie_free(c);
        });
  }
};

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
  if (!gtk_init_check(&argc, &argv)) return fail(std::string("cannot open display"));
  if (auto started = impl_->start(); !started) return fail(started.error());
  gtk_main();
  return impl_->exit_code;
}

}  // namespace shell
