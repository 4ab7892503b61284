#include "qlogin/session.h"

#include "common/text.h"

namespace qlogin {

namespace {

common::http::ClientOptions shared_client_options() {
  common::http::ClientOptions options;
  options.max_redirects = 0;
  options.connect_timeout_ms = 15000;
  options.total_timeout_ms = 35000;
  options.default_headers = {{"Accept", "*/*"}};
  return options;
}

}  // namespace

QLoginState::QLoginState() : client_(shared_client_options()) {}

Result<QzoneAuth> QLoginState::qzone_auth() {
  std::lock_guard lock(session_mutex);
  if (!session) return fail("尚未登录 QQ 空间");
  if (!session->g_tk) return fail("登录会话缺少 g_tk");
  auto p_skey = session->cookies.find("p_skey");
  if (p_skey == session->cookies.end() || common::text::trim(p_skey->second).empty()) {
    return fail("登录会话缺少有效的 p_skey");
  }
  if (!session->uin) return fail("登录会话缺少 uin");
  return QzoneAuth{*session->uin, cookie_header(session->cookies), session->user_agent,
                   *session->g_tk};
}

void QLoginState::clear_session() {
  std::lock_guard lock(session_mutex);
  session.reset();
}

std::string cookie_header(const std::map<std::string, std::string>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string normalized_uin(std::string_view uin) {
  while (!uin.empty() && uin.front() == 'o') uin.remove_prefix(1);
  while (!uin.empty() && uin.front() == '0') uin.remove_prefix(1);
  return std::string(uin);
}

std::optional<LoginCredentials> login_credentials(const LoginSession& session) {
  if (!session.uin || !session.g_tk) return std::nullopt;
  LoginCredentials c{*session.uin, *session.g_tk, {}, session.user_agent};
  for (const char* name : {"uin", "skey", "p_uin", "pt4_token", "p_skey", "pt2gguin"}) {
    auto it = session.cookies.find(name);
    if (it != session.cookies.end() && !it->second.empty())
      c.cookies.emplace(it->first, it->second);
  }
  return c;
}

common::OrderedJson to_json(const LoginCredentials& c) {
  common::OrderedJson cookies = common::OrderedJson::object();
  for (const auto& [name, value] : c.cookies) cookies[name] = value;
  common::OrderedJson j = common::OrderedJson::object();
  j["uin"] = c.uin;
  j["gTk"] = c.g_tk;
  j["cookies"] = std::move(cookies);
  j["userAgent"] = c.user_agent;
  return j;
}

common::OrderedJson to_json(const LoginStatus& s) {
  common::OrderedJson j = common::OrderedJson::object();
  j["status"] = s.status;
  j["message"] = s.message;
  j["auth"] = s.auth ? to_json(*s.auth) : common::OrderedJson(nullptr);
  return j;
}

}  // namespace qlogin
