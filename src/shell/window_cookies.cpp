// The cookie half of app::Host: each window's own cookie store, read and written asynchronously on
// the main thread while the calling task waits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_impl.h"
#include "shell/strcat.h"

namespace shell {
using Impl = DesktopShell::Impl;

namespace {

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

}  // namespace

// WebKit's cookie manager keeps a plain pointer to the website data manager that owns it and reads
// it when it is finalized, while each asynchronous call holds the cookie manager until its
// completion has run. A window closed with a call still out (its web view owns the data manager of
// its ephemeral store) would free the data manager first; the call's completion then dropped the
// last reference to the cookie manager, whose finalizer read the freed data manager. Each call
// therefore holds the data manager, and lets go of it only on a later turn of the main loop, once
// WebKit has dropped the call.
struct Impl::CookieStore {
  WebKitWebsiteDataManager* data;  // one reference, for this call
  WebKitCookieManager* cookies;

  void release_later() const {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer manager) -> gboolean {
          g_object_unref(manager);
          return G_SOURCE_REMOVE;
        },
        data, nullptr);
  }
};

Result<Impl::CookieStore> Impl::cookie_store(const std::string& label) {
  ShellWindow* w = find(label);
  if (w == nullptr) return fail(cat("window not found: ", label));
  auto* data =
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_ref(webkit_web_view_get_website_data_manager(w->view)));
  return CookieStore{data, webkit_website_data_manager_get_cookie_manager(data)};
}

Impl::CookieList Impl::cookies_for_url(const std::string& label, const std::string& url) {
  return on_main_async<CookieList>([this, label, url](std::function<void(CookieList)> done) {
    auto store = cookie_store(label);
    if (!store) return done(fail(store.error()));
    webkit_cookie_manager_get_cookies(
        store->cookies, url.c_str(), nullptr, async_trampoline,
        async_data([done, store = *store](GObject* source, GAsyncResult* result) {
          store.release_later();
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, &error);
          if (error != nullptr) return done(fail(take_error(error)));
          done(take_cookie_list(list));
        }));
  });
}

Impl::CookieList Impl::all_cookies(const std::string& label) {
  return on_main_async<CookieList>([this, label](std::function<void(CookieList)> done) {
    auto store = cookie_store(label);
    if (!store) return done(fail(store.error()));
    webkit_cookie_manager_get_all_cookies(
        store->cookies, nullptr, async_trampoline,
        async_data([done, store = *store](GObject* source, GAsyncResult* result) {
          store.release_later();
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                     result, &error);
          if (error != nullptr) return done(fail(take_error(error)));
          done(take_cookie_list(list));
        }));
  });
}

Result<void> Impl::set_cookie(const std::string& label, const app::Cookie& cookie) {
  return on_main_async<Result<void>>([this, label, cookie](std::function<void(Result<void>)> done) {
    auto store = cookie_store(label);
    if (!store) return done(fail(store.error()));
    SoupCookie* c = to_soup(cookie);
    webkit_cookie_manager_add_cookie(
        store->cookies, c, nullptr, async_trampoline,
        async_data([done, store = *store](GObject* source, GAsyncResult* result) {
          store.release_later();
          GError* error = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &error)) {
            return done(fail(take_error(error)));
          }
          done({});
        }));
    soup_cookie_free(c);
  });
}

Result<void> Impl::delete_cookie(const std::string& label, const app::Cookie& cookie) {
  return on_main_async<Result<void>>([this, label, cookie](std::function<void(Result<void>)> done) {
    auto store = cookie_store(label);
    if (!store) return done(fail(store.error()));
    SoupCookie* c = to_soup(cookie);
    webkit_cookie_manager_delete_cookie(
        store->cookies, c, nullptr, async_trampoline,
        async_data([done, store = *store](GObject* source, GAsyncResult* result) {
          store.release_later();
          GError* error = nullptr;
          if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                          &error)) {
            return done(fail(take_error(error)));
          }
          done({});
        }));
    soup_cookie_free(c);
  });
}

}  // namespace shell
