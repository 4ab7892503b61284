/*
 * Tests the rules for handing local files to the web view: turning a URL path into a file path,
 * deciding whether that file may be read, picking the byte range and naming the content type. The
 * path, range and type tests are tables of plain inputs and results. The scope tests need real
 * files, so their fixture builds a small directory tree before each test and deletes it
 * afterwards.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace shell {
namespace {
namespace fs = std::filesystem;

TEST(AssetPath, DecodesTheWholePathAndRefusesParentSteps) {
  struct Case {
    std::string url_path;
    std::optional<std::string> file;
  };
  // One leading slash is dropped if present and the rest is decoded, so "/%2Ftmp" and "%2Ftmp"
  // both give "/tmp". Parent steps are refused whether written plainly or as %2E%2E. What remains
  // must be absolute, non-empty and free of NUL bytes.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2Fimages%2Fa.jpg", "/home/u/images/a.jpg"},
      {"/%2Ftmp%2F%E4%BB%AA%20x.png", "/tmp/仪 x.png"},
      {"%2Ftmp%2Fa.png", "/tmp/a.png"},
      {"/%2Fhome%2Fu%2Fimages%2F..%2F..%2Fetc%2Fpasswd", std::nullopt},
      {"/%2Fhome%2F%2E%2E%2Fetc", std::nullopt},
      {"/home/../etc/hosts", std::nullopt},
      {"/relative%2Fpath", std::nullopt},
      {"/%2Ftmp%2Fa%00.png", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = asset_path_from_url_path(c.url_path);
    if (c.file) {
      ASSERT_TRUE(path.has_value()) << c.url_path;
      EXPECT_EQ(path->string(), *c.file) << c.url_path;
    } else {
      EXPECT_FALSE(path.has_value()) << c.url_path;
    }
  }
}

TEST(AssetPath, EncodingRoundTripsThroughTheUrlRule) {
  // Each odd character could break the trip: # and ? would end a URL path, % would start an
  // escape, and + must not come back as a space.
  std::string path = "/data/图片/a b+c%d#e?.jpg";
  auto back = asset_path_from_url_path("/" + percent_encode_component(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->string(), path);
}

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running at the same time out of each other's tree.
    root = fs::temp_directory_path() /
           ("ostrevane-scope-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    data = root / "data";
    cache = root / "cache";
    // Directories come before the files because an ofstream does not create missing parents; its
    // failure would go unnoticed here.
    fs::create_directories(data / "images" / "2024");
    fs::create_directories(data / "images2");
    fs::create_directories(cache / "videos");
    write(data / "images" / "2024" / "a.jpg");
    write(data / "images2" / "b.jpg");
    write(data / "ostrevane.sqlite3");
    write(cache / "videos" / "v.mp4");
    write(root / "outside.txt");
    fs::create_symlink(root / "outside.txt", data / "images" / "link.jpg");
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p) { std::ofstream(p) << "0123456789"; }

  fs::path root, data, cache;
};

TEST_F(AssetScopeTest, AdmitsOnlyFilesBelowTheCacheAndPictureFolders) {
  AssetScope scope(data, cache);
  struct Case {
    fs::path path;
    bool admitted;
  };
  // missing.jpg lies in an allowed folder but does not exist. The path with ".." begins with the
  // images folder yet resolves to the database, so comparing the unresolved text would admit it.
  const Case cases[] = {
      {data / "images" / "2024" / "a.jpg", true},
      {cache / "videos" / "v.mp4", true},
      {data / "ostrevane.sqlite3", false},    // the database beside the pictures
      {data / "images2" / "b.jpg", false},    // a sibling whose name merely starts the same
      {data / "images" / "link.jpg", false},  // a link leading out of the scope
      {data / "images" / "missing.jpg", false},
      {data / "images", false},  // the folder itself is no file
      {root / "outside.txt", false},
      {data / "images" / ".." / "ostrevane.sqlite3", false},
      {"images/2024/a.jpg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.admit(c.path).has_value(), c.admitted) << c.path;
  }
}

TEST_F(AssetScopeTest, SavedPathsJoinTheScopeForTheRun) {
  AssetScope scope(data, cache);
  fs::path saved = root / "export.html";
  // The file must exist before the first check; otherwise the refusal could come from its absence
  // instead of its place outside both folders.
  write(saved);
  EXPECT_FALSE(scope.admit(saved));
  EXPECT_FALSE(scope.is_saved_path(saved));
  scope.add_saved_path(saved);
  EXPECT_TRUE(scope.admit(saved));
  EXPECT_TRUE(scope.is_saved_path(saved));
  // Saving admits that one file, not its folder: outside.txt sits beside it and stays refused.
  EXPECT_FALSE(scope.admit(root / "outside.txt"));
}

TEST(Range, ParsesOneByteRange) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string> header;
    uint64_t size;
    K kind;
    // Both ends are inclusive and are compared for Partial results only.
    uint64_t first = 0, last = 0;
  };
  // With 100 bytes the last index is 99, so "-10" means 90 to 99, and ends past the file are cut
  // to 99. A start at or beyond the size is unsatisfiable, as is any range of an empty file.
  // Malformed, reversed or multiple ranges fall back to the whole file. The long number is 2^64,
  // one more than uint64_t holds; wrapped to 0 it would wrongly look like a valid start.
  const Case cases[] = {
      {std::nullopt, 100, K::Whole},
      {"bytes=0-9", 100, K::Partial, 0, 9},
      {"bytes=90-", 100, K::Partial, 90, 99},
      {"bytes=50-500", 100, K::Partial, 50, 99},
      {"bytes=-10", 100, K::Partial, 90, 99},
      {"bytes=-500", 100, K::Partial, 0, 99},
      {"Bytes=5-5", 100, K::Partial, 5, 5},
      {"bytes = 5-5", 100, K::Whole},
      {"bytes=100-", 100, K::Unsatisfiable},
      {"bytes=100-200", 100, K::Unsatisfiable},
      {"bytes=-0", 100, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=9-3", 100, K::Whole},
      {"bytes=0-1,5-6", 100, K::Whole},
      {"items=0-9", 100, K::Whole},
      {"bytes=x-9", 100, K::Whole},
      {"bytes=18446744073709551616-", 100, K::Whole},
  };
  for (const auto& c : cases) {
    auto r =
        parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)");
    if (c.kind == K::Partial && r.kind == K::Partial) {
      EXPECT_EQ(r.range.first, c.first) << *c.header;
      EXPECT_EQ(r.range.last, c.last) << *c.header;
    }
  }
}

TEST(ContentType, BytesFirstThenExtension) {
  struct Case {
    std::string path;
    std::string head;
    std::string type;
  };
  // The video head needs its explicit length of 12 because it begins with NUL bytes, which would
  // otherwise end the string at once. Its literal is split because the f of ftyp is a hex digit
  // and would be read as part of \x20.
  const Case cases[] = {
      {"/a.bin", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/a.png", "\xff\xd8\xff\xe0", "image/jpeg"},  // the bytes win over the name
      {"/v",
       std::string("\0\0\0\x20"
                   "ftypisom",
                   12),
       "video/mp4"},
      {"/assets/index-AB_c-d12.js", "import{a}", "text/javascript"},
      {"/assets/index.CSS", ".a{}", "text/css"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/primeicons.woff2", "wOF2", "font/woff2"},
      {"/x.unknown", "??", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.head), c.type) << c.path;
}

}  // namespace
}  // namespace shell
