/*
 * Runs the feed archive, the retries of skipped positions and the deletions against a fake QQ
 * service, and compares the returned value, the progress, the requests the fake received and the
 * rows in the database. The fixture puts a virtual clock under the waits and hands each wait to a
 * hook, through which a test cancels, switches the account or starts a rival call in the middle of
 * a run. A scenario first sets what the fake serves, then seeds rows or hooks, then starts the
 * run. The last test works differently: it starts a separate runner process, kills it at chosen
 * points and checks what is left on disk.
 */
#include "archive/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "app/command.h"
#include "app/context.h"
#include "archive/checkpoint.h"
#include "archive/cursor.h"
#include "archive/database.h"
#include "archive/deletion.h"
#include "common/clock.h"
#include "common/executor.h"
#include "common/text.h"
#include "qlogin/session.h"
#include "store_fixture.h"
#include "support/fakeqq.h"
#include "task_support.h"

// POSIX leaves this declaration to the program. Runner passes it to posix_spawn so that the child
// gets the same environment.
extern char** environ;

namespace {

using common::Json;
using storetest::one;
using storetest::rows;
using tasktest::failing_offsets;
using tasktest::feed_cursor;
using tasktest::feed_items;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kOwner = "10001";
// The error text of a page answered with status 503. Expected messages add their own prefix to it,
// and the skip records hold it as it stands.
constexpr const char* k503 = "获取空间动态失败：HTTP 503 Service Unavailable";

// The members are public because the case tables hold lambdas that take an ArchiveTask& and reach
// into it, which protected members would not allow from a derived test class.
class ArchiveTask : public ::testing::Test {
 public:
  // The fake is shared by the whole process and the clock is a global setting, so both are set
  // anew before a test. Signing in comes last and gives the session whose cookie feed() tells the
  // fake to expect.
  void SetUp() override {
    fake_.reset();
    common::set_clock(&clock_);
    clock_.on_sleep = [this](int64_t ms) { slept(ms); };
    tasktest::sign_in(login_, kOwner);
  }
  // The clock is a member of the fixture, so the global pointer to it has to be cleared before the
  // fixture is destroyed.
  void TearDown() override {
    clock_.on_sleep = nullptr;
    common::set_clock(nullptr);
  }

  // A new data folder, a new archive state, an empty fake service: a second scenario in one test.
  void fresh() {
    // The virtual clock is left running on, and record_messages_ keeps its value. A hook from the
    // case before is dropped here, which matters because such hooks hold references to that case.
    fake_.reset();
    host_ = std::make_unique<storetest::TempHost>();
    state_ = std::make_unique<archive::ArchiveState>();
    sleeps_.clear();
    messages_.clear();
    on_sleep_ = nullptr;
    tasktest::sign_in(login_, kOwner);
  }

  // With 10 items to a page, 35 items take four requests: the first page, then offsets 10, 20 and
  // 30, the last giving 5 items. by_offset maps an offset, written as text, to an answer that
  // replaces the normal page there. fake_.reset() needs a new call of this before the next run.
  void feed(int items, Json by_offset = Json::object()) {
    // The fake refuses any feed request whose Cookie or g_tk is not exactly the session's.
    fake_.set_state({{"feed",
                      {{"items", feed_items(items)},
                       {"pageSize", 10},
                       {"basetime", tasktest::kBasetime},
                       {"byOffset", by_offset},
                       {"gTk", "5381"},
                       {"cookie", tasktest::cookie_header_of(kOwner)}}}});
  }

  // Blocks until the run has ended, so hooks are the way to act while it is under way. Runs that
  // were cancelled or limited come back as a value with that status; refusals and failures come
  // back as an error.
  Result<archive::ArchiveProgress> run(uint64_t interval_ms = 0) {
    return archive::start_feed_archive(*host_, login_, *state_, interval_ms);
  }

  // Takes the progress lock, so it must not be called by a thread that already holds it. If the
  // progress cannot be read, the test fails and an empty progress is returned.
  archive::ArchiveProgress progress() {
    auto p = archive::get_archive_progress(*state_);
    EXPECT_TRUE(p) << p.error();
    return p.value_or(archive::ArchiveProgress{});
  }

  // The offset of every feed request so far, in order; -1 for a first-page request.
  std::vector<int64_t> requested_offsets() {
    std::vector<int64_t> out;
    for (const Json& request : fake_.requests()) {
      const std::string url = request["url"].get<std::string>();
      if (url.find("/get_feeds") == std::string::npos) continue;
      // -1 stays when the request has no res_attach, which is how a first page is asked for. A
      // cursor that cannot be parsed becomes -2, so it is not mistaken for a first page.
      int64_t offset = -1;
      for (const auto& [key, value] : common::text::form_parse(url.substr(url.find('?') + 1))) {
        if (key != "res_attach") continue;
        auto details = archive::parse_feed_cursor(value);
        offset = details ? details->offset : -2;
      }
      out.push_back(offset);
    }
    return out;
  }

