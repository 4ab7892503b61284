#include "archive/records.h"

#include <charconv>

#include "common/text.h"

namespace archive {

size_t json_escaped_size(std::string_view s) {
  size_t size = s.size();
  for (unsigned char c : s) {
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_form =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_form ? 1 : 5;
  }
  return size;
}

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void append_json_int(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_uint(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (common::text::is_valid_utf8(text)) {
    append_json_escaped(out, text);
  } else {
    append_json_escaped(out, common::text::sanitize_utf8(text));
  }
  out += '"';
}

void append_json_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_json(std::string& out, const LikeUser& like) {
  JsonObject(out).field("uin", like.uin).field("nickname", like.nickname);
}

void append_json(std::string& out, const ArchiveReply& reply) {
  JsonObject(out)
      .field("uin", reply.uin)
      .field("nickname", reply.nickname)
      .field("replyToUin", reply.reply_to_uin)
      .field("replyToNickname", reply.reply_to_nickname)
      .field("content", reply.content)
      .field("createdAt", reply.created_at);
}

void append_json(std::string& out, const ArchiveComment& comment) {
  JsonObject(out)
      .field("uin", comment.uin)
      .field("nickname", comment.nickname)
      .field("content", comment.content)
      .field("createdAt", comment.created_at)
      .field("replies", comment.replies);
}

void append_json(std::string& out, const ArchiveItem& item) {
  JsonObject(out)
      .field("id", item.id)
      .field("cellId", item.cell_id)
      .field("publishedAt", item.published_at)
      .field("content", item.content)
      .field("authorUin", item.author_uin)
      .field("authorName", item.author_name)
      .field("pictureUrls", item.picture_urls)
      .field("videoUrl", item.video_url)
      .field("videoUrls", item.video_urls)
      .field("videoCoverUrl", item.video_cover_url)
      .field("likeCount", item.like_count)
      .field("commentCount", item.comment_count)
      .field("likes", item.likes)
      .field("comments", item.comments);
}

void append_json(std::string& out, const std::vector<ArchiveItem>& items) {
  append_json_array(out, items);
}

}  // namespace archive
