/*
 * Exposes the feed to the application as two commands, one for the first page and one for the page
 * after a given cursor. Their handlers fetch with up to six attempts and return the page as JSON
 * text, or the failure text unchanged.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "qzone/feed.h"

namespace qzone {

Result<std::string> fetch_first_feeds(qlogin::QLoginState& login) {
  auto page = fetch_feeds_with_attempts(login, "1", std::nullopt, 6);
  if (!page) return fail(page.error());
  return feed_page_json(*page);
}

Result<std::string> fetch_more_feeds(qlogin::QLoginState& login, const std::string& attach_info) {
  // The cursor is passed on as it came, so a blank one fails there before any request.
  auto page = fetch_feeds_with_attempts(login, "2", attach_info, 6);
  if (!page) return fail(page.error());
  return feed_page_json(*page);
}

void register_feed_commands(app::Dispatcher& d) {
  d.add({.name = "fetch_first_feeds",
         .args = {},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args&) -> Result<std::string> {
           return fetch_first_feeds(context.login);
         }});
  // The page's attachInfo goes back in under the same key.
  d.add({.name = "fetch_more_feeds",
         .args = {{.key = "attachInfo", .type = app::ArgType::Text}},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args& args) -> Result<std::string> {
           return fetch_more_feeds(context.login, args.text("attachInfo"));
         }});
}

}  // namespace qzone