  // Opens the file as the archive code does, unlike storetest::raw, so a test reads it through the
  // same set-up as the task.
  common::sqlite::Database db() {
    auto opened = archive::open_database(*host_);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  std::string count_rows(const std::string& owner = kOwner) {
    auto d = db();
    return one(d, "SELECT COUNT(*) FROM archive_feeds WHERE owner_uin='" + owner + "'");
  }
  // The checkpoint's offset, or -1 when there is none.
  int64_t checkpoint_offset() {
    auto checkpoint = archive::load_checkpoint(*host_, kOwner);
    EXPECT_TRUE(checkpoint) << checkpoint.error();
    // A load that failed also gives -1, but the check above has then already failed the test. As
    // in requested_offsets, -2 marks a cursor that cannot be parsed.
    if (!checkpoint || !*checkpoint) return -1;
    auto details = archive::parse_feed_cursor((*checkpoint)->attach_info);
    return details ? details->offset : -2;
  }

  // A skip as the task records it when the page at this offset fails; answers its id.
  int64_t seed_skip(int64_t offset, uint32_t page_number) {
    // The second argument is the page count belonging to the offset: offset 20 goes with 2, the
    // pages that lie before it.
    const std::string cursor = feed_cursor(offset, offset / 10);
    auto details = archive::parse_feed_cursor(cursor);
    EXPECT_TRUE(details);
    // The resume cursor is the failing cursor itself and the advance is 0, the state of a skip for
    // which no later position has been found yet.
    auto recorded = archive::record_archive_skip(
        *host_, kOwner, {cursor, cursor, "old failure", *details, 0, page_number});
    EXPECT_TRUE(recorded) << recorded.error();
    // Moves the clock on by a second, so that records seeded one after the other do not share a
    // timestamp.
    clock_.advance_ms(1000);
    auto d = db();
    return std::stoll(
        one(d, "SELECT id FROM archive_skips WHERE cursor_offset=" + std::to_string(offset)));
  }
  // Writes a window that began now with this many pages already requested. The limit is 300 pages
  // in 600 seconds, so 298 leaves room for two more pages.
  void fill_rate_window(int64_t requested) {
    auto d = db();
    storetest::exec(d, "INSERT INTO archive_rate_limits VALUES ('10001'," +
                           std::to_string(archive::now()) + "," + std::to_string(requested) + ")");
  }

  // Runs inside the wait, on the thread that waits. The message is noted before the test's hook is
  // called, so the list shows the progress as it was when the wait came, not what the hook made of
  // it.
  void slept(int64_t ms) {
    sleeps_.push_back(ms);
    // The branch is empty on purpose: with recording off, the progress must not be read at all,
    // because reading it would block while a test holds the lock.
    if (!record_messages_) {
    } else if (auto p = archive::get_archive_progress(*state_)) {
      if (messages_.empty() || messages_.back() != p->message) messages_.push_back(p->message);
    }
    if (on_sleep_) on_sleep_(ms);
  }

  testsupport::FakeQq& fake_ = testsupport::FakeQq::shared();
  // A fixed start makes every timestamp in a test repeatable. Milliseconds here, while
  // archive::now() and the stored times count seconds.
  common::VirtualClock clock_{1'750'000'000'000};
  std::unique_ptr<storetest::TempHost> host_ = std::make_unique<storetest::TempHost>();
  std::unique_ptr<archive::ArchiveState> state_ = std::make_unique<archive::ArchiveState>();
  qlogin::QLoginState login_;
  // Neither this nor messages_ has a lock. Where several threads start a run, the refused ones
  // return without a wait, so a single thread writes here.
  std::vector<int64_t> sleeps_;
  std::vector<std::string> messages_;  // the progress message at each wait, repeats folded
  std::function<void(int64_t)> on_sleep_;
  bool record_messages_ = true;  // reading the progress at a wait takes its lock
};

std::string progress_json(const archive::ArchiveProgress& p) {
  return common::write_json(archive::to_json(p));
}

TEST_F(ArchiveTask, ReadsTheWholeFeedThroughTheCommandAndAnswersTheProgress) {
  // An interval is kept between 2000 and 30000 ms, and up to a quarter is added to it. So 0 gives
  // 2000 to 2500, 2400 gives 2400 to 3000, and 100000 gives 30000 to 37500.
  struct Case {
    uint64_t interval_ms;
    int64_t min_wait, max_wait;
  };
  for (const Case& c : {Case{0, 2000, 2500}, Case{2400, 2400, 3000}, Case{100000, 30000, 37500}}) {
    SCOPED_TRACE(c.interval_ms);
    fresh();
    feed(35);
    app::RecycleAuthState recycle;
    common::Executor executor;
    // The context refers to the fixture's host, state and login, so what the command does shows in
    // the same progress and database that the helpers read.
    app::Context context{*host_, *state_, login_, recycle, executor};
    app::Dispatcher dispatcher(context);
    app::register_all_commands(dispatcher);
    for (const char* name : {"start_feed_archive", "list_archive_skips", "retry_archive_skip",
                             "retry_all_archive_skips", "clear_resolved_archive_skips"}) {
      EXPECT_TRUE(dispatcher.handles(name)) << name;
    }
    // A cancel given before the start is forgotten by it.
    state_->cancel_requested = true;

    // The command answers through a callback, possibly from another thread, so the test waits on a
    // future. The 60 seconds are real time and merely keep a hung run from blocking the suite.
    std::promise<app::Answer> answered;
    ASSERT_TRUE(dispatcher.dispatch("start_feed_archive", Json{{"intervalMs", c.interval_ms}},
                                    [&](app::Answer a) { answered.set_value(std::move(a)); }));
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const app::Answer a = answer.get();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text,
              R"({"status":"completed","pages":4,"fetched":35,"saved":35,"skipped":0,)"
              R"("message":"归档完成，共保存 35 条记录","retryAt":null,"batchRetry":null})");
    // Four requests for 35 items: the run stops at the short page instead of asking for an empty
    // fifth one.
    EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{-1, 10, 20, 30}));
    EXPECT_EQ(count_rows(), "35");
    // Storing the last page removes the checkpoint, so a later start begins at the first page
    // again.
    EXPECT_EQ(checkpoint_offset(), -1);
    // One wait between stored pages, none after the last.
    ASSERT_EQ(sleeps_.size(), 3u);
    for (int64_t ms : sleeps_) {
      EXPECT_GE(ms, c.min_wait);
      EXPECT_LE(ms, c.max_wait);
    }
    // The fourth page has no text of its own here, because messages are noted at waits and none
    // follows it.
    EXPECT_EQ(messages_,
              (std::vector<std::string>{"已归档 1 页，共 10 条记录", "已归档 2 页，共 20 条记录",
                                        "已归档 3 页，共 30 条记录"}));
  }
}

