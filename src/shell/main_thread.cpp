// Running work on the main thread and completing WebKit's asynchronous calls.
#include <gtk/gtk.h>

#include "shell/shell_impl.h"

namespace shell {

namespace {
// If the caller already owns the default main context, GLib runs the job before this returns;
// otherwise the job is queued. The destroy callback deletes the heap copy after the single run.
void invoke_on_main(gint priority, std::function<void()> job) {
  g_main_context_invoke_full(
      nullptr, priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
}  // namespace

void post_to_main(std::function<void()> job) { invoke_on_main(G_PRIORITY_DEFAULT, std::move(job)); }

// Idle priority lets work from post_to_main go first.
void post_answer_to_main(std::function<void()> job) {
  invoke_on_main(G_PRIORITY_DEFAULT_IDLE, std::move(job));
}

// Takes back ownership of what async_data allocated, so each pointer serves exactly one
// completion.
void async_trampoline(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AsyncDone> done(static_cast<AsyncDone*>(data));
  (*done)(source, result);
}
gpointer async_data(AsyncDone done) { return new AsyncDone(std::move(done)); }

// Frees the error; the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace shell
