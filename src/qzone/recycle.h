// The album recycle bin on QQ Zone: one page of deleted albums and photos, the owner's albums and a
// new album, restoring a deleted album or deleted photos, and a deleted photo's thumbnail. Every
// request goes through the login state's shared client with the session's cookies; the answers
// pass through the tolerant reading and the success check of qzone_json.h unchanged.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace qlogin {
class QLoginState;
}

namespace qzone {

// Every answer body read here stops growing at this size; a larger one is a read failure.
inline constexpr uint64_t kRecycleBodyCap = 52'428'800;

// The QQ Zone user site without a trailing slash ("https://user.qzone.qq.com").
std::string qzone_user_root();
// An endpoint of the photo service behind a site's proxy path.
std::string photo_proxy_url(std::string_view site_host, std::string_view path);

// The HTTP client's description of a failure, naming the address without its query: the query
// carries g_tk and the independent-password signature. Each part quotes at most
// common::text::kQuotedChars characters: the address may come from outside.
std::string client_error_text(const common::http::Failure& failure, std::string_view url);

// An answer read whole.
struct CappedAnswer {
  common::http::ResponseHead head;
  std::string body;
};
// Sends the request and reads its whole body, at most kRecycleBodyCap bytes. `accept` sees the
// head first and may refuse it (the failure is then Aborted, with the head); an answer that
// announces more than the cap is refused next, before any of its body is read (TooLarge).
std::expected<CappedAnswer, common::http::Failure> send_capped(
    qlogin::QLoginState& login, common::http::Request request,
    const std::function<bool(const common::http::ResponseHead&)>& accept = {});
// The body as text by the charset its content type names; UTF-8 when it names none or one that is
// not known, undecodable bytes replaced.
std::string decode_body_text(std::string body, std::string_view content_type);

// One GET of a recycle-bin list with the session's credentials and the signature.
Result<common::Json> recycle_get(qlogin::QLoginState& login, const std::string& endpoint,
                                 const std::string& pwd2sig,
                                 const std::vector<std::pair<std::string, std::string>>& extra);

Result<common::Json> list_recycle_albums(qlogin::QLoginState& login, const std::string& pwd2sig);
Result<common::Json> list_recycle_photos(qlogin::QLoginState& login, const std::string& pwd2sig,
                                         const std::optional<std::string>& album_id);
Result<common::Json> list_qzone_albums(qlogin::QLoginState& login);
Result<common::Json> create_qzone_album(qlogin::QLoginState& login, const std::string& name);
Result<common::Json> recover_recycle_album(qlogin::QLoginState& login, const std::string& pwd2sig,
                                           const std::string& album_id);
Result<common::Json> recover_recycle_photos(qlogin::QLoginState& login, const std::string& pwd2sig,
                                            const std::string& source_album_id,
                                            const std::string& target_album_id,
                                            const std::vector<std::string>& photo_ids);
// "data:{type};base64,{bytes}" of the thumbnail.
Result<std::string> load_recycle_photo_preview(qlogin::QLoginState& login,
                                               const std::string& image_url);

// The media type of a thumbnail answer: the content type up to its first ';', untrimmed;
// "image/jpeg" when absent or holding a byte other than visible ASCII, space or tab.
std::string preview_media_type(const std::optional<std::string>& content_type);

}  // namespace qzone
