/*
 * Talks to QQ Zone's photo service with the login's cookie and g_tk: it lists deleted albums and
 * photos, lists and creates albums, and restores from the recycle bin. A public call checks its
 * arguments, takes the auth from the login state, builds a GET query or a form post and hands it
 * to exchange. From there the body is read under a size cap, turned into UTF-8 by byte-order mark
 * or charset label, and returned with its status. The status is judged next, then the text is
 * parsed and its code field checked. The two restore calls go one step further and compare the
 * counts in the answer with what was asked for, because a code of 0 alone does not prove that
 * everything came back.
 */
#include "qzone/recycle.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/endpoints.h"
#include "common/text.h"
#include "qlogin/session.h"
#include "qzone/qzone_json.h"

namespace qzone {
namespace {

using common::Json;
using common::http::Header;
using common::http::Headers;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Sent by the three list requests, the plain album listing included; the posts do not use it.
constexpr std::string_view kRecycleAccept = "application/json, text/javascript, */*; q=0.01";
constexpr std::string_view kAcceptLanguage =
    "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5";
// Must agree with form_post's body, which form_serialize writes in this format.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded;charset=UTF-8";
// Returned for a blank pwd2sig before any login data is fetched or request sent.
constexpr std::string_view kBlankSignature = "独立密码验证已失效，请重新验证";

// Changes just A to Z, independent of the locale; bytes of multi-byte characters pass through
// untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument's storage, so it must not outlive that text.
std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a content type, lower case, unquoted.
std::string charset_label(std::string_view content_type) {
  // Starting at the first semicolon keeps the media type itself from being taken for a parameter.
  // For text/html; Charset="GBK" the loop sees one parameter and returns gbk.
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const size_t next = content_type.find(';', at + 1);
    // For the last parameter next is npos; the length then comes out larger than what is left, and
    // substr clamps it to the end of the text.
    std::string_view param = trim_http_space(content_type.substr(at + 1, next - at - 1));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        lower_ascii(trim_http_space(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_http_space(param.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one,
      // which would make the length below wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first charset parameter wins; later ones are not looked at.
      return lower_ascii(value);
    }
    at = next;
  }
  return {};
}

// The decoder for a charset label, as iconv names it; empty for UTF-8 and unknown labels.
std::string_view decoder_for(std::string_view label) {
  struct Family {
    std::string_view decoder;
    std::initializer_list<std::string_view> labels;
  };
  // Labels must be written in lower case here, since charset_label lowers its result and the
  // comparison is exact. GBK and GB2312 share the GB18030 decoder because that encoding contains
  // both. Being static, the table also keeps the arrays behind its label lists alive between
  // calls.
  static const Family kFamilies[] = {
      {"GB18030",
       {"gbk", "gb2312", "gb_2312", "gb_2312-80", "chinese", "csgb2312", "csiso58gb231280",
        "iso-ir-58", "x-gbk", "gb18030"}},
      {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"CP1252",
       {"windows-1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "cp1252", "cp819",
        "ibm819", "us-ascii", "ascii", "x-cp1252"}},
      {"UTF-16LE", {"utf-16le", "utf-16"}},
      {"UTF-16BE", {"utf-16be"}},
  };
  for (const Family& f : kFamilies) {
    if (std::ranges::find(f.labels, label) != f.labels.end()) return f.decoder;
  }
  // The caller cannot tell an unknown label from UTF-8; in both cases the bytes are kept and
  // merely repaired where they are not valid UTF-8.
  return {};
}

// Runs the decoder over the bytes, handing the text on a piece at a time; undecodable bytes
// become U+FFFD one byte at a time. False when the decoder is not available.
template <typename Sink>
bool iconv_pieces(std::string_view bytes, std::string_view decoder, Sink&& sink) {
  // iconv_open needs a terminated string, which a string_view does not promise, hence the
  // temporary copy.
  iconv_t cd = iconv_open("UTF-8", std::string(decoder).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(64 * 1024, '\0');
  // iconv's signature wants a non-const pointer but it does not write to the input; it moves this
  // pointer and the remaining count forward as it converts.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // What was converted goes out before the result is looked at, because iconv may have produced
    // text ahead of the byte it stopped on. Leaving this until after the error checks would lose
    // that text.
    sink(std::string_view(buffer.data(), buffer.size() - dst_left));
    if (r != static_cast<size_t>(-1)) break;
    // A full buffer is no error: the input position has already moved on, so the next round
    // continues there with an empty buffer.
    if (errno == E2BIG) continue;
    sink(std::string_view("\xEF\xBF\xBD"));
    if (errno == EINVAL) break;  // a sequence cut off at the end
    // Steps over the offending byte and resets the conversion state, so decoding restarts cleanly
    // at the next byte. In GB18030 the bytes 41 FF 42 come out as A, U+FFFD, B.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return true;
}

// Valid UTF-8 is kept as it is, without a copy.
std::string sanitized(std::string text) {
  if (common::text::is_valid_utf8(text)) return text;
  return common::text::sanitize_utf8(text);
}

// The decoders' texts take at most one and a half times their bytes, save for undecodable bytes
// and the single-byte charset's upper half: reserving that much at once keeps a growing string
// from holding up to three times the text while it moves.
std::string iconv_decode(std::string_view bytes, std::string_view decoder) {
  std::string out;
  // A two-byte Chinese character in GBK becomes three bytes in UTF-8, so 1000 such bytes reserve
  // and fill 1500.
  out.reserve(bytes.size() + bytes.size() / 2);
  if (!iconv_pieces(bytes, decoder, [&](std::string_view piece) { out.append(piece); })) {
    // The decoder was refused before any piece was handed on, so out is still empty and the raw
    // bytes are treated as damaged UTF-8 instead.
    return common::text::sanitize_utf8(bytes);
  }
  return sanitized(std::move(out));
}

Headers auth_headers(const qlogin::QzoneAuth& auth) {
  return {{"User-Agent", auth.user_agent}, {"Cookie", auth.cookie}};
}

// An answer whose body was read whole, as text.
struct TextAnswer {
  int status = 0;
  std::string text;
};

// Which of a request's three failure messages applies.
struct SendFailure {
  bool body_read = false;  // the head had arrived
  std::string text;
};

std::expected<TextAnswer, SendFailure> send_for_text(qlogin::QLoginState& login,
                                                     common::http::Request request) {
  // Copied first, because the request is moved into the send below and the error text still needs
  // its address.
  const std::string url = request.url;
  auto answer = send_capped(login, std::move(request));
  if (!answer) {
    const common::http::Failure& failure = answer.error();
    // A head in the failure means the response had begun, so the fault lies in reading the body;
    // exchange picks its prefix by this flag.
    return std::unexpected(SendFailure{failure.head.has_value(), client_error_text(failure, url)});
  }
  return TextAnswer{answer->head.status,
                    decode_body_text(std::move(answer->body), answer->head.content_type)};
}

// Redirect statuses such as 302 count as failures here too.
bool is_success(int status) { return status >= 200 && status <= 299; }

std::string http_status(int status) { return "HTTP " + common::http::status_text(status); }

// The fixed prefixes of one kind of request's send and read failures.
struct Messages {
  // These are views: the texts must outlive the request. The callers pass string literals.
  std::string_view send;
  std::string_view read;  // empty: the client's text stands alone
};

// Sends, reads the whole body before the status is looked at, and turns each failure into its
// message. The status failure gets the whole "HTTP …" text; callers may add to it.
Result<TextAnswer> exchange(qlogin::QLoginState& login, common::http::Request request,
                            const Messages& m) {
  auto answer = send_for_text(login, std::move(request));
  if (!answer) {
    const SendFailure& f = answer.error();
    // Without a head nothing was received, so the send prefix applies; with one, the read prefix
    // does, or the client's text alone when that prefix is empty.
    if (!f.body_read) return fail(m.send, f.text);
    if (m.read.empty()) return fail(f.text);
    return fail(m.read, f.text);
  }
  return *answer;
}

// Lets a parse failure pass through with its own message, so that the success check runs on real
// values alone.
Result<Json> checked_answer(Result<Json> parsed) {
  if (!parsed) return fail(parsed.error());
  return ensure_qzone_success(std::move(*parsed));
}

// What a restore answer counts in its `data` object: each a JSON integer without sign within
// unsigned 64-bit, or absent.
struct RestoreCounts {
  // Absent and zero must stay apart: the photo restore treats a missing succ_num as unknown, but a
  // zero as nothing restored.
  std::optional<uint64_t> succeeded;  // succ_num
  std::optional<uint64_t> failed;     // fail_num
};

RestoreCounts restore_counts(const Json& answer) {
  RestoreCounts counts;
  if (!answer.is_object()) return counts;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return counts;
  auto count = [&](const char* key) -> std::optional<uint64_t> {
    auto found = data->find(key);
    // A count sent as a string, a negative number or a fraction is treated as absent rather than
    // converted.
    if (found == data->end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<uint64_t>();
  };
  return {count("succ_num"), count("fail_num")};
}

// Sends a form post, reads its answer and passes it through the success check. The status
// failure is the send message with the status, then the first `body_chars` characters of the
// body when asked for.
Result<Json> posted_answer(qlogin::QLoginState& login, common::http::Request request,
                           const Messages& m, size_t body_chars = 0) {
  auto answer = exchange(login, std::move(request), m);
  if (!answer) return fail(answer.error());
  if (!is_success(answer->status)) {
    if (body_chars == 0) return fail(m.send, http_status(answer->status));
    size_t at = 0;
    for (size_t chars = 0; at < answer->text.size() && chars < body_chars; ++chars) {
      // Moves on by whole characters so the quote is not cut inside one: with a limit of 1, a body
      // starting with a three-byte Chinese character is cut at byte 3. The minimum of 1 keeps the
      // loop advancing where no valid character starts, and such a byte counts as one character.
      at += std::max<size_t>(1, common::text::valid_utf8_length(answer->text, at));
    }
    return fail(m.send, http_status(answer->status) + " " + answer->text.substr(0, at));
  }
  // A blank body passes as code 0 here, so a caller that needs proof of the result has to look
  // into the value itself.
  return checked_answer(parse_qzone_action_response(answer->text));
}

// The fields album creation and the photo restore both send, in this order, after their own:
// the page-form answer wrapped in a callback, in UTF-8.
void append_page_form_fields(Pairs& form) {
  // The temporary list lives until the loop ends and belongs to nobody else, so its strings can be
  // moved out.
  for (auto& [name, value] : Pairs{{"format", "fs"},
                                   {"inCharset", "utf-8"},
                                   {"outCharset", "utf-8"},
                                   {"notice", "0"},
                                   {"callbackFun", "_Callback"},
                                   {"plat", "qzone"},
                                   {"source", "qzone"},
                                   {"appid", "4"}}) {
    form.emplace_back(std::move(name), std::move(value));
  }
}

bool blank(std::string_view s) { return common::text::trim(s).empty(); }

// The tail is added as it is and must bring its own slash; an empty tail gives the user's root
// page.
std::string referer_of(const qlogin::QzoneAuth& auth, std::string_view tail) {
  return qzone_user_root() + "/" + auth.uin + std::string(tail);
}

// The headers both restore posts carry, in the order of the album post; the photo post moves
// `origin` behind `cookie`.
Headers restore_headers(const qlogin::QzoneAuth& auth, bool photos) {
  // Serves as the origin without a trailing slash or path, while the referer extends the same root
  // by the user's number.
  const std::string root = qzone_user_root();
  Headers h = {{"accept", "*/*"},
               {"accept-language", std::string(kAcceptLanguage)},
               {"cache-control", "no-cache"},
               {"pragma", "no-cache"}};
  if (!photos) h.push_back({"origin", root});
  h.push_back({"referer", referer_of(auth, "")});
  h.push_back({"user-agent", auth.user_agent});
  h.push_back({"cookie", auth.cookie});
  if (photos) h.push_back({"origin", root});
  for (Header extra : Headers{{"priority", "u=1, i"},
                              {"sec-fetch-dest", "empty"},
                              {"sec-fetch-mode", "cors"},
                              {"sec-fetch-site", "same-origin"},
                              {"content-type", std::string(kFormType)}}) {
    h.push_back(std::move(extra));
  }
  return h;
}

// Adds no headers of its own: the content type has to be among those passed in.
common::http::Request form_post(std::string url, Headers headers, const Pairs& form) {
  common::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = common::text::form_serialize(form);
  return request;
}

std::string with_g_tk(std::string url, const qlogin::QzoneAuth& auth) {
  // Puts in the question mark itself, so the URL must not have a query yet. The g_tk goes here and
  // not into the form.
  return url + "?" + common::text::form_serialize({{"g_tk", std::to_string(auth.g_tk)}});
}

std::string photos_counts_message(uint64_t requested, uint64_t succeeded, uint64_t failed) {
  return "照片恢复未完成：请求 " + std::to_string(requested) + " 张，成功 " +
         std::to_string(succeeded) + " 张，失败 " + std::to_string(failed) + " 张";
}

}  // namespace

// Ends without a slash; callers append one or a path where they need it, and use it bare as an
// origin.
std::string qzone_user_root() {
  return "https://" + std::string(common::endpoints::kQzoneUserHost);
}

// The path must begin with a slash, since nothing is put between it and the photo service's host
// name.
std::string photo_proxy_url(std::string_view site_host, std::string_view path) {
  return "https://" + std::string(site_host) + "/proxy/domain/" +
         std::string(common::endpoints::kPhotoServiceHost) + std::string(path);
}

std::string client_error_text(const common::http::Failure& failure, std::string_view url) {
  // Everything from the first question mark or hash is left out of the message, because the query
  // carries the g_tk and, for recycle bin reads, the pwd2sig. Without either character the cut is
  // npos and the whole URL is the address.
  const size_t cut = url.find_first_of("?#");
  const std::string_view address = url.substr(0, cut);
  std::string text = failure.message;
  // The client's texts do not quote the request line; a query that turns up anyway is cut out.
  if (cut != std::string_view::npos && cut + 1 < url.size()) {
    const std::string query(url.substr(cut + 1));
    // Searching resumes where the text was removed. The size check above rules out an empty query,
    // which would be found at every turn and keep this loop from ending.
    for (size_t at = text.find(query); at != std::string::npos; at = text.find(query, at)) {
      text.erase(at, query.size());
    }
  }
  return common::text::quotable(text) + " (" + common::text::quotable(address) + ")";
}

// Collects the body in memory with two guards: an announced length over the cap is refused at the
// head, and the cap is also set on the request for bodies that announce none. An empty accept lets
// every head through. The handlers refer to locals of this function, so they are valid just for
// the duration of the call.
std::expected<CappedAnswer, common::http::Failure> send_capped(
    qlogin::QLoginState& login, common::http::Request request,
    const std::function<bool(const common::http::ResponseHead&)>& accept) {
  request.max_body_bytes = kRecycleBodyCap;
  std::string body;
  bool declared_too_large = false;
  common::http::StreamHandlers handlers;
  handlers.on_head = [&](const common::http::ResponseHead& head) {
    // A head turned down here leaves declared_too_large false, so the client's own failure is
    // passed on unchanged.
    if (accept && !accept(head)) return false;
    declared_too_large = head.content_length && *head.content_length > kRecycleBodyCap;
    // Has to come before the reserve below, or a huge announced length would be allocated before
    // being refused. A length equal to the cap is accepted.
    if (declared_too_large) return false;
    // Room for the announced body at once: growing to it would hold up to three times as much.
    if (head.content_length) body.reserve(*head.content_length);
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk, uint64_t) {
    body.append(chunk);
    return true;
  };
  auto head = login.client().send_streaming(request, handlers);
  if (!head) {
    common::http::Failure failure = std::move(head.error());
    // The client only knows that a handler stopped the transfer; the kind and message are replaced
    // so the caller learns that the size was the reason.
    if (declared_too_large) {
      failure.kind = common::http::Failure::Kind::TooLarge;
      failure.message = "response body larger than " + std::to_string(kRecycleBodyCap) + " bytes";
    }
    return std::unexpected(std::move(failure));
  }
  return CappedAnswer{std::move(*head), std::move(body)};
}

// Takes the body by value so that text already in UTF-8 can be moved through instead of copied.
// The order of choice is byte-order mark, then label, then UTF-8: a body with a UTF-8 mark
// labelled gbk is read as UTF-8.
std::string decode_body_text(std::string body, std::string_view content_type) {
  const std::string_view bytes = body;
  // A byte-order mark decides over the label and is not part of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return sanitized(std::move(body.erase(0, 3)));
  // The two mark bytes are dropped first, and the mark also settles the byte order.
  if (bytes.starts_with("\xFF\xFE")) return iconv_decode(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return iconv_decode(bytes.substr(2), "UTF-16BE");
  const std::string_view decoder = decoder_for(charset_label(content_type));
  // Every decoder but UTF-16's reads ASCII as ASCII, and QQ's JSON mostly is.
  const bool ascii = std::ranges::all_of(bytes, [](char c) { return (c & 0x80) == 0; });
  // UTF-16 is kept out of the ASCII shortcut because its bytes can all be below 0x80 as well: an
  // opening brace in UTF-16LE is 7B 00, and keeping it as it is would leave zero bytes in the
  // text.
  if (decoder.empty() || (ascii && !decoder.starts_with("UTF-16"))) {
    return sanitized(std::move(body));
  }
  return iconv_decode(bytes, decoder);
}

// Shared by both recycle bin lists. The endpoint must come without a query, since the question
// mark is added here; the caller's extra pairs follow the common ones in the order given.
Result<Json> recycle_get(qlogin::QLoginState& login, const std::string& endpoint,
                         const std::string& pwd2sig, const Pairs& extra) {
  if (blank(pwd2sig)) return fail(std::string(kBlankSignature));
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  Pairs pairs = {
      {"inCharset", "utf-8"},  {"outCharset", "utf-8"}, {"hostUin", auth->uin},
      {"notice", "0"},         {"format", "json"},      {"plat", "qzone"},
      {"source", "qzone"},     {"appid", "4"},          {"uin", auth->uin},
      {"output_type", "json"}, {"pwd2sig", pwd2sig},    {"g_tk", std::to_string(auth->g_tk)}};
  pairs.insert(pairs.end(), extra.begin(), extra.end());

  common::http::Request request;
  request.url = endpoint + "?" + common::text::form_serialize(pairs);
  request.headers = {{"Accept", std::string(kRecycleAccept)}, {"Referer", referer_of(*auth, "/4")}};
  for (Header& h : auth_headers(*auth)) request.headers.push_back(std::move(h));
  auto answer =
      exchange(login, std::move(request), {"请求相册回收站失败", "读取相册回收站响应失败"});
  if (!answer) return fail(answer.error());
  // The body has been read by now but is not quoted; the status alone goes into the message.
  if (!is_success(answer->status)) return fail("请求相册回收站失败", http_status(answer->status));
  return checked_answer(parse_qzone_json(answer->text));
}

// Asks for one page of up to 100 entries from the start; no further page is fetched.
Result<Json> list_recycle_albums(qlogin::QLoginState& login, const std::string& pwd2sig) {
  return recycle_get(
      login,
      photo_proxy_url(common::endpoints::kQzoneUserHost, "/cgi-bin/common/cgi_alist_recycle_v2"),
      pwd2sig,
      {{"begin", "0"}, {"size", "100"}, {"refresh", "true"}, {"day", "0"}, {"dayNum", "365"}});
}

Result<Json> list_recycle_photos(qlogin::QLoginState& login, const std::string& pwd2sig,
                                 const std::optional<std::string>& album_id) {
  Pairs extra = {{"begin", "0"},      {"size", "18"}, {"type", "0"},
                 {"refresh", "true"}, {"day", "0"},   {"dayNum", "90"}};
  // A missing and an empty album ID send the same request, without an albumId field.
  if (album_id && !album_id->empty()) extra.emplace_back("albumId", *album_id);
  return recycle_get(
      login,
      photo_proxy_url(common::endpoints::kQzoneUserHost, "/cgi-bin/common/cgi_plist_recycle_v2"),
      pwd2sig, extra);
}

// Needs no pwd2sig, unlike the recycle bin lists, and asks for up to 1000 albums in a single page.
Result<Json> list_qzone_albums(qlogin::QLoginState& login) {
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  const int64_t now = common::clock().now_ms();
  // Keeps the last nine digits of the millisecond clock: 1700000123456 gives 123456. A clock
  // before the epoch gives 0, because the remainder of a negative number would be negative.
  const int64_t t = now < 0 ? 0 : now % 1'000'000'000;
  const Pairs pairs = {{"g_tk", std::to_string(auth->g_tk)},
                       {"t", std::to_string(t)},
                       {"hostUin", auth->uin},
                       {"uin", auth->uin},
                       {"appid", "4"},
                       {"inCharset", "utf-8"},
                       {"outCharset", "utf-8"},
                       {"source", "qzone"},
                       {"plat", "qzone"},
                       {"format", "jsonp"},
                       {"notice", "0"},
                       {"mode", "2"},
                       {"sortOrder", "4"},
                       {"pageStart", "0"},
                       {"pageNum", "1000"},
                       {"idcNum", "4"},
                       {"callbackFun", "shine0"}};
  common::http::Request request;
  request.url = photo_proxy_url(common::endpoints::kQzoneH5Host, "/fcgi-bin/fcg_list_album_v3") +
                "?" + common::text::form_serialize(pairs);
  request.headers = {{"Accept", std::string(kRecycleAccept)}, {"Referer", qzone_user_root() + "/"}};
  for (Header& h : auth_headers(*auth)) request.headers.push_back(std::move(h));
  auto answer = exchange(login, std::move(request), {"获取相册列表失败", "读取相册列表响应失败"});
  if (!answer) return fail(answer.error());
  if (!is_success(answer->status)) return fail("获取相册列表失败", http_status(answer->status));
  // The request asks for the callback form, so the text arrives wrapped in shine0(...) and the
  // parser takes the object out.
  return checked_answer(parse_qzone_json(answer->text));
}

Result<Json> create_qzone_album(qlogin::QLoginState& login, const std::string& name) {
  // Trimming comes before both checks, so surrounding blanks neither save an empty name nor count
  // towards the 30 characters, and the trimmed name is the one sent.
  const std::string trimmed = common::text::trim(name);
  if (trimmed.empty()) return fail("相册名称不能为空");
  if (common::text::char_count(trimmed) > 30) return fail("相册名称不能超过 30 个字符");
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  Pairs form = {{"album_type", ""},    {"birth_time", ""},     {"degree_type", "0"},
                {"enroll_time", ""},   {"albumname", trimmed}, {"albumdesc", ""},
                {"albumclass", "100"}, {"priv", "1"},          {"question", ""},
                {"answer", ""},        {"whiteList", ""},      {"bitmap", "10000000"},
                {"uin", auth->uin},    {"hostUin", auth->uin}};
  // Comes after the album's own fields to keep the order in which the form is sent.
  append_page_form_fields(form);
  Headers headers = {{"Referer", referer_of(*auth, "/photo")}};
  for (Header& h : auth_headers(*auth)) headers.push_back(std::move(h));
  headers.push_back({"Origin", qzone_user_root()});
  headers.push_back({"Content-Type", std::string(kFormType)});
  auto request = form_post(with_g_tk(photo_proxy_url(common::endpoints::kQzoneUserHost,
                                                     "/cgi-bin/common/cgi_add_album_v2"),
                                     *auth),
                           std::move(headers), form);
  // With no body_chars given, a bad status is reported without any of the body.
  return posted_answer(login, std::move(request), {"创建相册失败", "读取创建相册响应失败"});
}

Result<Json> recover_recycle_album(qlogin::QLoginState& login, const std::string& pwd2sig,
                                   const std::string& album_id) {
  if (blank(pwd2sig)) return fail(std::string(kBlankSignature));
  if (blank(album_id)) return fail("缺少回收站相册 ID");
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  // Written out in full because its order differs from the one append_page_form_fields produces.
  const Pairs form = {{"inCharset", "utf-8"},
                      {"outCharset", "utf-8"},
                      {"hostUin", auth->uin},
                      {"notice", "0"},
                      {"callbackFun", "_Callback"},
                      {"format", "fs"},
                      {"plat", "qzone"},
                      {"source", "qzone"},
                      {"appid", "4"},
                      {"uin", auth->uin},
                      {"albumId", album_id},
                      {"pwd2sig", pwd2sig},
                      {"qzreferrer", referer_of(*auth, "")}};
  auto request = form_post(with_g_tk(photo_proxy_url(common::endpoints::kQzoneUserHost,
                                                     "/cgi-bin/common/cgi_recover_album_v2"),
                                     *auth),
                           restore_headers(*auth, false), form);
  auto value = posted_answer(login, std::move(request), {"恢复相册失败", "读取恢复相册响应失败"});
  if (!value) return value;
  const RestoreCounts counts = restore_counts(*value);
  // Strict on purpose of proof: succ_num must be present and exactly 1, while a missing fail_num
  // counts as 0. A blank answer, which passed the checks before, therefore ends in the failure
  // below with 0 and 0.
  if (counts.succeeded == 1u && counts.failed.value_or(0) == 0) return value;
  return fail("相册恢复未完成：成功 " + std::to_string(counts.succeeded.value_or(0)) +
              " 个，失败 " + std::to_string(counts.failed.value_or(0)) + " 个");
}

Result<Json> recover_recycle_photos(qlogin::QLoginState& login, const std::string& pwd2sig,
                                    const std::string& source_album_id,
                                    const std::string& target_album_id,
                                    const std::vector<std::string>& photo_ids) {
  // Checked before the auth is fetched, so an empty selection fails without touching the login.
  if (photo_ids.empty()) return fail("请先选择需要恢复的照片");
  auto auth = login.qzone_auth();
  if (!auth) return fail(auth.error());
  if (blank(source_album_id)) return fail("照片缺少回收站来源相册 ID");
  if (blank(target_album_id)) return fail("照片缺少恢复目标相册 ID");
  // Builds the source album, an at sign and the photo IDs joined by underscores: album A with
  // photos p1 and p2 gives A@p1_p2. The target album travels separately as albumId.
  std::string pic_list = source_album_id + "@";
  for (size_t i = 0; i < photo_ids.size(); ++i) {
    if (i) pic_list += '_';
    pic_list += photo_ids[i];
  }
  Pairs form = {{"uin", auth->uin},
                {"hostUin", auth->uin},
                {"albumId", target_album_id},
                {"picList", pic_list},
                {"pwd2sig", pwd2sig}};
  append_page_form_fields(form);
  form.emplace_back("qzreferrer", referer_of(*auth, ""));
  auto request = form_post(with_g_tk(photo_proxy_url(common::endpoints::kQzoneUserHost,
                                                     "/cgi-bin/common/cgi_recover_pic_v2"),
                                     *auth),
                           restore_headers(*auth, true), form);
  // Its status failure also quotes the start of the body.
  auto value = posted_answer(login, std::move(request), {"恢复照片失败", ""}, 300);
  if (!value) return value;
  // The number asked for is the yardstick. Unlike the album restore, a missing succ_num is taken
  // as all restored unless fail_num says otherwise, so an answer with neither count is a success.
  const uint64_t requested = photo_ids.size();
  const auto [succeeded, failed] = restore_counts(*value);
  // Photos that QQ counts as failed were not restored, whether or not it also sent succ_num.
  if (succeeded.value_or(requested) == requested && failed.value_or(0) == 0) return value;
  // Fills in whichever count is missing. A count above the request gives 0, because the unsigned
  // subtraction would wrap to a huge number.
  auto rest = [&](uint64_t counted) { return counted > requested ? 0 : requested - counted; };
  // Reading failed without a check is valid here: with succ_num missing, the test above lets only
  // a present, non-zero fail_num get this far. For 5 photos and a lone fail_num of 2 the message
  // says 3 restored and 2 failed; a lone succ_num of 3 gives the same.
  const uint64_t restored = succeeded ? *succeeded : rest(*failed);
  return fail(photos_counts_message(requested, restored, failed ? *failed : rest(restored)));
  return value;
}

}  // namespace qzone
