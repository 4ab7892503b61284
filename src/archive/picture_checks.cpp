#include <fstream>
#include <iterator>

#include "archive/media_download.h"

namespace archive {
namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix, size_t at = 0) {
  return bytes.size() >= at + prefix.size() && bytes.substr(at, prefix.size()) == prefix;
}

unsigned le16(std::string_view bytes, size_t at) {
  return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> archived_image_extension(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "jpg";
  if (starts_with_bytes(b, "\x89PNG\r\n\x1A\n"sv)) return "png";
  if (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")) return "gif";
  if (starts_with_bytes(b, "BM")) return "bmp";
  if (b.size() < 12) return std::nullopt;
  if (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) return "webp";
  if (starts_with_bytes(b, "ftyp", 4) &&
      (starts_with_bytes(b, "avif", 8) || starts_with_bytes(b, "avis", 8))) {
    return "avif";
  }
  return std::nullopt;
}

bool is_qq_missing_image_placeholder(std::string_view b) {
  if (b.size() < 10) return false;
  struct Placeholder {
    size_t length;
    std::string_view version;
    unsigned width, height;
  };
  static constexpr Placeholder kPlaceholders[] = {
      {1547, "GIF87a", 98, 98},
      {1643, "GIF87a", 99, 99},
      {2038, "GIF89a", 340, 320},
      {2687, "GIF89a", 340, 320},
  };
  for (const Placeholder& p : kPlaceholders) {
    if (b.size() == p.length && starts_with_bytes(b, p.version) && le16(b, 6) == p.width &&
        le16(b, 8) == p.height) {
      return true;
    }
  }
  return false;
}

std::optional<std::filesystem::path> existing_archived_image(const std::filesystem::path& folder,
                                                             const std::string& stem) {
  for (const char* extension : {"jpg", "png", "gif", "webp", "avif", "bmp"}) {
    std::filesystem::path path = folder / (stem + "." + extension);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);  // follows symbolic links
    if (ec || size <= 32) continue;
    if (!iequals_ascii(path.extension().string(), ".gif")) return path;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return path;  // unreadable: still counts
    if (!is_qq_missing_image_placeholder(bytes)) return path;
    std::filesystem::remove(path, ec);  // a failed deletion changes nothing here
  }
  return std::nullopt;
}

}  // namespace archive
