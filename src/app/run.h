#pragma once

namespace app {
// Builds the shared state and the command table, hands them to the shell and runs its event loop.
int run(int argc, char** argv);
}  // namespace app