TEST_F(ArchiveTask, CancelIsSeenAfterTheWaitAndARestartResumesFromTheCheckpoint) {
  struct Case {
    const char* name;
    std::function<int64_t(int64_t)> updated_at;  // from the real updated_at, at the same clock
    int64_t checkpoint_age_s;
    std::vector<int64_t> second_run_offsets;
  };
  auto same = [](int64_t t) { return t; };
  // A checkpoint is used up to an age of 86399 seconds and dropped from 86400, one day. A time in
  // the future gives a negative age and counts as fresh. INT64_MIN is there because subtracting it
  // from the present time does not fit in 64 bits; it must still come out as stale.
  const std::vector<Case> cases = {
      {"fresh checkpoint", same, 86399, {20, 30}},
      {"stale checkpoint", same, 86400, {-1, 10, 20, 30}},
      {"checkpoint from the future", [](int64_t t) { return t + 10'000'000; }, 0, {20, 30}},
      {"checkpoint from the far past", [](int64_t) { return INT64_MIN; }, 0, {-1, 10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    feed(35);
    // Asks for the cancel in the wait after the second page, when 20 rows and the checkpoint at
    // offset 20 are already stored.
    on_sleep_ = [this](int64_t) {
      if (progress().pages == 2) state_->cancel_requested = true;
    };
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(progress_json(*first),
              R"({"status":"cancelled","pages":2,"fetched":20,"saved":20,"skipped":0,)"
              R"("message":"归档已取消","retryAt":null,"batchRetry":null})");
    // The wait after page 2 ran out in full and nothing was asked for after it.
    EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{-1, 10}));
    EXPECT_EQ(checkpoint_offset(), 20);

    // The process restarts: a new state, the database as it was.
    on_sleep_ = nullptr;
    state_ = std::make_unique<archive::ArchiveState>();
    auto d = db();
    // The age is counted from the time the run really stored. The clock is set by that first, and
    // the stored value is changed afterwards, so a case can vary either one alone.
    const int64_t updated_at = std::stoll(one(d, "SELECT updated_at FROM archive_checkpoints"));
    clock_.set_ms((updated_at + c.checkpoint_age_s) * 1000);
    storetest::exec(
        d, "UPDATE archive_checkpoints SET updated_at=" + std::to_string(c.updated_at(updated_at)));
    fake_.reset();
    feed(35);
    messages_.clear();
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    // The totals are the same on both paths. A resumed run carries over the 2 pages and 20 records
    // of the checkpoint and adds two pages; a fresh start counts all four again, and "saved"
    // includes rows that were already there.
    EXPECT_EQ(progress_json(*second),
              R"({"status":"completed","pages":4,"fetched":35,"saved":35,"skipped":0,)"
              R"("message":"归档完成，共保存 35 条记录","retryAt":null,"batchRetry":null})");
    EXPECT_EQ(requested_offsets(), c.second_run_offsets);
    // Pages read a second time replace their rows, so starting over after a stale checkpoint still
    // leaves 35.
    EXPECT_EQ(count_rows(), "35");
  }
}

TEST_F(ArchiveTask, FailingPageIsRecordedProbedPastAndSteppedOverNextTime) {
  // Offsets 10 to 15 fail and 16 is the first that works; the end of the range is not part of it.
  feed(40, failing_offsets(10, 16));
  // Catches the skip count at the first wait of the probing, to show that the skip is counted and
  // stored before a way past it is known.
  int64_t skipped_at_probe = -1;
  on_sleep_ = [&](int64_t) {
    if (skipped_at_probe < 0 && progress().message.starts_with("已记录异常位置"))
      skipped_at_probe = progress().skipped;
  };
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  // Pages start at 0, 16, 26 and 36, giving 10 + 10 + 10 + 4 = 34 records. The six items at 10 to
  // 15 are the ones missing from 40.
  EXPECT_EQ(progress_json(*first),
            R"({"status":"completed","pages":4,"fetched":34,"saved":34,"skipped":1,)"
            R"("message":"归档完成，共保存 34 条记录；另有 1 个异常位置已跳过，可在下方单独重试",)"
            R"("retryAt":null,"batchRetry":null})");
  // Six attempts at the failing page, probes at +1, +2, +4 (fail) and +8 (works), narrowing at
  // +6 (works) and +5 (fails), then on from the page found at +6.
  EXPECT_EQ(requested_offsets(),
            (std::vector<int64_t>{-1, 10, 10, 10, 10, 10, 10, 11, 12, 14, 18, 16, 15, 26, 36}));
  EXPECT_EQ(skipped_at_probe, 1);
  // There is no text for +8: that probe works, so the narrowing text has replaced it by the next
  // wait. The narrowing halves the gap between the last failure at +4 and the success at +8.
  EXPECT_EQ(
      messages_,
      (std::vector<std::string>{
          "已归档 1 页，共 10 条记录", "已记录异常位置，正在尝试从偏移 +1 恢复归档…",
          "已记录异常位置，正在尝试从偏移 +2 恢复归档…",
          "已记录异常位置，正在尝试从偏移 +4 恢复归档…",
          "已找到可恢复位置，正在缩小跳过范围（偏移 +6）…",
          "已找到可恢复位置，正在缩小跳过范围（偏移 +5）…",
          "已跳过 1 个异常位置并继续归档；当前 2 页，共 20 条记录", "已归档 3 页，共 30 条记录"}));
  // The stored resume cursor has to equal the failing cursor moved on by the advance found, here
  // 6.
  auto found = archive::advance_feed_cursor(feed_cursor(10, 1), 6);
  ASSERT_TRUE(found);
  const Rows skip_row = {
      {feed_cursor(10, 1), *found, "2", "10", "6", "1700000000", k503, "0", "NULL"}};
  {
    auto d = db();
    EXPECT_EQ(rows(d,
                   "SELECT cursor,resume_cursor,page_number,cursor_offset,offset_advance,"
                   "base_time,error,retry_count,resolved_at FROM archive_skips"),
              skip_row);
    EXPECT_EQ(one(d,
                  "SELECT COUNT(*) FROM archive_feeds WHERE feed_key IN "
                  "('k10','k11','k12','k13','k14','k15')"),
              "0");
  }

  // The next run meets the same position and goes straight to the stored advance.
  fake_.reset();
  feed(40, failing_offsets(10, 16));
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, "completed");
  EXPECT_EQ(second->pages, 4u);
  EXPECT_EQ(second->skipped, 1u);
  // The first run completed and left no checkpoint, so this one begins at the first page. Offset
  // 10 is not asked for at all, which saves its six attempts and the probes.
  EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{-1, 16, 26, 36}));
  auto d = db();
  // Meeting the position again neither adds a second record nor counts as a retry.
  EXPECT_EQ(rows(d,
                 "SELECT cursor,resume_cursor,page_number,cursor_offset,offset_advance,"
                 "base_time,error,retry_count,resolved_at FROM archive_skips"),
            skip_row);
}

TEST_F(ArchiveTask, AProbeThatFailsToTheLastAdvanceEndsTheRunAndKeepsTheSkip) {
  // The failures reach up to offset 4106, which is 10 + 4096, so the last probe fails as well. The
  // feed's 30 items do not matter there, since the failing offsets answer in place of a page.
  feed(30, failing_offsets(10, 10 + 4097));
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            std::string("异常位置已保存到待重试列表，但向后探测至偏移 +4096 后仍无法取得下一页：") +
                k503);
  EXPECT_EQ(progress().status, "error");
  std::vector<int64_t> expected = {-1, 10, 10, 10, 10, 10, 10};
  // Doubling from 1 to 4096 gives 13 probes. Each is a single request, without the six attempts
  // that the page at offset 10 gets.
  for (int64_t advance = 1; advance <= 4096; advance *= 2) expected.push_back(10 + advance);
  EXPECT_EQ(requested_offsets(), expected);
  // The pause after the first page, five back-offs, then a wait after every probe, the last
  // advance's failure included.
  EXPECT_EQ(sleeps_.size(), 1u + 5u + 13u);
  auto d = db();
  // An advance of 0 marks a skip with no known way past it. The checkpoint stays at 10, so the
  // next run meets the same position.
  EXPECT_EQ(rows(d, "SELECT cursor_offset,offset_advance,resolved_at FROM archive_skips"),
            (Rows{{"10", "0", "NULL"}}));
  EXPECT_EQ(count_rows(), "10");
  EXPECT_EQ(checkpoint_offset(), 10);
}

