/*
 * Registers the two commands that fetch an archived picture or video and answer with its path.
 * Both are deferred: the handler wraps its reply with path_reply and passes it to the loader
 * together with c.archive.downloads, and the answer goes out when the loader calls that wrapper.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/media_download.h"
#include "archive/state.h"
#include "common/json.h"

namespace archive {
namespace {

using app::ArgType;

Result<std::string> path_answer(Result<std::string> path) {
  if (!path) return fail(path.error());
  // Serialising adds the quotes and escapes backslashes, so a\b is sent as "a\\b".
  return common::write_json(common::Json(*path));
}

// The reply as the interface takes it: the path as a JSON string.
DownloadReply path_reply(app::Reply reply) {
  // Moved into the callback, the reply outlives the handler that received it.
  return
      [reply = std::move(reply)](Result<std::string> path) { reply(path_answer(std::move(path))); };
}

}  // namespace

void register_download_commands(app::Dispatcher& d) {
  d.add({.name = "load_archived_image",
         .args = {{"id", ArgType::I64}, {"pictureIndex", ArgType::USize}},
         .deferred = [](app::Context& c, const app::Args& a, app::Reply reply) {
           load_archived_image(c.host, c.login, c.archive.downloads, a.i64("id"),
                               a.usize("pictureIndex"), path_reply(std::move(reply)));
         }});
  d.add({.name = "load_archived_video",
         .args = {{"id", ArgType::I64}},
         .deferred = [](app::Context& c, const app::Args& a, app::Reply reply) {
           load_archived_video(c.host, c.login, c.archive.downloads, a.i64("id"),
                               path_reply(std::move(reply)));
         }});
}

}  // namespace archive
