// Running work on the main thread and completing WebKit's asynchronous calls.
#include <gtk/gtk.h>

#include "shell/shell_impl.h"

namespace shell {

void post_to_main(std::function<void()> job) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)));
}

void async_trampoline(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AsyncDone> done(static_cast<AsyncDone*>(data));
  (*done)(source, result);
}
gpointer async_data(AsyncDone done) { return new AsyncDone(std::move(done)); }

std::string take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace shell
