// The interface's files, compiled into the binary by the build (Brotli-compressed).
#pragma once
#include <cstddef>

namespace shell {
struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-abc.js" …
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace shell
