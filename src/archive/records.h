// Archived posts as the interface receives them: the post with its likes, its merged comments and
// their replies, and the compact JSON each becomes (every key written, absent texts as null).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace archive {

struct LikeUser {
  std::optional<std::string> uin;
  std::optional<std::string> nickname;
};

struct ArchiveReply {
  std::optional<std::string> uin;
  std::optional<std::string> nickname;
  std::optional<std::string> reply_to_uin;
  std::optional<std::string> reply_to_nickname;
  std::string content;
  int64_t created_at = 0;
};

struct ArchiveComment {
  std::optional<std::string> id;  // QQ Zone's comment id: only for merging, never written
  std::optional<std::string> uin;
  std::optional<std::string> nickname;
  std::string content;
  int64_t created_at = 0;
  std::vector<ArchiveReply> replies;
};

struct ArchiveItem {
  int64_t id = 0;
  std::string owner_uin;  // never written
  std::string cell_id;
  int64_t published_at = 0;
  std::optional<std::string> content;
  std::optional<std::string> author_uin;
  std::optional<std::string> author_name;
  std::vector<std::string> picture_urls;
  std::optional<std::string> video_url;
  std::vector<std::string> video_urls;
  std::optional<std::string> video_cover_url;
  int64_t like_count = 0;
  int64_t comment_count = 0;
  std::vector<LikeUser> likes;
  std::vector<ArchiveComment> comments;
};

// Appenders of compact JSON text. Strings escape only '"', '\\' and control characters (the short
// forms \b \t \n \f \r, otherwise \u00xx); invalid UTF-8 is replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The inside of a JSON string for valid UTF-8 text, and its length.
void append_json_escaped(std::string& out, std::string_view text);
size_t json_escaped_size(std::string_view text);
void append_json_optional(std::string& out, const std::optional<std::string>& text);
void append_json_int(std::string& out, int64_t value);
void append_json_uint(std::string& out, uint64_t value);
// The key (plain ASCII, not escaped) with its colon.
void append_json_key(std::string& out, std::string_view key);
void append_json(std::string& out, const LikeUser& like);
void append_json(std::string& out, const ArchiveReply& reply);
void append_json(std::string& out, const ArchiveComment& comment);
void append_json(std::string& out, const ArchiveItem& item);
void append_json(std::string& out, const std::vector<ArchiveItem>& items);

// A list of texts, integers or records (anything with an append_json beside its type).
template <class T>
void append_json_array(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<T, std::string>) {
      append_json_string(out, values[i]);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      append_json_int(out, values[i]);
    } else if constexpr (std::is_integral_v<T>) {
      append_json_uint(out, values[i]);
    } else {
      append_json(out, values[i]);
    }
  }
  out += ']';
}

// One object written field by field, in call order, straight into `out`; the closing brace is
// written when the writer goes away, so `JsonObject(out).field(..).field(..);` is a whole object.
// Absent texts and numbers are written as null.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& field(std::string_view key, const std::string& text) {
    append_json_string(next(key), text);
    return *this;
  }
  JsonObject& field(std::string_view key, const std::optional<std::string>& text) {
    append_json_optional(next(key), text);
    return *this;
  }
  JsonObject& field(std::string_view key, int64_t value) {
    append_json_int(next(key), value);
    return *this;
  }
  JsonObject& field(std::string_view key, uint64_t value) {
    append_json_uint(next(key), value);
    return *this;
  }
  JsonObject& field(std::string_view key, const std::optional<uint64_t>& value) {
    if (value) {
      append_json_uint(next(key), *value);
    } else {
      next(key) += "null";
    }
    return *this;
  }
  template <class T>
  JsonObject& field(std::string_view key, const std::vector<T>& values) {
    append_json_array(next(key), values);
    return *this;
  }

 private:
  std::string& next(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_json_key(out_, key);
    return out_;
  }

  std::string& out_;
  bool first_ = true;
};

template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace archive
