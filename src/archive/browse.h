// Reading archived posts back: a page of one category with likes and merged comments, the count of
// a category, and one post by its id. Nothing here writes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "common/result.h"

namespace app {
class Host;
}
namespace common {
class Executor;
}
namespace common::sqlite {
class Database;
class Statement;
}  // namespace common::sqlite
namespace qlogin {
class QLoginState;
}

namespace archive {

// The post columns every post query selects, in the order item_from_row reads them.
extern const char* const kPostColumnsSql;
extern const char* const kListPostsSql;
extern const char* const kSinglePostSql;
extern const char* const kCountPostsSql;
extern const char* const kCommentRowsSql;
extern const char* const kLikeRowsSql;

// Exactly "self", "other" or "guestbook"; "无效的归档分类" otherwise.
Result<void> validate_category(std::string_view category);

// One row of the post columns; likes and comments stay empty.
Result<ArchiveItem> item_from_row(const common::sqlite::Statement& row);
Result<LikeUser> like_from_row(const common::sqlite::Statement& row);

// The prefixes of attaching's failures: preparing and binding the comment query, then the like
// query (each command reports them in its own words).
struct AttachMessages {
  const char* prepare_comments = "准备评论查询失败";
  const char* bind_comments = "查询动态评论失败";
  const char* prepare_likes = "准备点赞查询失败";
  const char* bind_likes = "查询点赞用户失败";
};

// Fills likes and comments of each item, preparing each statement once.
Result<void> attach_comments_and_likes(common::sqlite::Database& db,
                                       std::vector<ArchiveItem>& items,
                                       const AttachMessages& messages = {});

// One page of the owner's posts of a category, oldest first (limit 0 → 1, above 200 → 200).
Result<std::vector<ArchiveItem>> read_archived_feeds(app::Host& host, const std::string& owner,
                                                     const std::string& category, uint32_t limit,
                                                     uint32_t offset);
Result<uint64_t> read_archived_feed_count(app::Host& host, const std::string& owner,
                                          const std::string& category);

// The command bodies.
Result<std::vector<ArchiveItem>> list_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                                     common::Executor& executor, uint32_t limit,
                                                     uint32_t offset, const std::string& category);
Result<uint64_t> count_archived_feeds(app::Host& host, qlogin::QLoginState& login,
                                      common::Executor& executor, const std::string& category);
Result<ArchiveItem> get_archived_feed(app::Host& host, qlogin::QLoginState& login, int64_t id);

}  // namespace archive
