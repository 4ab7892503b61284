// Start-up: the shared states, the command table and the application context, in a fixed order,
// then the shell's event loop. Every failure here ends the process before a window is usable.
#include "app/run.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/state.h"
#include "common/executor.h"
#include "common/http.h"
#include "qlogin/session.h"
#include "shell/desktop.h"

namespace app {
namespace {

[[noreturn]] void abort_start(std::string_view message, std::string_view cause) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<Result<shell::AppContext>> result;
};

// The context is built on a thread of its own with a generous stack, and joined before anything
// else happens, so nobody sees it half built.
Result<shell::AppContext> build_context_on_own_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* job = static_cast<ContextJob*>(data);
        try {
          job->result = shell::build_app_context();
        } catch (const std::exception& e) {
          job->result = fail(std::string(e.what()));
        } catch (...) {
          job->result = fail(std::string("unknown failure"));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) abort_start("unable to create thread with 8MiB stack", std::strerror(error));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// Commands and downloads run on many pooled threads. glibc gives every thread that meets a locked
// heap an arena of its own, up to eight per core, and each arena keeps some hundreds of kilobytes
// of free pages for good: over a long session the count of arenas, and with it the resident
// memory, only rises. Two arenas are plenty for work that waits on
// the network and the disk.
void bound_malloc_arenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace

int run(int argc, char** argv) {
  bound_malloc_arenas();
  shell::ShellSettings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") settings.automation = true;
  }
  // The test routing is for test runs alone, never read in a user's run.
  if (settings.automation)
    common::http::set_test_network(common::http::test_network_from_environment());
  shell::DesktopShell shell(settings);

  // Never freed: the process ends without running any code of ours at exit, and tasks may still
  // hold these while it does.
  auto* archive_state = new archive::ArchiveState();
  qlogin::QLoginState* login_state = nullptr;
  try {
    login_state = new qlogin::QLoginState();
  } catch (const std::exception& e) {
    abort_start("failed to build QQ login HTTP client", e.what());
  }
  auto* recycle_state = new RecycleAuthState();
  auto* executor = new common::Executor();

  // The page services (http, os, dialog, fs, opener) belong to the shell and need no set-up here.
  auto* context =
      new Context{shell.host(), *archive_state, *login_state, *recycle_state, *executor};
  auto* dispatcher = new Dispatcher(*context);
  register_all_commands(*dispatcher);
  shell.set_dispatcher(dispatcher, executor);

  auto app_context = build_context_on_own_thread();
  if (!app_context) {
    std::fprintf(stderr, "error while creating the application context: %s\n",
                 app_context.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  auto code = shell.run(argc, argv, *app_context);
  if (!code) abort_start("error while running application", code.error());
  std::fflush(stdout);
  std::fflush(stderr);
  // Running tasks end with the process; only what they committed remains.
  std::_Exit(*code);
}

}  // namespace app
