/*
 * Rebuilds the comment threads of one post from its stored feed events. merge_comments steps
 * through the rows, comment_from_values makes one comment with replies out of each, and
 * merge_comment folds it into the list, since several events may carry the same comment. The
 * event's own columns fill in for whatever the JSON lacks. Order matters: the oldest event comes
 * first from the query and its version of a comment is the one kept.
 */
#include "archive/comments.h"

#include <algorithm>

#include "common/sqlite.h"

namespace archive {
namespace {

std::optional<std::string> text_at2(const JsonRef& value, const char* outer, const char* inner) {
  return value.member(outer).member(inner).text();
}

// Only an absent value gives way to the second; an empty text that is present is kept.
std::optional<std::string> first_of(std::optional<std::string> a, std::optional<std::string> b) {
  return a ? a : b;
}

// Replies are compared by author, text and time. Two missing authors compare as equal.
bool same_reply(const ArchiveReply& a, const ArchiveReply& b) {
  return a.uin == b.uin && a.content == b.content && a.created_at == b.created_at;
}

bool holds_reply(const std::vector<ArchiveReply>& replies, const ArchiveReply& reply) {
  return std::any_of(replies.begin(), replies.end(),
                     [&](const ArchiveReply& r) { return same_reply(r, reply); });
}

// Equal ids settle the match. Otherwise author, text and time decide, even when both comments have
// ids and these differ, so a copy without an id still finds its comment.
bool same_comment(const ArchiveComment& a, const ArchiveComment& b) {
  if (a.id && b.id && *a.id == *b.id) return true;
  return a.uin == b.uin && a.content == b.content && a.created_at == b.created_at;
}

void sort_replies(std::vector<ArchiveReply>& replies) {
  // Mostly in order already; the stable sort would take a buffer every time.
  auto earlier = [](const ArchiveReply& a, const ArchiveReply& b) {
    return a.created_at < b.created_at;
  };
  if (std::is_sorted(replies.begin(), replies.end(), earlier)) return;
  // Stable, so that replies with equal times stay in the order in which they were added.
  std::stable_sort(replies.begin(), replies.end(), earlier);
}

}  // namespace

// A reply without content is dropped, while other missing fields are tolerated. A missing date
// becomes 0 and so sorts before the dated replies.
std::optional<ArchiveReply> reply_from_value(const JsonRef& value) {
  auto content = value.member("content").text();
  if (!content) return std::nullopt;
  ArchiveReply reply;
  reply.content = std::move(*content);
  reply.uin = first_of(text_at2(value, "user", "uin"), text_at2(value, "replyuser", "uin"));
  reply.nickname =
      first_of(text_at2(value, "user", "nickname"), text_at2(value, "replyuser", "nickname"));
  reply.reply_to_uin =
      first_of(text_at2(value, "replyuser", "uin"),
               first_of(text_at2(value, "targetuser", "uin"), text_at2(value, "target", "uin")));
  reply.reply_to_nickname = first_of(
      text_at2(value, "replyuser", "nickname"),
      first_of(text_at2(value, "targetuser", "nickname"), text_at2(value, "target", "nickname")));
  reply.created_at = value.member("date").integer().value_or(0);
  return reply;
}

ArchiveComment comment_from_values(const std::optional<std::string>& comments_json,
                                   const std::optional<std::string>& actor_uin,
                                   const std::optional<std::string>& actor_name,
                                   const std::optional<std::string>& event_summary,
                                   int64_t event_time) {
  // For a single comment: the parse buffer lives only for this call, whereas merge_comments reuses
  // one for all rows.
  StoredJson scratch;
  std::optional<std::string_view> json;
  if (comments_json) json = *comments_json;
  return comment_from_values(scratch, json, actor_uin, actor_name, event_summary, event_time);
}

ArchiveComment comment_from_values(StoredJson& scratch,
                                   std::optional<std::string_view> comments_json,
                                   const std::optional<std::string>& actor_uin,
                                   const std::optional<std::string>& actor_name,
                                   const std::optional<std::string>& event_summary,
                                   int64_t event_time) {
  // Missing or unparsable JSON is not an error. The root stays empty, main is then not valid, and
  // the comment is built from the event columns alone.
  const bool parsed = comments_json && scratch.reparse(*comments_json);
  const JsonRef root = parsed ? scratch.root() : JsonRef();
  const JsonRef main = root.member("main_comment");

  ArchiveComment comment;
  std::optional<std::string> main_uin, main_nickname, main_content;
  comment.created_at = event_time;
  if (main.valid()) {
    comment.id = main.member("commentid").text();
    main_uin = text_at2(main, "user", "uin");
    main_nickname = text_at2(main, "user", "nickname");
    main_content = main.member("content").text();
    // The comment's own date is preferred, because the event may be a later reply to it.
    comment.created_at = main.member("date").integer().value_or(event_time);
    for (const JsonRef& r : main.member("replys").elements()) {
      if (auto reply = reply_from_value(r)) comment.replies.push_back(std::move(*reply));
    }
  }

  // The post's comment list may hold replies of this comment that its own copy lacks.
  if (comment.id) {
    // Entries are matched by id, which is why a comment without one skips this. Each reply is
    // compared with those already collected, including ones added in this loop, so none is added
    // twice.
    for (const JsonRef& entry : root.member("comments").elements()) {
      if (!entry.member("commentid").text_is(*comment.id)) continue;
      for (const JsonRef& r : entry.member("replys").elements()) {
        auto reply = reply_from_value(r);
        if (reply && !holds_reply(comment.replies, *reply))
          comment.replies.push_back(std::move(*reply));
      }
    }
  }

  // A reply event of a comment whose stored thread does not show it yet: the event is the reply.
  if (main.valid()) {
    // For example, a comment of time 100 with the text A and a replynum of 1, seen through an
    // event of time 150 with the summary B, gains B as a reply from the actor. If the summary were
    // A, or the event no later than the comment, the event would be the comment itself. The last
    // condition avoids adding a reply the thread already shows.
    auto replynum = main.member("replynum").integer();
    bool add =
        replynum && *replynum >= 1 && main_uin && actor_uin && event_summary &&
        (!main_content || *main_content != *event_summary) && event_time > comment.created_at &&
        std::none_of(comment.replies.begin(), comment.replies.end(), [&](const ArchiveReply& r) {
          return r.uin == actor_uin && r.content == *event_summary;
        });
    if (add) {
      // The reply is taken to answer the latest reply by someone else that is not later than the
      // event; with equal times the one further back in the list wins. For an event at 150 and
      // others' replies at 120, 140 and 160, that is the one at 140. The pointer refers into
      // comment.replies, so it must not be used after the push_back below.
      const ArchiveReply* target = nullptr;
      for (const ArchiveReply& r : comment.replies) {
        if (r.uin == actor_uin || r.created_at > event_time) continue;
        if (!target || r.created_at >= target->created_at) target = &r;
      }
      ArchiveReply reply;
      reply.uin = actor_uin;
      reply.nickname = actor_name;
      // Without such a reply, or when it names no author, the answer goes to the author of the
      // comment. The nickname falls back separately.
      reply.reply_to_uin = target && target->uin ? target->uin : main_uin;
      reply.reply_to_nickname = target && target->nickname ? target->nickname : main_nickname;
      reply.content = *event_summary;
      reply.created_at = event_time;
      comment.replies.push_back(std::move(reply));
    }
  }

  // The actor stands in only when the JSON names no author; for a reply event the actor is the
  // replier, not the author of the comment.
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

// A comment already in the list keeps its own fields and gains only the replies it lacks. Both
// paths sort the replies, so every listed comment has them in time order.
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
  StoredJson scratch;
  while (true) {
    auto stepped = rows.step();
    // A stepping error ends the list like the last row does, and the comments merged so far are
    // returned.
    if (!stepped || !*stepped) break;
    // A view into the current row, which SQLite keeps only until the next step, so it has to be
    // used up within this pass.
    auto json = rows.column_opt_view(0);
    auto actor_uin = rows.column_opt_text(1);
    auto actor_name = rows.column_opt_text(2);
    auto summary = rows.column_opt_text(3);
    auto time = rows.column_i64(4);
    // A row with an unreadable column is skipped as a whole; a NULL in the optional columns is
    // readable and stays.
    if (!json || !actor_uin || !actor_name || !summary || !time) continue;
    merge_comment(comments,
                  comment_from_values(scratch, *json, *actor_uin, *actor_name, *summary, *time));
  }
  return comments;
}

}  // namespace archive