TEST_F(ArchiveTask, ARateWindowThatFillsWhileNarrowingLosesThePositionFound) {
  // Advances 1 and 2 fail, 4 works; the narrowing's probe at +3 finds the window full.
  feed(30, failing_offsets(10, 13));
  const int64_t window_start = archive::now();
  // Room for five pages: the first page, offset 10, and the probes at +1, +2 and +4 bring 295 to
  // 300. The six attempts at offset 10 count as one page. The sixth page, the probe at +3, is
  // refused.
  fill_rate_window(295);
  auto ended = run();
  ASSERT_TRUE(ended) << ended.error();
  // A full window is a pause and not a failure, so the run returns a value, with the second at
  // which the window ends: its start plus 600.
  EXPECT_EQ(ended->status, "limited");
  EXPECT_EQ(ended->retry_at, std::optional<int64_t>(window_start + 600));
  EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{-1, 10, 10, 10, 10, 10, 10, 11, 12, 14}));
  auto d = db();
  // The advance is written when the narrowing has finished, so the success at +4 leaves no trace
  // and the record still says 0.
  EXPECT_EQ(rows(d, "SELECT cursor_offset,offset_advance,resolved_at FROM archive_skips"),
            (Rows{{"10", "0", "NULL"}}));
  EXPECT_EQ(count_rows(), "10") << "the page found at +4 is not stored";
  EXPECT_EQ(checkpoint_offset(), 10);
}

TEST_F(ArchiveTask, FullRateWindowEndsTheRunLimitedAndAnswersTheProgress) {
  feed(35);
  const int64_t window_start = archive::now();
  // The first page and the one at offset 10 fill the window at 300. The checkpoint then stands at
  // 20, where the next run goes on.
  fill_rate_window(298);
  auto ended = run();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(
      progress_json(*ended),
      R"({"status":"limited","pages":2,"fetched":20,"saved":20,"skipped":0,)"
      R"("message":"为防止接口请求过于频繁，每 10 分钟最多归档 300 页。达到限制后已安全暂停，)"
      R"(倒计时结束即可从当前进度继续归档。","retryAt":)" +
          std::to_string(window_start + 600) + R"(,"batchRetry":null})");
  EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{-1, 10}));
  EXPECT_EQ(checkpoint_offset(), 20);
}

TEST_F(ArchiveTask, FailuresEndTheRunInErrorWithTheTextAndAReport) {
  const std::string login_expired =
      "登录失效（-3000：请先登录），请重新扫码登录后再点「开始归档」，已归档进度已保存";
  // The counts rest on full pages: a case that ends after c.pages pages must have stored ten rows
  // for each. checkpoint is the offset left behind, -1 for none.
  struct Case {
    const char* name;
    Json by_offset;
    std::function<void(ArchiveTask&, int64_t)> on_sleep;
    std::string error;
    std::vector<int64_t> offsets;
    uint32_t pages;
    int64_t checkpoint;
    std::string seen_message;     // a progress message shown at some wait, when not empty
    std::vector<int64_t> sleeps;  // every wait, when not empty
  };
  // The feed client's back-off between its six attempts.
  const std::vector<int64_t> back_off = {1500, 3000, 6000, 12000, 24000};
  // The first page gets three rounds of six attempts, with 3000 and 6000 ms between the rounds.
  // That makes 18 requests and 5 + 1 + 5 + 1 + 5 = 17 waits.
  std::vector<int64_t> first_page_sleeps = back_off;
  first_page_sleeps.push_back(3000);
  first_page_sleeps.insert(first_page_sleeps.end(), back_off.begin(), back_off.end());
  first_page_sleeps.push_back(6000);
  first_page_sleeps.insert(first_page_sleeps.end(), back_off.begin(), back_off.end());
  // The page at offset 10 hands out the cursor that led to it.
  const Json repeated_page = Json::parse(
      R"({"body":{"code":0,"data":{"vFeeds":[{"comm":{"feedskey":"repeat"}}],"hasmore":1,)"
      R"("attachinfo":")" +
      feed_cursor(10, 1) + R"("}}})");
  // Signs in as another account in the wait after the first page. The run must notice before its
  // next request and must store nothing under the new account.
  auto switch_at_first_wait = [](ArchiveTask& t, int64_t) { tasktest::sign_in(t.login_, "20002"); };
  // Waits for the probing text before it switches, so the back-off at offset 10 passes under the
  // old account and the run ends after the probe at 11.
  auto switch_in_probe = [](ArchiveTask& t, int64_t) {
    if (t.progress().message.starts_with("已记录异常位置")) tasktest::sign_in(t.login_, "20002");
  };
  // An expired login is asked for once, unlike a 503, because repeating the request cannot help.
  // The two pages before it stay stored.
  const std::vector<Case> cases = {
      {"login expired",
       Json::parse(R"({"20":{"body":{"code":-3000,"message":"请先登录"}}})"),
       nullptr,
       login_expired,
       {-1, 10, 20},
       2,
       20,
       ""},
      {"repeated cursor",
       {{"10", repeated_page}},
       nullptr,
       "检测到重复分页游标，已停止以避免死循环",
       {-1, 10},
       1,
       10,
       ""},
      {"first page fails three times", failing_offsets(0, 1), nullptr,
       std::string("第一页获取空间动态失败（已重试3次）：") + k503, std::vector<int64_t>(18, -1), 0,
       -1, std::string("第一页请求失败（") + k503 + "），2/3 次重试中…", first_page_sleeps},
      {"account switched between pages",
       Json::object(),
       switch_at_first_wait,
       archive::kOwnerChangedError,
       {-1},
       1,
       10,
       ""},
      {"account switched during a probe",
       failing_offsets(10, 16),
       switch_in_probe,
       archive::kOwnerChangedError,
       {-1, 10, 10, 10, 10, 10, 10, 11},
       1,
       10,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    feed(35, c.by_offset);
    if (c.on_sleep) on_sleep_ = [&](int64_t ms) { c.on_sleep(*this, ms); };
    // The report of a failed task goes to the error output, so the output is captured around the
    // run alone.
    testing::internal::CaptureStderr();
    auto ended = run();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.error);
    const auto p = progress();
    EXPECT_EQ(p.status, "error");
    EXPECT_EQ(p.message, "归档失败：" + c.error);
    EXPECT_FALSE(p.retry_at);
    EXPECT_EQ(requested_offsets(), c.offsets);
    EXPECT_EQ(count_rows(), std::to_string(c.pages * 10));
    // Rows under the second account would mean that pages of one account had been filed under
    // another after the switch.
    EXPECT_EQ(count_rows("20002"), "0");
    EXPECT_EQ(checkpoint_offset(), c.checkpoint);
    const std::string count = std::to_string(c.pages * 10);
    // The report is compared as a whole, with its keys in alphabetical order. ownerUin is the
    // account the run began with, also in the cases where another has signed in since.
    EXPECT_NE(err.find("\n================ OSTREVANE TASK ERROR ================\n{\n"
                       "  \"error\": \"" +
                       c.error +
                       "\",\n"
                       "  \"event\": \"ostrevane_task_error\",\n"
                       "  \"fetched\": " +
                       count +
                       ",\n"
                       "  \"ownerUin\": \"10001\",\n"
                       "  \"pages\": " +
                       std::to_string(c.pages) +
                       ",\n"
                       "  \"saved\": " +
                       count +
                       "\n"
                       "}\n================ END OSTREVANE TASK ERROR ================\n\n"),
              std::string::npos)
        << err;
    if (!c.seen_message.empty()) {
      EXPECT_NE(std::find(messages_.begin(), messages_.end(), c.seen_message), messages_.end());
    }
    if (!c.sleeps.empty()) {
      EXPECT_EQ(sleeps_, c.sleeps);
    }
  }
}

