#include "archive/records.h"

#include <charconv>

#include "common/text.h"

namespace archive {
namespace {

void append_escaped(std::string& out, std::string_view s) {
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

template <class T>
void append_array(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<T, std::string>) {
      append_json_string(out, values[i]);
    } else {
      append_json(out, values[i]);
    }
  }
  out += ']';
}

}  // namespace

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
    append_escaped(out, text);
  } else {
    append_escaped(out, common::text::sanitize_utf8(text));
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
  out += '{';
  append_json_key(out, "uin");
  append_json_optional(out, like.uin);
  out += ',';
  append_json_key(out, "nickname");
  append_json_optional(out, like.nickname);
  out += '}';
}

void append_json(std::string& out, const ArchiveReply& reply) {
  out += '{';
  append_json_key(out, "uin");
  append_json_optional(out, reply.uin);
  out += ',';
  append_json_key(out, "nickname");
  append_json_optional(out, reply.nickname);
  out += ',';
  append_json_key(out, "replyToUin");
  append_json_optional(out, reply.reply_to_uin);
  out += ',';
  append_json_key(out, "replyToNickname");
  append_json_optional(out, reply.reply_to_nickname);
  out += ',';
  append_json_key(out, "content");
  append_json_string(out, reply.content);
  out += ',';
  append_json_key(out, "createdAt");
  append_json_int(out, reply.created_at);
  out += '}';
}

void append_json(std::string& out, const ArchiveComment& comment) {
  out += '{';
  append_json_key(out, "uin");
  append_json_optional(out, comment.uin);
  out += ',';
  append_json_key(out, "nickname");
  append_json_optional(out, comment.nickname);
  out += ',';
  append_json_key(out, "content");
  append_json_string(out, comment.content);
  out += ',';
  append_json_key(out, "createdAt");
  append_json_int(out, comment.created_at);
  out += ',';
  append_json_key(out, "replies");
  append_array(out, comment.replies);
  out += '}';
}

void append_json(std::string& out, const ArchiveItem& item) {
  out += '{';
  append_json_key(out, "id");
  append_json_int(out, item.id);
  out += ',';
  append_json_key(out, "cellId");
  append_json_string(out, item.cell_id);
  out += ',';
  append_json_key(out, "publishedAt");
  append_json_int(out, item.published_at);
  out += ',';
  append_json_key(out, "content");
  append_json_optional(out, item.content);
  out += ',';
  append_json_key(out, "authorUin");
  append_json_optional(out, item.author_uin);
  out += ',';
  append_json_key(out, "authorName");
  append_json_optional(out, item.author_name);
  out += ',';
  append_json_key(out, "pictureUrls");
  append_array(out, item.picture_urls);
  out += ',';
  append_json_key(out, "videoUrl");
  append_json_optional(out, item.video_url);
  out += ',';
  append_json_key(out, "videoUrls");
  append_array(out, item.video_urls);
  out += ',';
  append_json_key(out, "videoCoverUrl");
  append_json_optional(out, item.video_cover_url);
  out += ',';
  append_json_key(out, "likeCount");
  append_json_int(out, item.like_count);
  out += ',';
  append_json_key(out, "commentCount");
  append_json_int(out, item.comment_count);
  out += ',';
  append_json_key(out, "likes");
  append_array(out, item.likes);
  out += ',';
  append_json_key(out, "comments");
  append_array(out, item.comments);
  out += '}';
}

void append_json(std::string& out, const std::vector<ArchiveItem>& items) {
  append_array(out, items);
}

}  // namespace archive
