// The shared state every command receives: created once at start-up, living until exit.
#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace common {
class Executor;
}
namespace archive {
struct ArchiveState;
}
namespace qlogin {
class QLoginState;
}

namespace app {
class Host;

// The temporary recycle-bin signature (absent at start, never saved) and the QQ number the
// independent-password window was opened for, both guarded by the one lock.
struct RecycleAuthState {
  std::mutex mutex;
  std::optional<std::string> pwd2sig;
  std::optional<std::string> window_uin;
};

struct Context {
  Host& host;
  archive::ArchiveState& archive;
  qlogin::QLoginState& login;
  RecycleAuthState& recycle;
  common::Executor& executor;
};

}  // namespace app
