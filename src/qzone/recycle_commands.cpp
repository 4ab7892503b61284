#include "app/command.h"
#include "app/registry.h"

namespace qzone {

void register_recycle_commands(app::Dispatcher& d) { (void)d; }

}  // namespace qzone
