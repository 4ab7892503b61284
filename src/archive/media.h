// The web addresses of a post's pictures and video, read from the picture and video blocks the
// archive stored as QQ Zone sent them, and the media timeline built from them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {
class Host;
}
namespace common::sqlite {
class Statement;
}
namespace qlogin {
class QLoginState;
}

namespace archive {

// The timeline's statements over the derived media table (?1 owner): every year, the posts of the
// whole timeline, those of one local year (?2) and those of a range of times (?2 to ?3), and one
// post's columns by id (?1).
extern const char* const kYearsSql;
extern const char* const kMediaSql;
extern const char* const kMediaOfYearSql;
extern const char* const kMediaInRangeSql;
extern const char* const kMediaPostSql;

// Per picture with at least one usable address, its addresses in the order to try them.
std::vector<std::vector<std::string>> picture_url_candidates(
    const std::optional<std::string>& pictures_json);
// The number of pictures with at least one usable address (the length of both lists).
uint64_t picture_count(const std::optional<std::string>& pictures_json);
// The first candidate of each picture: index i names the same picture as candidate entry i.
std::vector<std::string> picture_urls(const std::optional<std::string>& pictures_json);
std::vector<std::string> video_urls(const std::optional<std::string>& video_json);
std::optional<std::string> video_cover_url(const std::optional<std::string>& video_json);
// Both of the above from one reading of the block.
struct VideoAddresses {
  std::vector<std::string> urls;
  std::optional<std::string> cover_url;
};
VideoAddresses video_addresses(const std::optional<std::string>& video_json);

struct ArchiveMediaItem {
  std::string key;
  int64_t dynamic_id = 0;
  std::string media_type;  // "photo" or "video"
  std::optional<uint64_t> picture_index;
  std::string url;
  std::optional<std::string> cover_url;
  int64_t published_at = 0;
  std::optional<std::string> author_uin;
  std::optional<std::string> author_name;
  std::optional<std::string> content;
};

struct ArchiveMediaPage {
  std::vector<ArchiveMediaItem> items;
  uint64_t total = 0;
  std::vector<int32_t> years;
};

void append_json(std::string& out, const ArchiveMediaItem& item);
void append_json(std::string& out, const ArchiveMediaPage& page);

// The years of a bound year query, in its order; unreadable rows are dropped and a stepping error
// ends the list.
std::vector<int32_t> read_media_years(common::sqlite::Statement& statement);

// One page of the owner's photos and videos (own and others' posts, never guestbook entries),
// oldest first, optionally of one local calendar year.
Result<ArchiveMediaPage> list_archived_media(app::Host& host, qlogin::QLoginState& login,
                                             uint32_t limit, uint32_t offset,
                                             std::optional<int32_t> year);

}  // namespace archive
