#include "app/command.h"
#include "app/registry.h"

namespace archive {

void register_task_commands(app::Dispatcher& d) { (void)d; }

}  // namespace archive
