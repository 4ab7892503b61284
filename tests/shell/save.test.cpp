// Saving a chosen file: the previous file stays whole until the new one is complete.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/services.h"

namespace shell {
namespace {
namespace fs = std::filesystem;
using common::Json;

// Gives each test an empty folder of its own and a scope whose data and cache folders do not
// exist, so that write permission for dir_ can come only from add_saved_path.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ostrevane-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an aborted run could otherwise add entries to
    // names().
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as an empty string, so an empty result alone does not prove that the file
  // exists.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // Directory iteration has no fixed order, so the names are sorted to allow comparing with a
  // literal list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }

  fs::path dir_;
  AssetScope scope_{"/nonexistent/data", "/nonexistent/cache"};
};

TEST_F(SaveTest, AFailedWriteLeavesThePreviousFileWhole) {
  const fs::path target = dir_ / "export.html";
  const std::string previous(1 << 20, 'p');
  put(target, previous);
  scope_.add_saved_path(target);
  // The child may write at most 64 KiB per file: the new document fails part-way, as on a full
  // disk.
  auto save_in_small_limit = [&] {
    // EXPECT_EXIT runs this in a child process, so neither the limit nor the ignored signal
    // reaches the other tests.
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past 64 KiB fail with "File
    // too large", which the save code can report.
    std::signal(SIGXFSZ, SIG_IGN);
    auto written = write_text_file(
        scope_, Json{{"path", target.string()}, {"contents", std::string(200 * 1024, 'n')}});
    // EXPECT_EXIT matches its pattern against stderr, so the error text has to be printed there.
    // Exit code 0 stands for the expected failure to write.
    std::fprintf(stderr, "%s\n", written ? "written" : written.error().c_str());
    std::exit(written ? 1 : 0);
  };
  EXPECT_EXIT(save_in_small_limit(), ::testing::ExitedWithCode(0),
              "fs.writeText: failed to write .*export.html: File too large");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to a megabyte.
  EXPECT_TRUE(read(target) == previous) << "the previous file changed";
  EXPECT_EQ(names(), std::vector<std::string>{"export.html"});  // no temporary file left
}

TEST_F(SaveTest, ReplacesWholeKeepingPermissionsAndLinks) {
  const fs::path target = dir_ / "export.html";
  put(target, std::string(5000, 'o'));
  // This is mode 0640. A replacement file starts with a mode of its own, so the old one has to be
  // carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  scope_.add_saved_path(target);
  ASSERT_TRUE(write_text_file(scope_, Json{{"path", target.string()}, {"contents", "<p>new</p>"}}));
  EXPECT_EQ(read(target), "<p>new</p>");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A chosen link is written through: the file it names gets the bytes, the link stays.
  const fs::path link = dir_ / "link.html";
  fs::create_symlink(target, link);
  scope_.add_saved_path(link);
  // "AP8=" decodes to the two bytes 0x00 and 0xFF, which also shows that a NUL does not cut the
  // content short.
  ASSERT_TRUE(write_binary_file(scope_, Json{{"path", link.string()}, {"base64", "AP8="}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), std::string("\0\xff", 2));

  const fs::path fresh = dir_ / "fresh.html";
  scope_.add_saved_path(fresh);
  ASSERT_TRUE(write_text_file(scope_, Json{{"path", fresh.string()}, {"contents", ""}}));
  EXPECT_EQ(read(fresh), "");
  // Proves that the empty fresh.html was really created, and that no temporary file remains beside
  // the three.
  EXPECT_EQ(names(), (std::vector<std::string>{"export.html", "fresh.html", "link.html"}));

  // A folder under the chosen name is not replaced.
  const fs::path folder = dir_ / "folder.html";
  fs::create_directories(folder / "inside");
  scope_.add_saved_path(folder);
  EXPECT_FALSE(write_text_file(scope_, Json{{"path", folder.string()}, {"contents", "x"}}));
  EXPECT_TRUE(fs::exists(folder / "inside"));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"export.html", "folder.html", "fresh.html", "link.html"}));
}

TEST_F(SaveTest, ErrorsQuoteAtMost200CharactersOfThePath) {
  // The path has 4000 characters, 3999 of them in a single name, far above the 255 bytes that
  // Linux file systems commonly allow. The quoted part is the slash, 199 letters and an ellipsis.
  const std::string path = "/" + std::string(3999, 'x');
  const std::string quoted = "/" + std::string(199, 'x') + "…";
  auto refused = write_text_file(scope_, Json{{"path", path}, {"contents", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(quoted), std::string::npos) << refused.error();
  EXPECT_LT(refused.error().size(), 400u);

  // Now the path is permitted, so the error comes from the failing write and no longer from the
  // scope check. Both messages must shorten the path.
  scope_.add_saved_path(path);
  auto failed = write_binary_file(scope_, Json{{"path", path}, {"base64", "AA=="}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(quoted), std::string::npos) << failed.error();
  EXPECT_LT(failed.error().size(), 400u);
}

}  // namespace
}  // namespace shell
