/*
 * Checks what the archiving task keeps in the database between pages: the checkpoint to resume
 * from, the page rate limit and the records of skipped positions. Tests seed or inspect rows
 * through their own connections, while the functions under test get just the host and an owner.
 * Time comes from a virtual clock installed in SetUp(), so a window of minutes is crossed by
 * setting the clock instead of waiting. The table state left by one call is the input of the next,
 * so the order of the steps in a test matters.
 */
#include "archive/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "archive/database.h"
#include "common/clock.h"
#include "store_fixture.h"

namespace {

using storetest::exec;
using storetest::one;
using storetest::rows;
using storetest::TempHost;
using Rows = std::vector<std::vector<std::string>>;

constexpr int64_t kStart = 1'750'000'000;

class ArchiveCheckpoints : public ::testing::Test {
 protected:
  void SetUp() override { common::set_clock(&clock_); }
  // Uninstalls the clock before the fixture, and clock_ with it, is destroyed, so no dangling
  // pointer stays behind.
  void TearDown() override { common::set_clock(nullptr); }

  common::sqlite::Database db() {
    auto opened = archive::open_database(host_);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  // "ok" when admitted, else the answered end of the window.
  std::string reserve() {
    auto answer = archive::reserve_archive_page(host_, "10001");
    // A failed reservation gives its message, which is neither "ok" nor a number and so fails the
    // comparison in the test.
    if (!answer) return answer.error();
    return *answer ? std::to_string(**answer) : "ok";
  }
  // Start and page count of the stored window, as in 1750000000/2 after two admitted pages.
  std::string window() {
    auto d = db();
    return one(d, "SELECT window_started_at||'/'||requested_pages FROM archive_rate_limits");
  }
  // Sets an absolute time. The tables hold seconds but the clock takes milliseconds.
  void at(int64_t seconds) { clock_.set_ms(seconds * 1000); }

  common::VirtualClock clock_{kStart * 1000};
  TempHost host_;
};

TEST_F(ArchiveCheckpoints, LoadsCheckpoint) {
  struct Case {
    const char* insert;  // values after the owner
    std::string expected;
  };
  // The values run attach_info, pages, fetched, saved, updated_at. An attach_info of blanks counts
  // as no checkpoint, yet ' a ' keeps its blanks. The page count may reach 4294967295, the largest
  // unsigned 32-bit number; one more is an error, as are a negative fetched count and text. A
  // negative updated_at still loads.
  const Case cases[] = {
      {nullptr, "absent"},
      {"'   ',1,2,3,4", "absent"},
      {"' a ',7,8,9,10", "[ a ]/7/8/9/10"},
      {"'c',4294967295,0,0,-1", "[c]/4294967295/0/0/-1"},
      {"'c',4294967296,0,0,1", "读取归档续传位置失败："},
      {"'c',1,-1,0,1", "读取归档续传位置失败："},
      {"'c','x',0,0,1", "读取归档续传位置失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert ? c.insert : "none");
    {
      // The inner block ends this connection before load_checkpoint() is called.
      auto d = db();
      exec(d, "DELETE FROM archive_checkpoints");
      if (c.insert) {
        exec(d, std::string("INSERT INTO archive_checkpoints VALUES ('10001',") + c.insert + ")");
      }
    }
    auto loaded = archive::load_checkpoint(host_, "10001");
    if (!loaded) {
      // For failing rows, expected is just the start of the message. A row that loads when it
      // should fail reaches the comparison at the end of the loop and fails there.
      EXPECT_TRUE(loaded.error().starts_with(c.expected)) << loaded.error();
      continue;
    }
    std::string text = "absent";
    if (*loaded) {
      const auto& cp = **loaded;
      text = "[" + cp.attach_info + "]/" + std::to_string(cp.pages) + "/" +
             std::to_string(cp.fetched) + "/" + std::to_string(cp.saved) + "/" +
             std::to_string(cp.updated_at);
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(ArchiveCheckpoints, PageRateWindow) {
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(window(), std::to_string(kStart) + "/1");
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(window(), std::to_string(kStart) + "/2");
  {
    auto d = db();
    // Jumps close to the limit: from 298, two more pages are admitted and the count reaches 300.
    exec(d, "UPDATE archive_rate_limits SET requested_pages=298");
  }
  at(kStart + 99);
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(reserve(), "ok");  // the 300th
  at(kStart + 100);
  // The answer is the window's start plus 600 seconds. A refused request changes nothing, so the
  // row still reads 300 with the old start.
  EXPECT_EQ(reserve(), std::to_string(kStart + 600));
  EXPECT_EQ(window(), std::to_string(kStart) + "/300");
  at(kStart + 599);
  EXPECT_EQ(reserve(), std::to_string(kStart + 600));
  // A full window restarts once 600 seconds have passed.
  at(kStart + 600);
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(window(), std::to_string(kStart + 600) + "/1");
  // 100 seconds into the new window the count goes on to 2; the window runs from its own start,
  // not from the latest request.
  at(kStart + 700);
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(window(), std::to_string(kStart + 600) + "/2");
}

TEST_F(ArchiveCheckpoints, ClockSetBackStartsANewWindow) {
  {
    auto d = db();
    exec(d, "INSERT INTO archive_rate_limits VALUES ('10001'," + std::to_string(kStart) + ",300)");
  }
  EXPECT_EQ(reserve(), std::to_string(kStart + 600));
  // The stored start now lies an hour ahead of the clock. The full window is dropped and a new one
  // starts at the current time, so the owner does not have to wait for the clock to catch up.
  at(kStart - 3600);
  EXPECT_EQ(reserve(), "ok");
  EXPECT_EQ(window(), std::to_string(kStart - 3600) + "/1");
}

TEST_F(ArchiveCheckpoints, ConcurrentReservationsNeverPassTheLimit) {
  {
    auto d = db();
    // With 280 pages used, 20 are left for the 40 attempts of the four threads. The clock stands
    // still, so no new window can open meanwhile.
    exec(d, "INSERT INTO archive_rate_limits VALUES ('10001'," + std::to_string(kStart) + ",280)");
  }
  std::atomic<int> admitted{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto answer = archive::reserve_archive_page(host_, "10001");
        if (!answer)
          ++failed;
        else if (!*answer)
          ++admitted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Threads competing for the database must get an answer, not an error. Exactly 20 admissions and
  // a count of 300 show that checking and counting happen as one step.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(admitted.load(), 20);
  EXPECT_EQ(window(), std::to_string(kStart) + "/300");
}

TEST_F(ArchiveCheckpoints, SkipRecords) {
  archive::ArchiveSkipRecord record{
      .cursor = "cur",
      .resume_cursor = "res",
      .error = std::string(500, 'x'),
      .details = {.offset = 20, .basetime = 1700000000, .loadcount = 2},
      .offset_advance = 10,
      .page_number = 3};
  ASSERT_TRUE(archive::record_archive_skip(host_, "10001", record));
  auto d = db();
  // Of the 500 characters 240 are kept, followed by an ellipsis as the mark of a cut text.
  EXPECT_EQ(one(d, "SELECT error FROM archive_skips"), std::string(240, 'x') + "…");
  EXPECT_EQ(rows(d,
                 "SELECT id,owner_uin,cursor,resume_cursor,page_number,cursor_offset,"
                 "offset_advance,base_time,skipped_at,retry_count,last_retry_at,resolved_at,"
                 "recovered_records FROM archive_skips"),
            (Rows{{"1", "10001", "cur", "res", "3", "20", "10", "1700000000",
                   std::to_string(kStart), "0", "NULL", "NULL", "0"}}));

  // Gives the stored advance and error for an unresolved record at this position, here 10, or an
  // empty optional if there is none.
  auto known = archive::known_skip_advance(host_, "10001", record.details);
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->first, 10);
  // The fallback 99 matches neither expected count, so a failed read cannot pass as a result.
  EXPECT_EQ(archive::unresolved_skip_count(host_, "10001").value_or(99), 1u);

  // Marks the record as resolved with two retries behind it. It then no longer counts and is no
  // longer known as a skip.
  exec(d,
       "UPDATE archive_skips SET resolved_at=5,retry_count=2,last_retry_at=4,recovered_records=7");
  EXPECT_EQ(archive::unresolved_skip_count(host_, "10001").value_or(99), 0u);
  known = archive::known_skip_advance(host_, "10001", record.details);
  ASSERT_TRUE(known);
  EXPECT_FALSE(*known);

  // The same position failing again re-opens the record under its id, keeping its retries.
  at(kStart + 50);
  record.error = "短";
  record.offset_advance = 30;
  ASSERT_TRUE(archive::record_archive_skip(host_, "10001", record));
  // Error, advance and skip time are overwritten, and resolved_at and recovered_records go back to
  // NULL and 0. The id, the two retries and last_retry_at survive.
  EXPECT_EQ(rows(d,
                 "SELECT id,error,offset_advance,skipped_at,retry_count,last_retry_at,"
                 "resolved_at,recovered_records FROM archive_skips"),
            (Rows{{"1", "短", "30", std::to_string(kStart + 50), "2", "4", "NULL", "0"}}));
  known = archive::known_skip_advance(host_, "10001", record.details);
  ASSERT_TRUE(known && *known);
  EXPECT_EQ(**known, (std::pair<int64_t, std::string>(30, "短")));
  // Another owner or another basetime is another position.
  EXPECT_FALSE(*archive::known_skip_advance(host_, "20002", record.details));
  EXPECT_FALSE(*archive::known_skip_advance(host_, "10001", {.offset = 20, .basetime = 1}));
}

}  // namespace
