#include <cstdlib>

#include "app/command.h"
#include "app/context.h"
#include "app/host.h"
#include "app/registry.h"
#include "archive/state.h"
#include "common/json.h"

namespace app {

void register_core_commands(Dispatcher& d) {
  d.add({.name = "exit_app",
         .args = {},
         .immediate = true,
         .handler = [](Context& context, const Args&) -> Result<std::string> {
           // When the event loop cannot take the request there is nobody left to answer; end now.
           if (!context.host.request_exit(0)) std::exit(0);
           return null_result();
         }});
  d.add({.name = "cancel_feed_archive",
         .args = {},
         .immediate = true,
         .handler = [](Context& context, const Args&) -> Result<std::string> {
           // The running task and batch notice these at their next check; nothing waits here.
           context.archive.cancel_requested.store(true);
           context.archive.batch_cancel_requested.store(true);
           return null_result();
         }});
  d.add({.name = "get_archive_progress",
         .args = {},
         .immediate = true,
         .handler = [](Context& context, const Args&) -> Result<std::string> {
           auto progress = archive::get_archive_progress(context.archive);
           if (!progress) return fail(progress.error());
           return common::write_json(archive::to_json(*progress));
         }});
}

}  // namespace app
