#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "qzone/feed.h"

namespace qzone {

void register_feed_commands(app::Dispatcher& d) {
  d.add({.name = "fetch_first_feeds",
         .args = {},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args&) -> Result<std::string> {
           auto page = fetch_feeds_with_attempts(context.login, "1", std::nullopt, 6);
           if (!page) return fail(page.error());
           return feed_page_json(*page);
         }});
  d.add({.name = "fetch_more_feeds",
         .args = {{.key = "attachInfo", .type = app::ArgType::Text}},
         .immediate = false,
         .handler = [](app::Context& context, const app::Args& args) -> Result<std::string> {
           auto page = fetch_feeds_with_attempts(context.login, "2", args.text("attachInfo"), 6);
           if (!page) return fail(page.error());
           return feed_page_json(*page);
         }});
}

}  // namespace qzone
