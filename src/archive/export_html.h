// The HTML export: the posts of one category (or a chosen few) as one self-contained document,
// style sheet and script inline, pictures, video and avatars linked to QQ's servers by address.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "common/result.h"

namespace app {
class Host;
}
namespace common::sqlite {
class Database;
}
namespace qlogin {
class QLoginState;
}

namespace archive {

// & < > " ' as entities (the ampersand first, so no entity is escaped twice).
std::string html_escape(std::string_view text);

// A stored post, comment or reply text as HTML: leading colons and then leading white space
// dropped, mentions (@{uin:…,nick:…}) as spans, everything else escaped; nothing left gives the
// muted placeholder.
std::string qzone_text_html(const std::optional<std::string>& text);

// Escaped display names of the first `n` likes, in like order.
std::vector<std::string> export_like_names(const std::vector<LikeUser>& likes, size_t n);

// The owner's posts of the category, oldest first, kept to `ids` when given, each with its merged
// comments and its likes. No partial list on failure. At most `readers` connections to the same
// file read at once, each a span of the posts' times (0: as many as the export's size and the
// machine make worthwhile).
Result<std::vector<ArchiveItem>> archive_items_for_export(
    common::sqlite::Database& db, const std::string& owner, const std::string& category,
    const std::optional<std::set<int64_t>>& ids, size_t readers = 0);

// The whole document for these posts (category already validated).
std::string export_document(std::string_view owner, std::string_view category,
                            const std::vector<ArchiveItem>& items);

// The command body: checks, reading and the document.
Result<std::string> export_archived_html(app::Host& host, qlogin::QLoginState& login,
                                         const std::string& category,
                                         const std::optional<std::vector<int64_t>>& ids);

}  // namespace archive
