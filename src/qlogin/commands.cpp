#include "app/command.h"
#include "app/registry.h"

namespace qlogin {

void register_commands(app::Dispatcher& d) { (void)d; }

}  // namespace qlogin
