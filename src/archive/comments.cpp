#include "archive/comments.h"

#include <algorithm>

#include "common/sqlite.h"

namespace archive {
namespace {

using common::Json;

const Json* member(const Json* value, const char* name) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}

// The text read: a non-empty string as it is, a number as its JSON text, nothing otherwise.
std::optional<std::string> text_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (value->is_number()) return common::write_json(*value);
  return std::nullopt;
}

std::optional<std::string> text_at2(const Json* value, const char* outer, const char* inner) {
  return text_of(member(member(value, outer), inner));
}

// A JSON integer within signed 64-bit; nothing for fractions, strings or larger integers.
std::optional<int64_t> integer_member(const Json* value, const char* name) {
  const Json* found = member(value, name);
  if (!found) return std::nullopt;
  if (found->is_number_unsigned()) {
    uint64_t u = found->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> first_of(std::optional<std::string> a, std::optional<std::string> b) {
  return a ? a : b;
}

bool same_reply(const ArchiveReply& a, const ArchiveReply& b) {
  return a.uin == b.uin && a.content == b.content && a.created_at == b.created_at;
}

bool holds_reply(const std::vector<ArchiveReply>& replies, const ArchiveReply& reply) {
  return std::any_of(replies.begin(), replies.end(),
                     [&](const ArchiveReply& r) { return same_reply(r, reply); });
}

bool same_comment(const ArchiveComment& a, const ArchiveComment& b) {
  if (a.id && b.id && *a.id == *b.id) return true;
  return a.uin == b.uin && a.content == b.content && a.created_at == b.created_at;
}

void sort_replies(std::vector<ArchiveReply>& replies) {
  std::stable_sort(replies.begin(), replies.end(),
                   [](const ArchiveReply& a, const ArchiveReply& b) { return a.created_at < b.created_at; });
}

}  // namespace

std::optional<ArchiveReply> reply_from_value(const Json& value) {
  auto content = text_of(member(&value, "content"));
  if (!content) return std::nullopt;
  ArchiveReply reply;
  reply.content = std::move(*content);
  reply.uin = first_of(text_at2(&value, "user", "uin"), text_at2(&value, "replyuser", "uin"));
  reply.nickname =
      first_of(text_at2(&value, "user", "nickname"), text_at2(&value, "replyuser", "nickname"));
  reply.reply_to_uin = first_of(text_at2(&value, "replyuser", "uin"),
                                first_of(text_at2(&value, "targetuser", "uin"),
                                         text_at2(&value, "target", "uin")));
  reply.reply_to_nickname = first_of(text_at2(&value, "replyuser", "nickname"),
                                     first_of(text_at2(&value, "targetuser", "nickname"),
                                              text_at2(&value, "target", "nickname")));
  reply.created_at = integer_member(&value, "date").value_or(0);
  return reply;
}

ArchiveComment comment_from_values(const std::optional<std::string>& comments_json,
                                   const std::optional<std::string>& actor_uin,
                                   const std::optional<std::string>& actor_name,
                                   const std::optional<std::string>& event_summary,
                                   int64_t event_time) {
  std::optional<Json> doc;
  if (comments_json) doc = common::parse_json(*comments_json);
  const Json* root = doc ? &*doc : nullptr;
  const Json* main = member(root, "main_comment");

  ArchiveComment comment;
  std::optional<std::string> main_uin, main_nickname, main_content;
  comment.created_at = event_time;
  if (main) {
    comment.id = text_of(member(main, "commentid"));
    main_uin = text_at2(main, "user", "uin");
    main_nickname = text_at2(main, "user", "nickname");
    main_content = text_of(member(main, "content"));
    comment.created_at = integer_member(main, "date").value_or(event_time);
    const Json* replys = member(main, "replys");
    if (replys && replys->is_array()) {
      for (const Json& r : *replys) {
        if (auto reply = reply_from_value(r)) comment.replies.push_back(std::move(*reply));
      }
    }
  }

  // The post's comment list may hold replies of this comment that its own copy lacks.
  if (comment.id) {
    const Json* list = member(root, "comments");
    if (list && list->is_array()) {
      for (const Json& entry : *list) {
        if (text_of(member(&entry, "commentid")) != comment.id) continue;
        const Json* replys = member(&entry, "replys");
        if (!replys || !replys->is_array()) continue;
        for (const Json& r : *replys) {
          auto reply = reply_from_value(r);
          if (reply && !holds_reply(comment.replies, *reply)) comment.replies.push_back(std::move(*reply));
        }
      }
    }
  }

  // A reply event of a comment whose stored thread does not show it yet: the event is the reply.
  if (main) {
    auto replynum = integer_member(main, "replynum");
    bool add = replynum && *replynum >= 1 && main_uin && actor_uin && event_summary &&
               (!main_content || *main_content != *event_summary) && event_time > comment.created_at &&
               std::none_of(comment.replies.begin(), comment.replies.end(), [&](const ArchiveReply& r) {
                 return r.uin == actor_uin && r.content == *event_summary;
               });
    if (add) {
      const ArchiveReply* target = nullptr;
      for (const ArchiveReply& r : comment.replies) {
        if (r.uin == actor_uin || r.created_at > event_time) continue;
        if (!target || r.created_at >= target->created_at) target = &r;
      }
      ArchiveReply reply;
      reply.uin = actor_uin;
      reply.nickname = actor_name;
      reply.reply_to_uin = target && target->uin ? target->uin : main_uin;
      reply.reply_to_nickname = target && target->nickname ? target->nickname : main_nickname;
      reply.content = *event_summary;
      reply.created_at = event_time;
      comment.replies.push_back(std::move(reply));
    }
  }

  comment.uin = main_uin ? main_uin : actor_uin;
  comment.nickname = main_nickname ? main_nickname : actor_name;
  if (main_content) {
    comment.content = std::move(*main_content);
  } else if (event_summary) {
    comment.content = *event_summary;
  } else {
    comment.content = "评论了这条动态";
  }
  return comment;
}

void merge_comment(std::vector<ArchiveComment>& comments, ArchiveComment comment) {
  auto found = std::find_if(comments.begin(), comments.end(),
                            [&](const ArchiveComment& c) { return same_comment(c, comment); });
  if (found == comments.end()) {
    sort_replies(comment.replies);
    comments.push_back(std::move(comment));
    return;
  }
  for (ArchiveReply& reply : comment.replies) {
    if (!holds_reply(found->replies, reply)) found->replies.push_back(std::move(reply));
  }
  sort_replies(found->replies);
}

std::vector<ArchiveComment> merge_comments(common::sqlite::Statement& rows) {
  std::vector<ArchiveComment> comments;
  while (true) {
    auto stepped = rows.step();
    if (!stepped || !*stepped) break;
    auto json = rows.column_opt_text(0);
    auto actor_uin = rows.column_opt_text(1);
    auto actor_name = rows.column_opt_text(2);
    auto summary = rows.column_opt_text(3);
    auto time = rows.column_i64(4);
    if (!json || !actor_uin || !actor_name || !summary || !time) continue;
    merge_comment(comments, comment_from_values(*json, *actor_uin, *actor_name, *summary, *time));
  }
  return comments;
}

}  // namespace archive
