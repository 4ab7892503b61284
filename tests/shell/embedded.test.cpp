/*
 * Tests how a URL of the app is answered from a table of Brotli-compressed files held in memory. A
 * small table class compresses each file and keeps the bytes alive while the lookup reads them
 * through a span. One test covers which entry, content type and body a URL leads to; the other
 * covers the two error messages.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/embedded_lookup.h"

namespace shell {
namespace {

std::string compress(const std::string& data) {
  // Passed in as the room available and overwritten with the bytes written, so the resize below
  // can cut the unused tail off the stream.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class Table {
 public:
  void add(const char* path, const std::string& content, bool corrupt = false) {
    blobs_.push_back(corrupt ? std::string("\xff\xff\xff\xff") : compress(content));
    // The entry points into the stored string's own buffer. A deque does not move its elements on
    // push_back, so earlier pointers stay valid; a growing vector could move short strings
    // together with their bytes.
    files_.push_back(
        {path, reinterpret_cast<const unsigned char*>(blobs_.back().data()), blobs_.back().size()});
  }
  // Take the span after the last add, since a growing files_ may reallocate and leave it dangling.
  std::span<const EmbeddedFile> span() const { return files_; }

 private:
  std::deque<std::string> blobs_;
  std::vector<EmbeddedFile> files_;
};

TEST(Embedded, LookupFallsBackToTheEntryPage) {
  Table table;
  table.add("/index.html", "<!doctype html><div id=app></div>");
  table.add("/assets/index-DX_sWNK9.js", "export const a = 1;");
  table.add("/assets/index-CHK8oA7r.css", "body{}");
  table.add("/about.html", "about");
  table.add("/guide/index.html", "guide");
  table.add("/runtime/仪表盘.png", "\x89PNG\r\n\x1a\n....");
  struct Case {
    std::string url;
    std::string path;
    std::string type;
  };
  // Query and fragment are ignored. "/about" finds about.html and "/guide/" finds the index.html
  // inside it, whereas "/assets/" has no such page and gets the entry page, as do unknown routes
  // and escapes that decode to invalid UTF-8.
  const Case cases[] = {
      {"ostrevane://app/", "/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app", "/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app/index.html?x=1#y", "/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app/archives", "/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app/assets/", "/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app/assets/index-DX_sWNK9.js", "/assets/index-DX_sWNK9.js",
       "text/javascript;charset=utf-8"},
      {"ostrevane://app/assets/index-CHK8oA7r.css?v=2", "/assets/index-CHK8oA7r.css",
       "text/css;charset=utf-8"},
      {"ostrevane://app/about", "/about.html", "text/html;charset=utf-8"},
      {"ostrevane://app/guide/", "/guide/index.html", "text/html;charset=utf-8"},
      {"ostrevane://app/runtime/%E4%BB%AA%E8%A1%A8%E7%9B%98.png", "/runtime/仪表盘.png",
       "image/png"},
      {"ostrevane://app/%FF%FE", "/index.html", "text/html;charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto answer = serve_embedded(table.span(), c.url);
    ASSERT_TRUE(answer) << c.url << ": " << answer.error();
    EXPECT_EQ(answer->path, c.path) << c.url;
    EXPECT_EQ(answer->content_type, c.type) << c.url;
  }
  EXPECT_EQ(serve_embedded(table.span(), "ostrevane://app/assets/index-DX_sWNK9.js")->body,
            "export const a = 1;");
}

TEST(Embedded, NothingFoundOrUnreadableIsAnError) {
  Table empty;
  // With no entry page to fall back on, the lookup fails.
  auto missing = serve_embedded(empty.span(), "ostrevane://app/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: /index.html");

  Table broken;
  // The content argument is unused for a corrupt entry. The path is found here, so the error is
  // about decompression, not a missing asset.
  broken.add("/index.html", "", /*corrupt=*/true);
  auto corrupt = serve_embedded(broken.span(), "ostrevane://app/");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), "failed to decompress /index.html");
}

}  // namespace
}  // namespace shell
