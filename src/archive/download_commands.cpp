#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/media_download.h"
#include "common/json.h"

namespace archive {
namespace {

using app::ArgType;

Result<std::string> path_answer(Result<std::string> path) {
  if (!path) return fail(path.error());
  return common::write_json(common::Json(*path));
}

}  // namespace

void register_download_commands(app::Dispatcher& d) {
  d.add({"load_archived_image",
         {{"id", ArgType::I64}, {"pictureIndex", ArgType::USize}},
         false,
         [](app::Context& c, const app::Args& a) {
           return path_answer(load_archived_image(c.host, c.login, c.archive, a.i64("id"),
                                                  a.usize("pictureIndex")));
         }});
  d.add({"load_archived_video",
         {{"id", ArgType::I64}},
         false,
         [](app::Context& c, const app::Args& a) {
           return path_answer(load_archived_video(c.host, c.login, a.i64("id")));
         }});
}

}  // namespace archive
