/*
 * Fills the command table by passing one dispatcher through each module's register function; if a
 * name is added twice, the later entry replaces the earlier.
 */
#include "app/registry.h"

#include "app/command.h"

namespace app {

void register_all_commands(Dispatcher& d) {
  register_core_commands(d);
  archive::register_browse_commands(d);
  archive::register_download_commands(d);
  archive::register_export_commands(d);
  archive::register_task_commands(d);
  qzone::register_recycle_commands(d);
  qzone::register_recycle_auth_commands(d);
  qzone::register_feed_commands(d);
  qlogin::register_commands(d);
}

}  // namespace app
