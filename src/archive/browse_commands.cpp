/*
 * Connects the archive's commands to the dispatcher. Each entry gives a command name, its typed
 * arguments and a handler that takes them from the parsed arguments, calls the archive function
 * with the parts of the context it needs, and passes the result to answer, which makes the reply
 * text. Only the deletion of all data builds its reply by hand, because it also has to clear the
 * recycle password.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/browse.h"
#include "archive/deletion.h"
#include "archive/media.h"
#include "archive/stats.h"
#include "qlogin/session.h"
#include "qzone/recycle_auth.h"

namespace archive {
namespace {

using app::ArgType;

// Turns a typed result into the reply text, passing an error on unchanged. A new result type needs
// an append_json overload that accepts it.
template <class T>
Result<std::string> answer(Result<T> result) {
  if (!result) return fail(result.error());
  std::string out;
  // Counts are written as plain decimal digits, so 42 becomes the text 42. The test is made at
  // compile time, so append_json is not instantiated for uint64_t.
  if constexpr (std::is_same_v<T, uint64_t>) {
    out = std::to_string(*result);
  } else {
    append_json(out, *result);
  }
  return out;
}

}  // namespace

void register_browse_commands(app::Dispatcher& d) {
  // The names in the argument list and in the handler's lookups are separate strings and must
  // agree, as must the declared type and the accessor used.
  d.add({"list_archived_feeds",
         {{"limit", ArgType::U32}, {"offset", ArgType::U32}, {"category", ArgType::Text}},
         false,
         [](app::Context& c, const app::Args& a) {
           return answer(list_archived_feeds(c.host, c.login, c.executor, a.u32("limit"),
                                             a.u32("offset"), a.text("category")));
         }});
  d.add({"count_archived_feeds",
         {{"category", ArgType::Text}},
         false,
         [](app::Context& c, const app::Args& a) {
           return answer(count_archived_feeds(c.host, c.login, c.executor, a.text("category")));
         }});
  d.add(
      {"get_archived_feed", {{"id", ArgType::I64}}, false, [](app::Context& c, const app::Args& a) {
         return answer(get_archived_feed(c.host, c.login, a.i64("id")));
       }});
  d.add({"get_archive_overview", {}, false, [](app::Context& c, const app::Args&) {
           return answer(get_archive_overview(c.host, c.login));
         }});
  d.add({"list_interactors", {}, false, [](app::Context& c, const app::Args&) {
           return answer(list_interactors(c.host, c.login));
         }});
  d.add({"get_interaction_ranking",
         {{"limit", ArgType::U32}},
         false,
         [](app::Context& c, const app::Args& a) {
           return answer(get_interaction_ranking(c.host, c.login, a.u32("limit")));
         }});
  // The year is read through opt_i32 and so may be absent, while limit and offset are read as
  // plain values.
  d.add({"list_archived_media",
         {{"limit", ArgType::U32}, {"offset", ArgType::U32}, {"year", ArgType::I32, true}},
         false,
         [](app::Context& c, const app::Args& a) {
           return answer(list_archived_media(c.host, c.login, a.u32("limit"), a.u32("offset"),
                                             a.opt_i32("year")));
         }});
  // The deleting commands also receive c.archive, which the reading commands do without.
  d.add({"delete_archived_feeds",
         {{"ids", ArgType::I64List}},
         false,
         [](app::Context& c, const app::Args& a) {
           return answer(delete_archived_feeds(c.host, c.login, c.archive, a.i64_list("ids")));
         }});
  d.add({"clear_archived_feeds", {}, false, [](app::Context& c, const app::Args&) {
           return answer(clear_archived_feeds(c.host, c.login, c.archive));
         }});
  d.add({"delete_all_app_data",
         {},
         false,
         [](app::Context& c, const app::Args&) -> Result<std::string> {
           // The outcome is held back instead of returned at once, because the session has to be
           // looked at after the deletion and before an error is reported.
           auto done = delete_all_app_data(c.host, c.login, c.archive);
           // Signed out also when removing the files failed part-way; a deletion refused
           // outright (an archiving run in progress) leaves the session and its window alone.
           if (done || !c.login.qzone_auth()) qzone::forget_recycle_password(c.host, c.recycle);
           if (!done) return fail(done.error());
           return app::null_result();
         }});
}

}  // namespace archive
