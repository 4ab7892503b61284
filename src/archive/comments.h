// Comments and replies of a post, rebuilt from the comment events the archive stored (each event
// carries the post's whole comment block as QQ Zone delivered it) and merged into one list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "archive/stored_json.h"

namespace common::sqlite {
class Statement;
}

namespace archive {

// One stored reply object; nothing when it has no text.
std::optional<ArchiveReply> reply_from_value(const JsonRef& value);

// One comment event: its comment with the replies found for it, falling back to the event's own
// values for whatever the block lacks. Never fails.
ArchiveComment comment_from_values(const std::optional<std::string>& comments_json,
                                   const std::optional<std::string>& actor_uin,
                                   const std::optional<std::string>& actor_name,
                                   const std::optional<std::string>& event_summary,
                                   int64_t event_time);
// The same, parsing the block into `scratch`: a reader of many rows keeps one parse buffer.
ArchiveComment comment_from_values(StoredJson& scratch,
                                   std::optional<std::string_view> comments_json,
                                   const std::optional<std::string>& actor_uin,
                                   const std::optional<std::string>& actor_name,
                                   const std::optional<std::string>& event_summary,
                                   int64_t event_time);

// Adds one rebuilt comment to the list: merged into the first equal comment (same QQ id, or same
// person, text and time), otherwise appended; replies end sorted by time.
void merge_comment(std::vector<ArchiveComment>& comments, ArchiveComment comment);

// The merged comments of the rows of a bound comment query (comments_json, actor_uin, actor_name,
// event_summary, event_time). Unreadable rows are skipped; a stepping error ends the rows.
std::vector<ArchiveComment> merge_comments(common::sqlite::Statement& rows);

}  // namespace archive
