// A fast read-only view of the JSON texts the archive stores (picture, video and comment blocks).
// Browsing parses one or more of them for every post it shows, so this reader builds a flat node
// list over the text instead of a tree of maps. It accepts exactly what the general JSON reader
// accepts (RFC 8259, valid UTF-8, finite numbers) and reads values with the same meaning: duplicate
// keys resolve to the last one, and object members are visited in byte order of their keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

class StoredJson;

// One value inside a parsed text; an invalid reference stands for "nothing here".
class JsonRef {
 public:
  JsonRef() = default;
  bool valid() const { return doc_ != nullptr; }
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  bool is_number() const;

  // Member `name` of an object (the last one when repeated); invalid for anything else.
  JsonRef member(std::string_view name) const;
  // Elements of an array in order; empty for anything else.
  std::vector<JsonRef> elements() const;
  // Member values of an object in byte order of their keys (repeated keys: the last one).
  std::vector<JsonRef> values_by_key() const;
  // The string's text (escapes decoded); nothing when not a string.
  std::optional<std::string> string() const;
  // A non-empty string as it is or a number as its JSON text; nothing otherwise.
  std::optional<std::string> text() const;
  // Whether text() would answer exactly `expected`, without building the text.
  bool text_is(std::string_view expected) const;
  // A JSON integer within signed 64-bit.
  std::optional<int64_t> integer() const;

 private:
  friend class StoredJson;
  JsonRef(const StoredJson* doc, uint32_t index) : doc_(doc), index_(index) {}
  const StoredJson* doc_ = nullptr;
  uint32_t index_ = 0;
};

class StoredJson {
 public:
  // Nothing when the text is not JSON. The text must outlive the result.
  static std::optional<StoredJson> parse(std::string_view text);
  // A document holding nothing, whose root is invalid.
  StoredJson() = default;
  // Parses the text into this document in place of what it held, keeping the room of its node
  // list for the next text: for readers that parse one text after another. When the text is not
  // JSON it answers false and the document holds nothing.
  bool reparse(std::string_view text);
  JsonRef root() const { return nodes_.empty() ? JsonRef() : JsonRef(this, 0); }

  StoredJson(StoredJson&&) = default;
  StoredJson& operator=(StoredJson&&) = default;

 private:
  friend class JsonRef;
  enum class Type : uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
  struct Node {
    Type type;
    bool escaped;             // a string with escapes, decoded on reading
    uint32_t next;            // index of the node after this value and everything inside it
    uint32_t offset, length;  // the string's content or the number's text in the source
    union {
      int64_t i;
      uint64_t u;
      double d;
    };
  };
  bool build(std::string_view text);
  std::string decode(const Node& node) const;
  bool key_equals(const Node& key, std::string_view name) const;

  std::string_view text_;
  std::vector<Node> nodes_;
};

}  // namespace archive