TEST_F(ArchiveTask, StartChecksRefuseWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(archive::ArchiveState&)> arrange;
    const char* refusal;
  };
  // The last case fixes the order of the checks: a running batch is reported before the state of
  // the lock is looked at.
  const std::vector<Case> cases = {
      {"task running", [](archive::ArchiveState& s) { s.progress.status = "running"; },
       "已有归档任务正在运行"},
      {"batch running", [](archive::ArchiveState& s) { s.batch_retry_running = true; },
       "正在批量重试异常位置，请等待完成或停止后再开始归档"},
      {"broken lock", [](archive::ArchiveState& s) { s.progress_broken = true; },
       "归档状态锁已损坏"},
      {"batch running and broken lock",
       [](archive::ArchiveState& s) {
         s.batch_retry_running = true;
         s.progress_broken = true;
       },
       "正在批量重试异常位置，请等待完成或停止后再开始归档"},
  };
  feed(35);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_unique<archive::ArchiveState>();
    c.arrange(*state_);
    // Set directly in the state, and read back the same way below, because progress() fails once
    // the lock is marked as broken. A refused start must leave this text as it was.
    state_->progress.message = "before";
    auto ended = run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.refusal);
    EXPECT_EQ(state_->progress.message, "before");
    EXPECT_TRUE(requested_offsets().empty());
  }
}

TEST_F(ArchiveTask, OfStartsAtTheSameMomentExactlyOneRuns) {
  // Two pages, so that the run has a wait in which to hold the winner. A feed of one page would
  // end without any.
  feed(15);
  constexpr int kStarts = 8;
  std::atomic_int refused{0};
  // The winner stays in its first wait until every other start has been answered, so a late
  // starter on a slow machine cannot find the task already ended.
  on_sleep_ = [&](int64_t) {
    // Gives up after about 30 seconds of real time (6000 times 5 ms), so a start that is not
    // refused makes the test fail instead of hang.
    for (int i = 0; i < 6000 && refused.load() < kStarts - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::latch ready(kStarts);
  std::vector<std::string> outcomes(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&, i] {
      ready.arrive_and_wait();
      auto ended = run();
      // Each thread writes its own slot and then raises the counter, so the vector needs no lock.
      outcomes[i] = ended ? ended->status : ended.error();
      if (!ended) refused.fetch_add(1);
    });
  }
  for (auto& t : starters) t.join();
  std::sort(outcomes.begin(), outcomes.end());
  std::vector<std::string> expected(kStarts - 1, "已有归档任务正在运行");
  // "completed" goes first because its ASCII letters sort before the bytes of the Chinese text.
  expected.insert(expected.begin(), "completed");
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(count_rows(), "15");
}

TEST_F(ArchiveTask, StartWithoutSessionFailsWithoutReportAndTheNextStartRuns) {
  feed(5);
  login_.clear_session();
  testing::internal::CaptureStderr();
  auto ended = run();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "尚未登录 QQ 空间");
  // The missing session is found after the start has been accepted, so the progress shows an
  // error. That status does not block the next start, as "running" would.
  EXPECT_EQ(progress().status, "error");
  EXPECT_EQ(progress().message, "归档失败：尚未登录 QQ 空间");
  EXPECT_EQ(err.find("OSTREVANE TASK ERROR"), std::string::npos);

  tasktest::sign_in(login_, kOwner);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "completed");
}

