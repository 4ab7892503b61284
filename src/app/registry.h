// Each module adds its own commands; register_all_commands calls these in table order.
#pragma once

namespace app {
class Dispatcher;
void register_core_commands(Dispatcher& d);  // exit_app
}  // namespace app
namespace qlogin {
void register_commands(app::Dispatcher& d);  // the seven login commands
}
namespace qzone {
void register_feed_commands(app::Dispatcher& d);     // fetch_first_feeds, fetch_more_feeds
void register_recycle_commands(app::Dispatcher& d);  // album and recycle-bin commands

void register_recycle_auth_commands(app::Dispatcher& d);  // the independent-password window
}  // namespace qzone
namespace archive {
void register_task_commands(app::Dispatcher& d);  // archiving task, its progress and skipped pages
void register_browse_commands(app::Dispatcher& d);  // browsing, statistics, deletion, media, export
void register_download_commands(app::Dispatcher& d);  // local copies of pictures and videos
void register_export_commands(app::Dispatcher& d);    // export_archived_html
}  // namespace archive
