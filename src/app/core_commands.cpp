#include <cstdlib>

#include "app/command.h"
#include "app/context.h"
#include "app/host.h"
#include "app/registry.h"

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
}

}  // namespace app