TEST_F(ArchiveTask, SingleRetryCountsFailuresResolvesAndClearsResolved) {
  // Only offset 20 fails, so the retry of the newer record fails first and succeeds once the fake
  // serves the normal feed.
  feed(35, failing_offsets(20, 21));
  const int64_t older = seed_skip(10, 2);
  const int64_t newer = seed_skip(20, 3);
  const std::string record_sql =
      "SELECT retry_count,last_retry_at,resolved_at,recovered_records,error FROM archive_skips "
      "WHERE id=";
  auto json = [](const archive::ArchiveSkipRetryResult& r) {
    return common::write_json(archive::to_json(r));
  };

  // Read before the call: last_retry_at is the second in which the retry began, although the waits
  // between its six attempts add up to 46500 ms.
  const std::string failed_at = std::to_string(archive::now());
  auto failed = archive::retry_archive_skip(*host_, login_, *state_, newer);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(json(*failed), std::string(R"({"success":false,"message":"重试仍然失败：)") + k503 +
                               R"(","recoveredRecords":0})");
  {
    auto d = db();
    EXPECT_EQ(rows(d, record_sql + std::to_string(newer)),
              (Rows{{"1", failed_at, "NULL", "0", k503}}));
  }

  fake_.reset();
  feed(35);
  clock_.advance_ms(5000);
  const std::string resolved_at = std::to_string(archive::now());
  auto recovered = archive::retry_archive_skip(*host_, login_, *state_, newer);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(json(*recovered),
            R"({"success":true,"message":"重试成功，已恢复 10 条接口记录","recoveredRecords":10})");
  // The success lowers the skip count to the one record still unresolved.
  EXPECT_EQ(progress().skipped, 1u);
  EXPECT_EQ(count_rows(), "10");
  // A retry stores its page but leaves the checkpoint alone, so it cannot move the place where a
  // run resumes.
  EXPECT_EQ(checkpoint_offset(), -1);
  {
    auto d = db();
    // Both tries are counted, and the text of the last failure is kept after the success.
    EXPECT_EQ(rows(d, record_sql + std::to_string(newer)),
              (Rows{{"2", resolved_at, resolved_at, "10", k503}}));
  }

  // A resolved record is left alone and costs no request.
  auto d = db();
  // The count of requested pages is compared before and after, since a retry that asked the
  // service would have raised it by one.
  const std::string window = one(d, "SELECT requested_pages FROM archive_rate_limits");
  auto again = archive::retry_archive_skip(*host_, login_, *state_, newer);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json(*again),
            R"({"success":true,"message":"该异常位置已经重试成功","recoveredRecords":0})");
  EXPECT_EQ(one(d, "SELECT requested_pages FROM archive_rate_limits"), window);
  EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{20}));

  // Unresolved first although older.
  auto listed = archive::list_archive_skips(*host_, login_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, older);
  EXPECT_EQ((*listed)[1].id, newer);

  auto unknown = archive::retry_archive_skip(*host_, login_, *state_, newer + 100);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "找不到这条异常跳过记录");
  tasktest::sign_in(login_, "20002");
  // The record exists but belongs to the first account. The answer is the same as for an unknown
  // id, so it does not tell the two apart.
  auto foreign = archive::retry_archive_skip(*host_, login_, *state_, older);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "找不到这条异常跳过记录");
  tasktest::sign_in(login_, kOwner);

  // Removes the newer record, which is resolved. The second call finds nothing and answers 0
  // instead of an error.
  auto cleared = archive::clear_resolved_archive_skips(*host_, login_);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 1u);
  cleared = archive::clear_resolved_archive_skips(*host_, login_);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 0u);
  listed = archive::list_archive_skips(*host_, login_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, older);
}

TEST_F(ArchiveTask, BatchRetriesEveryUnresolvedRecordOldestFirst) {
  feed(35, failing_offsets(20, 21));
  seed_skip(10, 2);
  seed_skip(20, 3);
  seed_skip(30, 4);
  std::vector<std::string> batch_progress;
  // Notes the batch part of the progress at each wait, with repeats folded, because the back-off
  // at offset 20 shows the same counts five times.
  on_sleep_ = [&](int64_t) {
    const auto p = progress();
    const std::string now =
        p.batch_retry ? common::write_json(archive::to_json(*p.batch_retry)) : "null";
    if (batch_progress.empty() || batch_progress.back() != now) batch_progress.push_back(now);
  };
  auto result = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
  ASSERT_TRUE(result) << result.error();
  // Offset 10 gives 10 records and offset 30, the last page, gives 5. The failure between them
  // does not stop the batch.
  EXPECT_EQ(common::write_json(archive::to_json(*result)),
            R"({"total":3,"recovered":2,"failed":1,"recoveredRecords":15})");
  EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{10, 20, 20, 20, 20, 20, 20, 30}));
  // current rises when a record is begun, the other counts when it has ended. The last entry shows
  // that a wait follows the last record too, as that record needs no back-off.
  EXPECT_EQ(batch_progress,
            (std::vector<std::string>{
                R"({"current":1,"total":3,"recovered":1,"failed":0,"recoveredRecords":10})",
                R"({"current":2,"total":3,"recovered":1,"failed":0,"recoveredRecords":10})",
                R"({"current":2,"total":3,"recovered":1,"failed":1,"recoveredRecords":10})",
                R"({"current":3,"total":3,"recovered":2,"failed":1,"recoveredRecords":15})"}));
  EXPECT_FALSE(progress().batch_retry);
  EXPECT_EQ(progress().skipped, 1u);
  EXPECT_FALSE(state_->batch_retry_running);
  EXPECT_FALSE(state_->batch_cancel_requested);
}

