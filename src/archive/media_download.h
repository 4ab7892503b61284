// Local copies of archived pictures and videos: fetched from their stored QQ addresses with the
// session, checked by their bytes, and cached for good (pictures in the data folder per owner,
// videos in the cache folder).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/download_queue.h"
#include "common/result.h"

namespace app {
class Host;
}
namespace qlogin {
class QLoginState;
}

namespace archive {

// "jpg", "png", "gif", "webp", "avif" or "bmp" from the first bytes; nullopt when not a picture.
std::optional<std::string> archived_image_extension(std::string_view bytes);
// One of the small GIFs QQ's picture servers answer for a picture that no longer exists.
bool is_qq_missing_image_placeholder(std::string_view bytes);
// The cached picture for "{id}-{index}" in the owner's folder: the first of stem.jpg … stem.bmp
// above 32 bytes; a cached placeholder GIF met on the way is deleted.
std::optional<std::filesystem::path> existing_archived_image(const std::filesystem::path& folder,
                                                             const std::string& stem);

// Whether the session's Cookie may go to this address: https on QQ's web domain or the picture
// CDN domain (or below them). Stored addresses come from remote data and must not collect it.
bool may_send_session_cookie(std::string_view url);

inline constexpr uint64_t kMaxPictureBytes = 52'428'800;

// The command bodies; both answer the cached file's full path through the reply. A cached file is
// answered on the calling thread; a download is queued on the downloads' own workers, or shared
// with the one in flight for the same file, and answered from there.
void load_archived_image(app::Host& host, qlogin::QLoginState& login, DownloadQueue& downloads,
                         int64_t id, uint64_t picture_index, DownloadReply reply);
void load_archived_video(app::Host& host, qlogin::QLoginState& login, DownloadQueue& downloads,
                         int64_t id, DownloadReply reply);

}  // namespace archive
