#include "app/command.h"
#include "app/registry.h"

namespace qzone {

void register_feed_commands(app::Dispatcher& d) { (void)d; }

}  // namespace qzone