TEST_F(ArchiveTask, BatchStopsOnCancelRateWindowAndCountsAnAccountSwitchAsFailed) {
  struct Case {
    const char* name;
    std::function<void(ArchiveTask&)> arrange;
    std::function<void(ArchiveTask&)> at_first_wait;
    const char* result;
    Rows records;  // retry_count, error of the three records
  };
  // Goes through the command instead of setting the flag, so the test also shows that the one
  // cancel command reaches a batch. The answer has to come before dispatch returns, since the
  // variable it writes is local.
  auto cancel = [](ArchiveTask& t) {
    app::RecycleAuthState recycle;
    common::Executor executor;
    app::Context context{*t.host_, *t.state_, t.login_, recycle, executor};
    app::Dispatcher dispatcher(context);
    app::register_all_commands(dispatcher);
    bool answered = false;
    dispatcher.dispatch("cancel_feed_archive", Json::object(),
                        [&](app::Answer a) { answered = a.ok; });
    EXPECT_TRUE(answered);
  };
  // In each case the first record is recovered before anything happens. A cancel or a full window
  // leaves the others untouched, with a retry count of 0. An account switch counts each of them as
  // failed and stores the reason, without a request.
  const std::vector<Case> cases = {
      // A cancel given before the batch is forgotten; the one during the wait stops it.
      {"cancel",
       [](ArchiveTask& t) { t.state_->batch_cancel_requested = true; },
       cancel,
       R"({"total":3,"recovered":1,"failed":0,"recoveredRecords":10})",
       {{"1", "old failure"}, {"0", "old failure"}, {"0", "old failure"}}},
      {"rate window full at the second",
       [](ArchiveTask& t) { t.fill_rate_window(299); },
       nullptr,
       R"({"total":3,"recovered":1,"failed":0,"recoveredRecords":10})",
       {{"1", "old failure"}, {"0", "old failure"}, {"0", "old failure"}}},
      {"account switched",
       nullptr,
       [](ArchiveTask& t) { tasktest::sign_in(t.login_, "20002"); },
       R"({"total":3,"recovered":1,"failed":2,"recoveredRecords":10})",
       {{"1", "old failure"},
        {"1", archive::kOwnerChangedError},
        {"1", archive::kOwnerChangedError}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    feed(35);
    seed_skip(10, 2);
    seed_skip(20, 3);
    seed_skip(30, 4);
    if (c.arrange) c.arrange(*this);
    int64_t wait_began = -1;
    on_sleep_ = [&](int64_t ms) {
      if (wait_began >= 0) return;
      // Taking the slice just waited off the clock gives the moment at which the wait began.
      wait_began = clock_.now_ms() - ms;
      if (c.at_first_wait) c.at_first_wait(*this);
    };
    auto result = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(common::write_json(archive::to_json(*result)), c.result);
    EXPECT_EQ(requested_offsets(), (std::vector<int64_t>{10}));
    auto d = db();
    EXPECT_EQ(rows(d, "SELECT retry_count,error FROM archive_skips ORDER BY id"), c.records);
    // However the batch ended, its progress and both flags must be cleared, or the next task or
    // batch would be refused or cancelled.
    EXPECT_FALSE(progress().batch_retry);
    EXPECT_FALSE(state_->batch_retry_running);
    EXPECT_FALSE(state_->batch_cancel_requested);
    if (std::string(c.name) == "cancel") {
      // The wait is cut at the end of its first slice of at most 200 ms.
      EXPECT_LE(clock_.now_ms() - wait_began, 200);
    }
  }
}

TEST_F(ArchiveTask, TaskAndBatchNeverRunTogether) {
  feed(35);
  std::vector<std::string> refusals;
  // Called from a hook, so on the thread of the run that is under way. That works because no lock
  // is held during a wait and a refusal comes at once.
  auto try_both = [&] {
    auto batch = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
    refusals.push_back(batch ? "batch ran" : batch.error());
    auto task = run();
    refusals.push_back(task ? "task ran" : task.error());
  };

  on_sleep_ = [&](int64_t) {
    // Tries once, at the first wait; the later ones would add the same two refusals again.
    if (refusals.empty()) try_both();
  };
  auto task = run();
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->status, "completed");
  EXPECT_EQ(refusals, (std::vector<std::string>{"归档任务运行时不能批量重试，请先取消任务",
                                                "已有归档任务正在运行"}));

  refusals.clear();
  // One record is enough, because the batch also waits after its last one, and the hook acts in
  // that wait.
  seed_skip(10, 2);
  auto batch = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->total, 1u);
  EXPECT_EQ(refusals,
            (std::vector<std::string>{"已有批量重试在进行中",
                                      "正在批量重试异常位置，请等待完成或停止后再开始归档"}));
  // The start refused during the batch has not touched the status left by the task.
  EXPECT_EQ(progress().status, "completed");

  // After it ended, a new batch starts (and finds nothing left to do).
  on_sleep_ = nullptr;
  batch = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->total, 0u);

  // The batch claims its running flag before it meets the broken lock, so this way out has to
  // release the flag too.
  state_->progress_broken = true;
  batch = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "归档状态锁已损坏");
  EXPECT_FALSE(state_->batch_retry_running);
}

TEST_F(ArchiveTask, BatchReleasesItsRunningFlagLast) {
  feed(35);
  seed_skip(10, 2);
  // At the batch's first wait, the test takes the progress lock, so the batch's end stops at its
  // first progress change; whatever it released before that is visible meanwhile.
  record_messages_ = false;
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, holding = false;
  std::unique_lock<std::mutex> progress_lock(state_->progress_mutex, std::defer_lock);
  // The first call tells the test that the batch is waiting and holds it until the lock is taken.
  // Later slices of the same wait pass straight through, since holding stays true.
  on_sleep_ = [&](int64_t) {
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return holding; });
  };
  std::thread batch([&] {
    auto result = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
    EXPECT_TRUE(result) << result.error();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
    // Locking here cannot block, as the batch is parked in its hook and holds no progress lock.
    progress_lock.lock();
    holding = true;
  }
  cv.notify_all();
  // Real time for the batch to run up to the lock. If it is slower than this, its flag is still
  // set and the checks hold just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(state_->batch_retry_running);
  // Reads the state directly: progress() would lock the mutex that this thread already holds.
  EXPECT_TRUE(state_->progress.batch_retry.has_value());
  progress_lock.unlock();
  batch.join();
  EXPECT_FALSE(state_->batch_retry_running);
  EXPECT_FALSE(state_->batch_cancel_requested);
  EXPECT_FALSE(progress().batch_retry);
}

