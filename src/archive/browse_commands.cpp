#include "app/command.h"
#include "app/registry.h"

namespace archive {

void register_browse_commands(app::Dispatcher& d) { (void)d; }

}  // namespace archive
