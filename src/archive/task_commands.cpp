/*
 * Registers the archive commands with the dispatcher and turns their results into JSON text.
 * Cancelling and reading progress are immediate; the other commands are not, and they pass the
 * shared host, login and archive state on to the task functions.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/state.h"
#include "archive/task.h"

namespace archive {
namespace {

// The to_json overload is picked by the result's type, so a new result type needs its own; errors
// pass through unchanged.
template <class T>
Result<std::string> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  return common::write_json(to_json(*r));
}

template <class T>
Result<std::string> list_as_json(Result<std::vector<T>> r) {
  if (!r) return fail(r.error());
  // Starting from an explicit array makes an empty result "[]" rather than null.
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& item : *r) list.push_back(to_json(item));
  return common::write_json(list);
}

}  // namespace

void register_task_commands(app::Dispatcher& d) {
  using app::ArgType;
  // Answered at once on the delivering thread, however busy the workers are.
  d.add({.name = "cancel_feed_archive",
         .args = {},
         .immediate = true,
         .handler = [](app::Context& c, const app::Args&) -> Result<std::string> {
           // The running task and batch notice these at their next check; nothing waits here.
           c.archive.cancel_requested.store(true);
           // Both flags are set whichever job is running, since the caller does not say which one
           // it means.
           c.archive.batch_cancel_requested.store(true);
           return app::null_result();
         }});
  // Starting an archive answers only when the run ends, so progress must be readable meanwhile.
  d.add({.name = "get_archive_progress",
         .args = {},
         .immediate = true,
         .handler = [](app::Context& c, const app::Args&) {
           return as_json(get_archive_progress(c.archive));
         }});
  d.add({"retry_archive_skip",
         {{"id", ArgType::I64}},
         false,
         [](app::Context& c, const app::Args& a) {
           return as_json(retry_archive_skip(c.host, c.login, c.archive, a.i64("id")));
         }});
  d.add({"retry_all_archive_skips",
         {{"intervalMs", ArgType::U64}},
         false,
         [](app::Context& c, const app::Args& a) {
           return as_json(retry_all_archive_skips(c.host, c.login, c.archive, a.u64("intervalMs")));
         }});
  d.add({"clear_resolved_archive_skips", {}, false, [](app::Context& c, const app::Args&) {
           auto r = clear_resolved_archive_skips(c.host, c.login);
           // Both returns name the type because the lambda's return type is deduced and must
           // agree.
           if (!r) return Result<std::string>(fail(r.error()));
           // A plain decimal count is already valid JSON.
           return Result<std::string>(std::to_string(*r));
         }});
  d.add({"list_archive_skips", {}, false, [](app::Context& c, const app::Args&) {
           return list_as_json(list_archive_skips(c.host, c.login));
         }});
  d.add({"start_feed_archive",
         {{"intervalMs", ArgType::U64}},
         false,
         [](app::Context& c, const app::Args& a) {
           return as_json(start_feed_archive(c.host, c.login, c.archive, a.u64("intervalMs")));
         }});
}

}  // namespace archive
