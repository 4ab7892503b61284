// Local files the pages may load: the asset scope (the cache folder, the picture folder and the
// paths picked in the save dialog), the URL path → file path rule, byte ranges and content types.
// Shared by the asset scheme and the loopback media server; nothing here needs a display.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view kAppOrigin = "ostrevane://app";

// Percent-decodes every %XX (bytes kept as they are; a malformed escape stays literal).
std::string percent_decode(std::string_view text);
// encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX.
std::string percent_encode_component(std::string_view text);

// The file path named by an asset URL's path ("/%2Fhome%2F…"): leading "/" removed, the rest
// percent-decoded. Absent for a relative path, a NUL byte or any ".." step.
std::optional<std::filesystem::path> asset_path_from_url_path(std::string_view url_path);

// True when `file` (already canonical) lies strictly below one of the roots or is one of the
// admitted files. Roots and files are compared component by component, never as text prefixes.
bool path_in_scope(const std::filesystem::path& file,
                   const std::vector<std::filesystem::path>& roots,
                   const std::vector<std::filesystem::path>& files);

class AssetScope {
 public:
  AssetScope(std::filesystem::path data_dir, std::filesystem::path cache_dir);
  // The canonical path of a readable regular file inside the scope. Symbolic links are resolved
  // before the test, so a link inside the scope cannot lead outside it.
  std::optional<std::filesystem::path> admit(const std::filesystem::path& requested) const;
  // A path the user picked in the save dialog: writable and loadable for the rest of the run.
  void add_saved_path(const std::filesystem::path& path);
  bool is_saved_path(const std::filesystem::path& path) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path cache_dir_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> saved_;
};

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  uint64_t length() const { return last - first + 1; }
};
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;
};
// A "Range" header against a file of `size` bytes. Only one "bytes" range is honoured; anything
// malformed or with several ranges is answered whole, as HTTP allows.
RangeRequest parse_range(std::optional<std::string_view> header, uint64_t size);

// From the first bytes where they are recognisable (pictures, video), else from the extension.
std::string content_type_for(std::string_view path, std::string_view head_bytes);

}  // namespace shell
