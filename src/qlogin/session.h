// The login state: the one HTTP client for QQ's login service and QQ Zone, the current login and
// the user agent of the last QR start. Nothing of it is saved; after a restart nobody is signed in.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace qlogin {

struct LoginSession {
  std::map<std::string, std::string> cookies;
  std::optional<std::string> uin;
  std::string user_agent;
  std::string login_sig;
  std::optional<int64_t> g_tk;
  int64_t ptqrtoken = 0;
};

// What a QQ Zone request needs; a private snapshot of the session.
struct QzoneAuth {
  std::string uin;
  std::string cookie;
  std::string user_agent;
  int64_t g_tk = 0;
};

struct LoginCredentials {
  std::string uin;
  int64_t g_tk = 0;
  std::map<std::string, std::string> cookies;
  std::string user_agent;
};

struct LoginStatus {
  std::string status;
  std::string message;
  std::optional<LoginCredentials> auth;
};

common::OrderedJson to_json(const LoginCredentials& c);
common::OrderedJson to_json(const LoginStatus& s);

class QLoginState {
 public:
  QLoginState();
  QLoginState(const QLoginState&) = delete;
  QLoginState& operator=(const QLoginState&) = delete;

  // "尚未登录 QQ 空间", "登录会话缺少 g_tk", "登录会话缺少有效的 p_skey", "登录会话缺少 uin".
  Result<QzoneAuth> qzone_auth();
  void clear_session();

  const common::http::Client& client() const { return client_; }

  // The session lock; a QR poll holds it across its requests.
  std::mutex session_mutex;
  std::optional<LoginSession> session;  // guarded by session_mutex
  std::mutex user_agent_mutex;
  std::optional<std::string> last_user_agent;  // guarded by user_agent_mutex

 private:
  common::http::Client client_;
};

std::string cookie_header(const std::map<std::string, std::string>& cookies);
std::string normalized_uin(std::string_view uin);
std::optional<LoginCredentials> login_credentials(const LoginSession& session);

}  // namespace qlogin
