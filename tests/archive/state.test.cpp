/*
 * Pins down the task state of the archive: the JSON form of its progress, the shortening of error
 * texts, the reading of a retry time from a failure text, and the check that refuses deletion
 * during a run. Progress is read and changed through functions that share one lock inside the
 * state. An exception thrown by an update breaks that lock, after which reads, updates and the
 * idle check on that state no longer work.
 */
#include "archive/state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace archive {
namespace {

// Counts pieces, not bytes: 240 times a Chinese character is 240 characters but 720 bytes of
// UTF-8, which is how the tests tell the two limits apart.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Absent optional values must appear as null rather than be left out.
TEST(ArchiveProgressJson, FreshStateHasEveryKeyInOrder) {
  ArchiveState state;
  auto progress = get_archive_progress(state);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(common::write_json(to_json(*progress)),
            R"({"status":"idle","pages":0,"fetched":0,"saved":0,"skipped":0,)"
            R"("message":"尚未开始归档","retryAt":null,"batchRetry":null})");
}

TEST(ArchiveProgressJson, PresentRetryAtAndBatchRetry) {
  ArchiveProgress p;
  p.status = "limited";
  // The largest 32-bit count here and the largest 64-bit one in batch_retry must be written digit
  // for digit; a signed type or a double on the way would alter the latter.
  p.pages = 4294967295u;
  p.fetched = 12;
  p.saved = 10;
  p.skipped = 2;
  p.message = "限制";
  p.retry_at = -5;
  p.batch_retry = BatchRetryProgress{3, 7, 1, 1, 18446744073709551615ull};
  EXPECT_EQ(common::write_json(to_json(p)),
            R"({"status":"limited","pages":4294967295,"fetched":12,"saved":10,"skipped":2,)"
            R"("message":"限制","retryAt":-5,"batchRetry":{"current":3,"total":7,"recovered":1,)"
            R"("failed":1,"recoveredRecords":18446744073709551615}})");
}

TEST(ConciseArchiveError, CollapsesWhiteSpaceAndKeeps240Characters) {
  const std::string han240 = repeat("汉", 240);
  // Space is collapsed and trimmed before counting, so padding around 240 characters costs
  // nothing. 238 letters, a space and one more letter make exactly 240 and stay whole. 239
  // letters, a space and two more make 242: the first 240 are kept, the space among them, and the
  // ellipsis comes on top of the limit.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {han240, han240},
      {han240 + "字", han240 + "…"},
      {"  " + han240 + " \n ", han240},
      {repeat("a", 238) + " b", repeat("a", 238) + " b"},
      {repeat("a", 239) + " bc", repeat("a", 239) + " …"},
      {"one\ntwo  three\tfour", "one two three four"},
      {"甲\u3000乙\u0085丙\u00a0丁", "甲 乙 丙 丁"},
      {" \t\r\n\u3000 ", ""},
      {"", ""},
      {"  请求失败：HTTP 500  ", "请求失败：HTTP 500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(concise_archive_error(c.input), c.expected) << c.input;
  }
}

// Repeated prefixes are all stripped, then the whole rest must be one number with at most one
// sign. Spaces, an exponent or a prefix after the digits give no value, and so does
// 9223372036854775808, one more than int64 can hold, rather than a wrapped number.
TEST(RateLimitRetryAt, ReadsOnlyASignedDecimalAfterThePrefixes) {
  struct Case {
    std::string failure;
    std::optional<int64_t> expected;
  } cases[] = {
      {"ARCHIVE_RATE_LIMIT:600", 600},
      {"ARCHIVE_RATE_LIMIT:ARCHIVE_RATE_LIMIT:1700000600", 1700000600},
      {"ARCHIVE_RATE_LIMIT:+42", 42},
      {"ARCHIVE_RATE_LIMIT:-42", -42},
      {"ARCHIVE_RATE_LIMIT:9223372036854775807", 9223372036854775807},
      {"ARCHIVE_RATE_LIMIT:", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:600 ", std::nullopt},
      {"ARCHIVE_RATE_LIMIT: 600", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:+", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:-", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:+-1", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:1e3", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:9223372036854775808", std::nullopt},
      {"ARCHIVE_RATE_LIMIT:600ARCHIVE_RATE_LIMIT:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate_limit_retry_at(c.failure), c.expected) << c.failure;
  }
}

TEST(EnsureArchiveIdle, OnlyARunningTaskRefuses) {
  for (std::string status : {"idle", "completed", "cancelled", "limited", "error"}) {
    ArchiveState state;
    state.progress.status = status;
    // Set on purpose: with these five statuses, a running batch retry does not block deletion.
    state.batch_retry_running = true;
    EXPECT_TRUE(ensure_archive_idle(state).has_value()) << status;
  }
  ArchiveState state;
  state.progress.status = "running";
  auto result = ensure_archive_idle(state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "归档任务运行时不能删除数据，请先取消任务");
}

TEST(ProgressLock, AFailedUpdateBreaksItForGood) {
  ArchiveState state;
  set_progress(state, [](ArchiveProgress& p) { p.pages = 3; });
  EXPECT_EQ(get_archive_progress(state)->pages, 3u);

  // The exception does not leave set_progress, so the caller gets no sign of it here; the later
  // calls show the damage.
  set_progress(state, [](ArchiveProgress& p) {
    p.pages = 4;
    throw std::runtime_error("update failed");
  });
  set_progress(state, [](ArchiveProgress& p) { p.status = "running"; });
  // Reads the field directly because get_archive_progress fails from here on. The status is still
  // idle, so the second update was dropped.
  EXPECT_EQ(state.progress.status, "idle");

  const std::string broken = "归档状态锁已损坏";
  EXPECT_EQ(get_archive_progress(state).error(), broken);
  EXPECT_EQ(ensure_archive_idle(state).error(), broken);
  bool ran = false;
  auto started = with_progress(state, [&](ArchiveProgress&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_EQ(started.error(), broken);
  EXPECT_FALSE(ran);
}

// Here the exception comes back as a failed result, unlike in set_progress, which returns nothing
// to test. The lock is broken all the same.
TEST(ProgressLock, AnUpdateThatThrowsBreaksTheLock) {
  ArchiveState state;
  EXPECT_FALSE(with_progress(state, [](ArchiveProgress&) -> Result<void> {
                 throw std::runtime_error("x");
               }).has_value());
  EXPECT_EQ(get_archive_progress(state).error(), "归档状态锁已损坏");
}

}  // namespace
}  // namespace archive
