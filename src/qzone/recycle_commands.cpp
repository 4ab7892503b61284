/*
 * Makes the recycle-bin and album requests callable from the interface. Each handler takes its
 * declared arguments by key, passes them with the context's login state to one request function,
 * and turns the result into JSON text or passes its error on. Nothing is kept between calls, so
 * the caller supplies the signature again with each command that needs it.
 */
#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "qzone/recycle.h"

namespace qzone {
namespace {

using app::ArgType;

// The album and recycle-bin answers go to the interface as QQ Zone sent them, after the checks.
Result<std::string> as_json(Result<common::Json> value) {
  // The error has to leave here first, because `*value` below exists only on success.
  if (!value) return fail(value.error());
  return common::write_json(*value);
}

}  // namespace

void register_recycle_commands(app::Dispatcher& d) {
  d.add({.name = "recover_recycle_photos",
         .args = {{.key = "pwd2sig", .type = ArgType::Text},
                  {.key = "sourceAlbumId", .type = ArgType::Text},
                  {.key = "targetAlbumId", .type = ArgType::Text},
                  {.key = "photoIds", .type = ArgType::TextList}},
         .handler = [](app::Context& c, const app::Args& a) {
           // The signature and both album ids are plain strings, so swapped arguments would still
           // compile; the order is signature, source, target.
           return as_json(recover_recycle_photos(c.login, a.text("pwd2sig"),
                                                 a.text("sourceAlbumId"), a.text("targetAlbumId"),
                                                 a.text_list("photoIds")));
         }});
  d.add({.name = "recover_recycle_album",
         .args = {{.key = "pwd2sig", .type = ArgType::Text},
                  {.key = "albumId", .type = ArgType::Text}},
         .handler = [](app::Context& c, const app::Args& a) {
           return as_json(recover_recycle_album(c.login, a.text("pwd2sig"), a.text("albumId")));
         }});
  d.add({.name = "create_qzone_album",
         .args = {{.key = "name", .type = ArgType::Text}},
         .handler = [](app::Context& c, const app::Args& a) {
           return as_json(create_qzone_album(c.login, a.text("name")));
         }});
  d.add({.name = "list_qzone_albums", .args = {}, .handler = [](app::Context& c, const app::Args&) {
           // Like creating an album, this needs no signature, only the login state.
           return as_json(list_qzone_albums(c.login));
         }});
  d.add({.name = "load_recycle_photo_preview",
         .args = {{.key = "imageUrl", .type = ArgType::Text}},
         .handler = [](app::Context& c, const app::Args& a) -> Result<std::string> {
           auto url = load_recycle_photo_preview(c.login, a.text("imageUrl"));
           if (!url) return fail(url.error());
           // The preview is a bare "data:" text rather than a JSON value, so it is quoted here
           // instead of going through `as_json`.
           return common::json_string(*url);
         }});
  d.add({.name = "list_recycle_photos",
         .args = {{.key = "pwd2sig", .type = ArgType::Text},
                  {.key = "albumId", .type = ArgType::Text, .optional = true}},
         .handler = [](app::Context& c, const app::Args& a) {
           // `albumId` is the one argument marked optional in these commands, hence `opt_text`,
           // which fits the request function's optional parameter.
           return as_json(list_recycle_photos(c.login, a.text("pwd2sig"), a.opt_text("albumId")));
         }});
  d.add({.name = "list_recycle_albums",
         .args = {{.key = "pwd2sig", .type = ArgType::Text}},
         .handler = [](app::Context& c, const app::Args& a) {
           return as_json(list_recycle_albums(c.login, a.text("pwd2sig")));
         }});
}

}  // namespace qzone
