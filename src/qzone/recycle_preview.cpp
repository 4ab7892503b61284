// A deleted photo's thumbnail, fetched with the owner's cookies. The address comes from QQ's
// answer, so it is read as a browser would and checked before any cookie goes out: only QQ's
// picture hosts get them, and only over HTTPS.
#include "common/endpoints.h"
#include "common/text.h"
#include "common/web_url.h"
#include "qlogin/session.h"
#include "qzone/recycle.h"

namespace qzone {
namespace {

bool within(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The host of a special URL is a domain; that of any other scheme is kept as written, and the
// request then fails on its scheme, after the host and the session checks, as for an ftp URL.
bool qq_picture_host(const common::web_url::Host& host) {
  using common::web_url::HostKind;
  if (host.kind != HostKind::Domain && host.kind != HostKind::Opaque) return false;
  return within(host.text, common::endpoints::kQqWebDomain) ||
         within(host.text, common::endpoints::kPictureCdnDomain);
}

}  // namespace

std::string preview_media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return "image/jpeg";
  for (char c : *content_type) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return "image/jpeg";
  }
  return content_type->substr(0, content_type->find(';'));
}

Result<std::string> load_recycle_photo_preview(qlogin::QLoginState& login,
                                               const std::string& image_url) {
  auto url = common::web_url::parse_absolute(image_url);
  if (!url) return fail("照片缩略图地址无效");
  if (!qq_picture_host(url->host)) return fail("照片缩略图地址不是 QQ 图片域名");
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());

  constexpr std::string_view kPrefix = "读取照片缩略图失败";
  // The Cookie never travels in clear: a plain-http address is fetched over HTTPS.
  if (url->scheme == "http") {
    url->scheme = "https";
  } else if (url->scheme != "https") {
    return fail(kPrefix, "unsupported URL scheme \"" + common::text::quotable(url->scheme) + "\"");
  }
  common::http::Request request;
  request.url = url->without_fragment();
  request.headers = {
      {"accept", "image/avif,image/webp,image/png,image/jpeg,image/*;q=0.8"},
      {"referer", qzone_user_root() + "/" + auth->uin + "/photo/recycle"},
      {"user-agent", auth->user_agent},
      {"cookie", auth->cookie},
  };
  // A failed status ends the exchange before any of its body is read, whatever length it
  // announces.
  auto answer = send_capped(login, request, [](const common::http::ResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  });
  if (!answer) {
    const common::http::Failure& failure = answer.error();
    if (failure.kind == common::http::Failure::Kind::Aborted && failure.head) {
      return fail(kPrefix, "HTTP " + common::http::status_text(failure.head->status));
    }
    return fail(kPrefix, client_error_text(failure, request.url));
  }
  const std::string type =
      preview_media_type(common::http::header_value(answer->head.headers, "content-type"));
  return "data:" + type + ";base64," + common::text::base64_encode(answer->body);
}

}  // namespace qzone
