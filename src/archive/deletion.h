// Removing what the application keeps: the owner's whole archive, chosen posts, or every file of
// every account together with the login session.
#pragma once
#include <cstdint>
#include <vector>

#include "common/result.h"

namespace app {
class Host;
}
namespace qlogin {
class QLoginState;
}

namespace archive {
struct ArchiveState;

inline constexpr size_t kMaxDeleteIds = 500;

// The owner's posts, feed events, resume position and rate window; answers the posts deleted.
Result<uint64_t> clear_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                      ArchiveState& state);
// The given posts of the owner with their feed events, all or none; answers the posts deleted.
Result<uint64_t> delete_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                       ArchiveState& state, const std::vector<int64_t>& ids);
// Every local file of the application, the session and the QQ cookies of the main web view.
Result<void> delete_all_app_data(app::Host& host, qlogin::QLoginState& login, ArchiveState& state);

}  // namespace archive
