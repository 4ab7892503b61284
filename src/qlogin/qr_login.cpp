#include <cstdio>

#include "common/endpoints.h"
#include "common/text.h"
#include "qlogin/login.h"

namespace qlogin {

namespace {

namespace http = common::http;
namespace endpoints = common::endpoints;

constexpr std::string_view kAppId = "549000929";
// Far above anything QQ's login service sends (a QR image is a few kilobytes); a longer answer
// fails as a read failure instead of filling memory.
constexpr uint64_t kReplyMaxBytes = 4 * 1024 * 1024;

std::string https_url(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url += host;
  url += path;
  return url;
}

std::string with_query(std::string url, const common::text::FormPairs& pairs) {
  url += '?';
  url += common::text::form_serialize(pairs);
  return url;
}

std::string millis_text() { return std::to_string(static_cast<uint64_t>(unix_millis())); }

bool is_success(int status) { return status >= 200 && status <= 299; }

// The head of a reply, also when only its body failed: the callers here never need the body, or
// tell a failed body apart themselves.
std::optional<http::ResponseHead> head_of(const std::expected<http::Response, http::Failure>& r) {
  if (r) return static_cast<const http::ResponseHead&>(*r);
  return r.error().head;
}

http::Request get(std::string url, std::string_view user_agent,
                  const std::optional<std::string>& cookie) {
  http::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", std::string(user_agent)});
  if (cookie) request.headers.push_back({"Cookie", *cookie});
  request.max_body_bytes = kReplyMaxBytes;
  return request;
}

// For the replies whose head alone matters: the head is taken as soon as it is whole and the
// connection dropped, without waiting for a body.
std::expected<http::ResponseHead, http::Failure> head_only(const http::Client& client,
                                                           const http::Request& request) {
  std::optional<http::ResponseHead> head;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& h) {
    head = h;
    return false;
  };
  auto sent = client.send_streaming(request, handlers);
  if (head) return std::move(*head);
  return sent;
}

std::string localtk_text() {
  double v = static_cast<double>(unix_millis()) / 1e18;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.16f", v);
  return buffer;
}

std::string uuid_like() {
  std::string out = random_hex(8);
  for (size_t n : {4, 4, 4, 12}) {
    out += '-';
    out += random_hex(n);
  }
  return out;
}

template <class Make>
void put_if_absent(CookieJar& jar, const std::string& name, Make make) {
  if (!jar.contains(name)) jar.emplace(name, make());
}

std::string non_blank_names(const CookieJar& jar) {
  std::string out;
  for (const auto& [name, value] : jar) {
    if (common::text::trim(value).empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

LoginStatus plain_status(const char* status, const char* message) {
  return LoginStatus{status, message, std::nullopt};
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

common::OrderedJson to_json(const QrLoginStart& s) {
  common::OrderedJson j = common::OrderedJson::object();
  j["qrImage"] = s.qr_image;
  return j;
}

std::string qzone_home_url() { return https_url(endpoints::kQzoneH5Host, "/mqzone/index"); }

std::optional<std::string> poll_login_url(std::string_view reply) {
  std::vector<std::string_view> quoted;
  size_t pos = 0;
  while (true) {
    size_t open = reply.find('\'', pos);
    if (open == std::string_view::npos) break;
    size_t close = reply.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    quoted.push_back(reply.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  if (quoted.size() < 3 || quoted[0] != "0") return std::nullopt;
  return std::string(quoted[2]);
}

std::optional<std::string> callback_query_value(std::string_view reply, std::string_view key) {
  for (size_t p = 0; p < reply.size(); ++p) {
    char c = reply[p];
    if (c != '?' && c != '&' && c != '\'') continue;
    std::string_view rest = reply.substr(p + 1);
    if (!rest.starts_with(key) || rest.size() <= key.size() || rest[key.size()] != '=') continue;
    std::string_view value = rest.substr(key.size() + 1);
    value = value.substr(0, value.find_first_of("&'"));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string fallback_sign_in_url(std::string_view reply) {
  std::string ptsigx = callback_query_value(reply, "ptsigx").value_or("");
  std::string uin = callback_query_value(reply, "uin").value_or("");
  std::string url = https_url(endpoints::kQzoneLoginConfirmHost, "/check_sig");
  url += "?pttype=1&uin=" + uin + "&service=ptqrlogin&nodirect=0&ptsigx=" + ptsigx +
         "&s_url=" + qzone_home_url() +
         "&f_url=&ptlang=2052&ptredirect=100&aid=" + std::string(kAppId) + "&daid=5";
  return url;
}

bool trusted_sign_in_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  // Anything beyond a plain host name (user info, backslashes, escapes) could make a client see a
  // different host than this check does.
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  if (host.front() == '.') return false;
  return within_qq_web_domain(host);
}

std::string sign_in_url(std::string_view reply) {
  if (auto url = poll_login_url(reply); url && trusted_sign_in_url(*url)) return *url;
  return fallback_sign_in_url(reply);
}

void plant_device_cookies(CookieJar& jar) {
  jar.insert_or_assign("_qimei_fingerprint", random_hex(32));
  jar.insert_or_assign("_qimei_uuid42", random_hex(42));
  jar.insert_or_assign("_qimei_i_3", random_hex(87));
  std::string h38 = random_hex(25);
  h38 += '0';
  h38 += random_hex(12);
  jar.insert_or_assign("_qimei_h38", std::move(h38));
  jar.insert_or_assign("_qimei_i_1", random_hex(97));
  jar.insert_or_assign("_qpsvr_localtk", localtk_text());
  put_if_absent(jar, "RK", [] { return random_alphanum(10); });
  put_if_absent(jar, "ptcz", [] { return random_hex(64); });
  const auto t = static_cast<uint64_t>(unix_millis());
  put_if_absent(jar, "pgv_pvid",
                [t] { return std::to_string(t % 9'000'000'000ULL + 1'000'000'000ULL); });
  put_if_absent(jar, "pgv_info", [t] { return "ssid=s" + std::to_string(t); });
  put_if_absent(jar, "QZ_FE_WEBP_SUPPORT", [] { return std::string("1"); });
  put_if_absent(jar, "cpu_performance_v8", [] { return std::string("0"); });
  put_if_absent(jar, "__Q_w_s_hat_seed", [] { return std::string("1"); });
  put_if_absent(jar, "domainid", [] { return std::string("5"); });
  put_if_absent(jar, "fqm_pvqid", uuid_like);
  put_if_absent(jar, "fqm_sessionid", uuid_like);
}

Result<QrLoginStart> start_qr_login(QLoginState& state) {
  std::string ua;
  {
    std::lock_guard lock(state.user_agent_mutex);
    ua = select_mobile_user_agent(state.last_user_agent);
    state.last_user_agent = ua;
  }
  const http::Client& client = state.client();

  auto frame_url = with_query(https_url(endpoints::kLoginFrameHost, "/cgi-bin/xlogin"),
                              {{"hide_title_bar", "1"},
                               {"style", "22"},
                               {"daid", "5"},
                               {"low_login", "0"},
                               {"qlogin_auto_login", "1"},
                               {"no_verifyimg", "1"},
                               {"link_target", "blank"},
                               {"appid", std::string(kAppId)},
                               {"target", "self"},
                               {"s_url", qzone_home_url()},
                               {"proxy_url", ""},
                               {"pt_no_auth", "1"}});
  auto frame_head = head_only(client, get(std::move(frame_url), ua, std::nullopt));
  if (!frame_head) return fail("xlogin 请求失败: " + frame_head.error().message);
  if (!is_success(frame_head->status)) {
    return fail("xlogin 返回 HTTP " + http::status_text(frame_head->status));
  }
  CookieJar jar;
  merge_response_cookies(frame_head->headers, jar);
  auto sig = jar.find("pt_login_sig");
  if (sig == jar.end()) return fail("xlogin 响应中缺少 pt_login_sig cookie");
  std::string login_sig = std::move(sig->second);
  jar.erase(sig);

  auto qr_url =
      with_query(https_url(endpoints::kLoginQrHost, "/ptqrshow"), {{"appid", std::string(kAppId)},
                                                                   {"e", "2"},
                                                                   {"l", "M"},
                                                                   {"s", "3"},
                                                                   {"d", "72"},
                                                                   {"v", "4"},
                                                                   {"t", millis_text()},
                                                                   {"daid", "5"},
                                                                   {"pt_3rd_aid", "0"},
                                                                   {"u1", qzone_home_url()}});
  auto qr = client.send(get(std::move(qr_url), ua, cookie_header(jar)));
  auto qr_head = head_of(qr);
  if (!qr_head) return fail("获取登录二维码失败", qr.error().message);
  if (!is_success(qr_head->status)) {
    return fail("获取登录二维码失败：HTTP " + http::status_text(qr_head->status));
  }
  std::optional<std::string> qrsig;
  for (const std::string& line : http::header_values(qr_head->headers, "Set-Cookie")) {
    auto cookie = parse_set_cookie(line);
    if (cookie && cookie->first == "qrsig") {
      qrsig = cookie->second;
      break;
    }
  }
  if (!qrsig) return fail("二维码响应中缺少 qrsig");
  merge_response_cookies(qr_head->headers, jar);
  plant_device_cookies(jar);
  if (!qr) return fail("读取二维码失败", qr.error().message);
  const std::string& image = qr->body;

  LoginSession pending;
  pending.cookies = std::move(jar);
  pending.user_agent = ua;
  pending.login_sig = std::move(login_sig);
  pending.ptqrtoken = qrsig_token(*qrsig);
  {
    std::lock_guard lock(state.session_mutex);
    state.session = std::move(pending);
  }
  return QrLoginStart{"data:image/png;base64," + common::text::base64_encode(image)};
}

Result<LoginStatus> poll_qr_login(QLoginState& state) {
  // Held across every request below, so nobody sees a half-completed session.
  std::lock_guard lock(state.session_mutex);
  if (!state.session) return fail("请先获取登录二维码");
  LoginSession& session = *state.session;
  const http::Client& client = state.client();

  auto poll_url = with_query(https_url(endpoints::kLoginQrHost, "/ptqrlogin"),
                             {{"u1", qzone_home_url()},
                              {"ptqrtoken", std::to_string(session.ptqrtoken)},
                              {"ptredirect", "0"},
                              {"h", "1"},
                              {"t", "1"},
                              {"g", "1"},
                              {"from_ui", "1"},
                              {"ptlang", "2052"},
                              {"action", "0-0-" + millis_text()},
                              {"js_ver", "20032614"},
                              {"js_type", "1"},
                              {"login_sig", session.login_sig},
                              {"pt_uistyle", "40"},
                              {"has_onekey", "1"},
                              {"o1vId", ""},
                              {"aid", std::string(kAppId)},
                              {"daid", "5"}});
  auto reply =
      client.send(get(std::move(poll_url), session.user_agent, cookie_header(session.cookies)));
  auto reply_head = head_of(reply);
  if (!reply_head) return fail("检查扫码状态失败", reply.error().message);
  merge_response_cookies(reply_head->headers, session.cookies);
  if (!reply) return fail("读取扫码状态失败", reply.error().message);
  const std::string& text = reply->body;

  if (contains(text, "'66'") || contains(text, "二维码未失效")) {
    return plain_status("waiting", "请使用手机 QQ 扫描二维码");
  }
  if (contains(text, "'67'") || contains(text, "二维码认证中")) {
    return plain_status("scanned", "已扫码，请在手机上确认登录");
  }
  if (contains(text, "'65'") || contains(text, "二维码已失效")) {
    return plain_status("expired", "二维码已失效，请刷新后重试");
  }
  if (!contains(text, "'0'") && !contains(text, "登录成功")) {
    return plain_status("error", "QQ 登录返回了无法识别的状态");
  }

  std::string redirect = sign_in_url(text);
  auto raw_uin = callback_query_value(text, "uin");
  // The number keys archive rows and later names folders and files: digits only.
  if (!raw_uin || !is_digit_uin(normalized_uin(*raw_uin))) return fail("登录成功响应中缺少 uin");

  auto confirm = client.send(get(redirect, session.user_agent, cookie_header(session.cookies)));
  auto confirm_head = head_of(confirm);
  if (!confirm_head) return fail("确认 QQ 登录失败", confirm.error().message);
  merge_response_cookies(confirm_head->headers, session.cookies);

  std::string uin = normalized_uin(*raw_uin);
  auto p_skey = session.cookies.find("p_skey");
  if (p_skey == session.cookies.end() || common::text::trim(p_skey->second).empty()) {
    return fail("登录 Cookie 中缺少有效的 p_skey（当前 Cookie：" +
                non_blank_names(session.cookies) + "）");
  }
  session.g_tk = bkn(p_skey->second);
  session.uin = uin;
  session.user_agent = account_user_agent(uin);
  warmup_qzone_session(client, session.cookies, session.user_agent, uin);

  auto credentials = login_credentials(session);
  if (!credentials) return fail("登录凭证不完整");
  return LoginStatus{"success", "登录成功", std::move(credentials)};
}

void warmup_qzone_session(const http::Client& client, CookieJar& jar, std::string_view user_agent,
                          std::string_view uin) {
  // The warm-up only collects what it can: a failed visit must not fail the login.
  auto head = head_only(client, get(qzone_home_url(), user_agent, cookie_header(jar)));
  if (head && head->status >= 200 && head->status <= 399) {
    merge_response_cookies(head->headers, jar);
  }
  put_if_absent(jar, "ptui_loginuin", [uin] { return std::string(uin); });
  put_if_absent(jar, "QZ_FE_WEBP_SUPPORT", [] { return std::string("1"); });
  put_if_absent(jar, "cpu_performance_v8", [] { return std::string("0"); });
  put_if_absent(jar, "__Q_w_s_hat_seed", [] { return std::string("1"); });
  put_if_absent(jar, "domainid", [] { return std::string("5"); });
}

bool is_digit_uin(std::string_view uin) {
  if (uin.empty()) return false;
  for (char c : uin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace qlogin
