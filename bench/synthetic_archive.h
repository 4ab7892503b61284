// A synthetic archive for benchmarks: feed items in QQ's JSON shapes (posts with pictures and
// videos, comment events carrying the post's comment block with replies, likes), written through
// the archive's own page writer, about ten feed events per post.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host.h"
#include "common/json.h"
#include "common/result.h"

namespace qlogin {
class QLoginState;
}

namespace bench {

inline const std::string kBenchOwner = "10001";

// A shell without a display whose data and cache folders lie in one folder.
class FolderHost : public app::Host {
 public:
  explicit FolderHost(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> data_dir() override { return root_ / "data"; }
  Result<std::filesystem::path> cache_dir() override { return root_ / "cache"; }
  bool request_exit(int) override { return true; }
  bool window_exists(const std::string&) override { return false; }
  Result<void> create_window(const app::WindowOptions&) override { return {}; }
  Result<void> focus_window(const std::string&) override { return {}; }
  Result<void> close_window(const std::string&) override { return {}; }
  Result<std::string> window_title(const std::string&) override { return std::string(); }
  Result<std::string> window_url(const std::string&) override { return std::string(); }
  Result<void> navigate(const std::string&, const std::string&) override { return {}; }
  Result<void> eval_script(const std::string&, const std::string&) override { return {}; }
  Result<std::vector<app::Cookie>> cookies_for_url(const std::string&,
                                                   const std::string&) override {
    return std::vector<app::Cookie>{};
  }
  Result<std::vector<app::Cookie>> all_cookies(const std::string&) override {
    return std::vector<app::Cookie>{};
  }
  Result<void> set_cookie(const std::string&, const app::Cookie&) override { return {}; }
  Result<void> delete_cookie(const std::string&, const app::Cookie&) override { return {}; }

 private:
  std::filesystem::path root_;
};

// The feed items of post number `index` (its own event first), deterministic in the index.
std::vector<common::Json> synthetic_post_items(uint64_t index, const std::string& owner);

// Builds (or reuses) the archive as ensure_synthetic_archive does, ending the process when that
// fails, and signs kBenchOwner in.
void prepare_archive_or_abort(app::Host& host, uint64_t posts, qlogin::QLoginState& login);

// Builds (or reuses, when complete) an archive of `posts` posts for kBenchOwner in the host's data
// folder; fails with the writer's message.
Result<void> ensure_synthetic_archive(app::Host& host, uint64_t posts);

}  // namespace bench
