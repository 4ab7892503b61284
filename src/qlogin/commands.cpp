#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "qlogin/login.h"
#include "qzone/recycle_auth.h"

namespace qlogin {

namespace {

template <class T>
Result<std::string> as_json(Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return common::write_json(to_json(*value));
}

void add(app::Dispatcher& d, const char* name, app::Handler handler) {
  d.add(app::CommandSpec{name, {}, false, std::move(handler)});
}

}  // namespace

void register_commands(app::Dispatcher& d) {
  add(d, "get_login_status", [](app::Context& ctx, const app::Args&) -> Result<std::string> {
    return common::write_json(to_json(get_login_status(ctx.login)));
  });
  add(d, "logout_qzone", [](app::Context& ctx, const app::Args&) -> Result<std::string> {
    logout_qzone(ctx.host, ctx.login);
    qzone::forget_recycle_password(ctx.host, ctx.recycle);
    return app::null_result();
  });
  add(d, "start_qr_login",
      [](app::Context& ctx, const app::Args&) { return as_json(start_qr_login(ctx.login)); });
  add(d, "poll_qr_login",
      [](app::Context& ctx, const app::Args&) { return as_json(poll_qr_login(ctx.login)); });
  add(d, "open_web_login",
      [](app::Context& ctx, const app::Args&) { return as_json(open_web_login(ctx.host)); });
  add(d, "check_web_login", [](app::Context& ctx, const app::Args&) {
    return as_json(check_web_login(ctx.host, ctx.login, ctx.executor));
  });
  add(d, "sync_cookies_to_webview", [](app::Context& ctx, const app::Args&) -> Result<std::string> {
    if (auto done = sync_cookies_to_webview(ctx.host, ctx.login); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return app::null_result();
  });
}

}  // namespace qlogin