TEST_F(ArchiveTask, DeletionsAndASingleRetryExcludeEachOther) {
  feed(35);
  const int64_t id = seed_skip(20, 3);
  // The first attempt fails, so the retry sits in its back-off with the page still to come.
  fake_.script({{"host", "mobile.qzone.qq.com"},
                {"path", "/get_feeds"},
                {"answers", Json::array({{{"status", 503}, {"body", "busy"}}})}});
  const std::string running = "归档任务运行时不能删除数据，请先取消任务";
  std::vector<std::string> during;
  on_sleep_ = [&](int64_t) {
    // The three refusals are collected at the first wait. The retry must count as a running task
    // to the deletions, although the feed archive itself is not running.
    if (!during.empty()) return;
    auto cleared = archive::clear_archived_feeds(*host_, login_, *state_);
    during.push_back(cleared ? "cleared" : cleared.error());
    auto deleted = archive::delete_all_app_data(*host_, login_, *state_);
    during.push_back(deleted ? "deleted" : deleted.error());
    auto chosen = archive::delete_archived_feeds(*host_, login_, *state_, {1});
    during.push_back(chosen ? "deleted chosen" : chosen.error());
  };
  auto retried = archive::retry_archive_skip(*host_, login_, *state_, id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(during, (std::vector<std::string>{running, running, running}));
  EXPECT_EQ(retried->recovered_records, 10u);
  // A refused deletion must not have signed the account out on its way.
  EXPECT_TRUE(login_.qzone_auth().has_value());

  // Once it has ended the deletion goes through, and nothing of the page is left anywhere.
  auto deleted = archive::delete_all_app_data(*host_, login_, *state_);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(std::filesystem::exists(host_->db_file()));

  // While a deletion holds its claim, no writer starts, and none opens a new database.
  tasktest::sign_in(login_, kOwner);
  {
    // The claim lasts as long as this object, so it is kept in a block of its own and the three
    // starts are made inside it.
    auto claim = archive::claim_archive_deletion(*state_);
    ASSERT_TRUE(claim) << claim.error();
    auto retry = archive::retry_archive_skip(*host_, login_, *state_, id);
    auto batch = archive::retry_all_archive_skips(*host_, login_, *state_, 0);
    auto task = run();
    EXPECT_EQ((std::vector<std::string>{retry ? "retried" : retry.error(),
                                        batch ? "batch ran" : batch.error(),
                                        task ? "task ran" : task.error()}),
              (std::vector<std::string>(3, archive::kDeletionRunning)));
  }
  // Opening the database would create the file again, so each writer has to check the claim before
  // it opens anything.
  EXPECT_FALSE(std::filesystem::exists(host_->db_file()));
  EXPECT_FALSE(state_->batch_retry_running);
  EXPECT_EQ(progress().status, "idle");
}

// The runner process: started with a data folder, read line by line, killed or run to its end.
class Runner {
 public:
  explicit Runner(const std::string& data_dir) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child. The copy made on descriptor 1
    // does not have the flag, so the child's standard output stays connected.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes an array of plain char*, so the two arguments are copied into strings that
    // can be written to and that outlive the call.
    std::string program = ARCHIVE_TASK_RUNNER;
    std::string dir = data_dir;
    char* argv[] = {program.data(), dir.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its writing end, or line() would never see the end of the output after
    // the child has gone.
    close(out[1]);
    in_ = fdopen(out[0], "r");
  }
  ~Runner() {
    // pid_ is -1 once the child has been waited for. Without that, a number the system has since
    // given to another process could be killed.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_) fclose(in_);
  }
  // The next line without its line break, or nothing at the end of the output.
  std::optional<std::string> line() {
    char* text = nullptr;
    size_t size = 0;
    const ssize_t n = getline(&text, &size, in_);
    std::optional<std::string> out;
    if (n > 0) out = std::string(text, static_cast<size_t>(n) - (text[n - 1] == '\n'));
    // getline allocates the buffer, and it has to be freed also when nothing was read.
    free(text);
    return out;
  }
  // True when the kill ended the run; false when the run had already ended by itself (a late
  // kill on a slow machine), which must then have exited normally.
  bool kill_now() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A process that had already exited keeps its own exit status, so the status tells whether the
    // kill came in time.
    if (WIFSIGNALED(status)) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return false;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
};

TEST_F(ArchiveTask, KilledRunsResumeWithNoLostAndNoDuplicatedRow) {
  // 80 items; the page at offset 30 fails up to 33, so the probe steps over 30 … 33 with advance 4.
  feed(80, failing_offsets(30, 34));
  // The runner is a process of its own, which the virtual clock cannot reach. This process goes
  // back to real time as well.
  common::set_clock(nullptr);
  const std::string dir = (host_->root() / "runner").string();

  // Each kill: once the run has stored `pages` pages, let `waits` more waits begin, then let
  // `delay_us` real microseconds pass. The waits at 3 pages are the failing page's back-off, then
  // the probes (after the skip was recorded); a restart there probes from the recorded skip.
  struct Kill {
    uint32_t pages;
    int waits;
    int delay_us;
  };
  // The kills build on each other: all runs use the same folder, and each goes on from what the
  // one before left. Seven full pages and a last one with 6 items make 76 rows.
  const std::vector<Kill> kills = {{0, 0, 300}, {1, 0, 0},   {2, 0, 700},  {3, 2, 0},
                                   {3, 6, 400}, {3, 1, 0},   {4, 0, 1500}, {5, 0, 200},
                                   {6, 0, 900}, {7, 0, 2500}};
  std::filesystem::create_directories(dir);
  storetest::TempHost reader;
  reader.set_data_dir(dir);
  // What the archive holds: its rows, and the rows its checkpoint accounts for ("end" once the
  // feed's end was stored, which removes the checkpoint).
  auto holdings = [&]() -> std::pair<std::string, std::string> {
    auto opened = archive::open_database(reader);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    const std::string stored = one(*opened, "SELECT COUNT(*) FROM archive_feeds");
    const std::string accounted = one(*opened, "SELECT fetched FROM archive_checkpoints");
    // Without a checkpoint, 76 rows mean that the end was stored. Any other count is compared with
    // 0, the state before the first page. A page stored without its checkpoint, or the reverse,
    // makes the two values differ.
    return {stored, accounted != "<none>" ? accounted : stored == "76" ? "76" : "0"};
  };
  int killed = 0;
  std::optional<std::string> last;  // the last line of a run that ended by itself
  for (const Kill& k : kills) {
    Runner runner(dir);
    // With nothing to wait for, the kill lands during start-up.
    for (int seen = k.pages == 0 && k.waits == 0 ? 1 : 0; seen <= k.waits && !last;) {
      auto line = runner.line();
      if (!line) {
        // The output ended without another line. The empty text still counts as a run that ended
        // by itself.
        last = "";
      } else if (!line->starts_with("wait ")) {
        last = *line;
      } else if (std::stoul(line->substr(5)) >= k.pages) {
        ++seen;
      }
    }
    if (last) {
      while (auto line = runner.line()) last = *line;
      EXPECT_EQ(runner.wait_exit(), 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(k.delay_us));
    // The run finished before the kill reached it, so its remaining output is read for the final
    // line and no further kill is tried.
    if (!runner.kill_now()) {
      last = "";
      while (auto line = runner.line()) last = *line;
      break;
    }
    ++killed;
    const auto [stored, accounted] = holdings();
    EXPECT_EQ(stored, accounted) << "after kill " << killed;
  }
  // On a slow machine a run may finish before the list is used up, but with fewer than three kills
  // the test would prove little.
  EXPECT_GE(killed, 3);
  // Every kill has hit, so one more run is left to finish the work undisturbed.
  if (!last) {
    Runner runner(dir);
    last = "";
    while (auto line = runner.line()) last = *line;
    EXPECT_EQ(runner.wait_exit(), 0);
  }
  // Stored pages are counted once however often the run was cut: the checkpoint moves with them.
  EXPECT_TRUE(last->starts_with(R"(done {"status":"completed","pages":8,"fetched":76,)")) << *last;

  auto opened = archive::open_database(reader);
  ASSERT_TRUE(opened) << opened.error();
  Rows expected;
  for (int i = 0; i < 80; ++i) {
    // Items 30 to 33 are the ones stepped over: +1, +2 and +3 fail and +4 works.
    if (i < 30 || i >= 34) expected.push_back({tasktest::item_key(i), "1"});
  }
  // Keys sort as text, with "k10" before "k2", to match the ORDER BY of the query.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows(*opened,
                 "SELECT feed_key,COUNT(*) FROM archive_feeds WHERE owner_uin='10001' "
                 "GROUP BY feed_key ORDER BY feed_key"),
            expected);
  // However often the failing page was met again, there is one record for it, with the advance
  // found.
  EXPECT_EQ(rows(*opened, "SELECT cursor_offset,offset_advance,resolved_at FROM archive_skips"),
            (Rows{{"30", "4", "NULL"}}));
  EXPECT_EQ(one(*opened, "SELECT COUNT(*) FROM archive_checkpoints"), "0");
}

}  // namespace
