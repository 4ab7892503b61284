/*
 * Exposes the independent-password window to the interface as three commands: open it, poll it for
 * a signature, close it. All work on the window held by the context's host, and the open and check
 * handlers share its `RecycleAuthState`, so a check gives a signature only after an open for the
 * account signed in now.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "common/json.h"
#include "qzone/recycle_auth.h"

namespace qzone {

void register_recycle_auth_commands(app::Dispatcher& d) {
  d.add({.name = "open_recycle_password_window",
         .args = {},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args&) -> Result<std::string> {
           auto opened = open_recycle_password_window(context.host, context.login, context.recycle);
           if (!opened) return fail(opened.error());
           return app::null_result();
         }});
  d.add({.name = "close_recycle_password_window",
         .args = {},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args&) -> Result<std::string> {
           auto closed = close_recycle_password_window(context.host);
           if (!closed) return fail(closed.error());
           return app::null_result();
         }});
  d.add({.name = "check_recycle_password",
         .args = {},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args&) -> Result<std::string> {
           auto signature = check_recycle_password(context.host, context.login, context.recycle);
           // Null means no signature yet, not a failure, so the interface can simply poll again; a
           // found one goes out as a quoted JSON string.
           return signature ? common::json_string(*signature) : app::null_result();
         }});
}

}  // namespace qzone
