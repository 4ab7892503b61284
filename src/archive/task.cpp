/*
 * Walks an owner's feed one page at a time, stores each page and keeps the shared progress
 * current. start_feed_archive claims the task under the progress lock, prepares the owner and
 * resume cursor, runs the page loop and turns its outcome into a final status. When a page fails
 * with a skippable error, the loop records the position and probes further along the feed until a
 * page answers. The loop and the probes reserve a page before requesting; a reached limit travels
 * upward as a specially prefixed failure text, which ends the run as paused rather than failed.
 */
#include "archive/task.h"

#include <iostream>
#include <limits>
#include <set>

#include "archive/checkpoint.h"
#include "archive/cursor.h"
#include "archive/database.h"
#include "archive/store.h"
#include "common/clock.h"
#include "qlogin/session.h"

namespace archive {
namespace {

constexpr const char* kRateLimitPrefix = "ARCHIVE_RATE_LIMIT:";

// Packs the `until` value into an ordinary error so it can pass up through Result; 1700000000
// becomes "ARCHIVE_RATE_LIMIT:1700000000".
std::string rate_limit_text(int64_t until) { return kRateLimitPrefix + std::to_string(until); }

bool is_rate_limit_text(std::string_view text) { return text.starts_with(kRateLimitPrefix); }

// Saturates at the largest uint32_t, so a full counter stays put instead of wrapping to 0.
uint32_t next_page_number(uint32_t pages) {
  return pages == std::numeric_limits<uint32_t>::max() ? pages : pages + 1;
}

// The page number a skip record gets: the progress's page count plus one, read under the lock.
Result<uint32_t> page_number_now(ArchiveState& state) {
  uint32_t number = 0;
  auto read = with_progress(state, [&](ArchiveProgress& p) -> Result<void> {
    number = next_page_number(p.pages);
    return {};
  });
  if (!read) return fail(read.error());
  return number;
}

// Reads the counters straight from `p`, so the caller must hold the progress lock when passing the
// shared progress, as failed_update does.
void write_task_error_report(const std::string& error, const std::string& owner,
                             const ArchiveProgress& p) {
  common::Json report = {{"error", error},       {"event", "ostrevane_task_error"},
                         {"fetched", p.fetched}, {"ownerUin", owner},
                         {"pages", p.pages},     {"saved", p.saved}};
  std::string text = "\n================ OSTREVANE TASK ERROR ================\n";
  // The replace handler substitutes invalid UTF-8 in the error text; the default strict handler
  // would throw from dump and the report would be lost.
  text += report.dump(2, ' ', false, common::Json::error_handler_t::replace);
  text += "\n================ END OSTREVANE TASK ERROR ================\n\n";
  std::cerr << text << std::flush;
}

// The page in hand and, when it was reached by stepping over a failing page, what the skip
// record needs.
struct PageInHand {
  qzone::FeedPage page;
  bool reached_by_skip = false;
  // This and the fields below carry meaning only when reached_by_skip is true. The page loop fills
  // the struct by position, so the field order must match those initializers.
  std::string failing_cursor;
  FeedCursorDetails failing_details;
  std::string skip_error;
  std::string found_cursor;
  int64_t found_advance = 0;
};

// The page loop: returns normally when the feed ended or a cancel was seen, or the failure text.
Result<void> page_loop(app::Host& host, qlogin::QLoginState& login, ArchiveState& state,
                       const std::string& owner, uint64_t interval_ms,
                       std::optional<std::string> cursor, bool reset, std::set<std::string>& seen) {
  // One connection for the whole run: every page is stored on it, and while it stays open no
  // other step's connection is the last to close, so no page pays for checkpointing and removing
  // the write-ahead log.
  auto held = open_database(host);
  if (!held) return fail(held.error());
  for (;;) {
    // Checked before the reservation, so a cancel seen here, also one made during the pause
    // between pages, uses up no further page.
    if (state.cancel_requested.load()) return {};

    auto reserved = reserve_archive_page(host, owner);
    if (!reserved) return fail(reserved.error());
    // A filled inner optional means no page may be requested now; its value goes into the failure
    // text for the caller to read back.
    if (*reserved) return fail(rate_limit_text(**reserved));

    PageInHand hand;
    if (!cursor) {
      // The first page has no cursor to advance from, so it cannot be skipped, only retried.
      // Skippable errors wait 3 s after the first attempt and 6 s after the second; the third ends
      // the run. Other errors end it at once.
      for (int attempt = 1;; ++attempt) {
        auto page = fetch_for_owner(login, owner, "1", std::nullopt, 6);
        if (page) {
          hand.page = std::move(*page);
          break;
        }
        const std::string& e = page.error();
        if (!qzone::feed_error_can_skip(e)) return fail(e);
        if (attempt >= 3) return fail("第一页获取空间动态失败（已重试3次）：" + e);
        set_progress(state, [&](ArchiveProgress& p) {
          p.message = "第一页请求失败（" + e + "），" + std::to_string(attempt) + "/3 次重试中…";
        });
        common::clock().sleep_ms(3000LL * attempt);
      }
    } else {
      // A cursor that does not parse is no failure yet: it can still be requested as it stands
      // below, and parsing matters only if that request has to be skipped.
      auto details = parse_feed_cursor(*cursor);
      std::optional<std::pair<int64_t, std::string>> known;
      if (details) {
        auto lookup = known_skip_advance(host, owner, *details);
        if (!lookup) return fail(lookup.error());
        known = *lookup;
      }
      if (known) {
        // With an advance already known for this position, the failing cursor is not requested
        // again. Probing starts at the known advance, and the stored text serves as the skip
        // error.
        auto probed = fetch_after_skipped_cursor(host, login, state, owner, *cursor, known->first,
                                                 interval_ms);
        if (!probed) return fail(probed.error());
        hand = PageInHand{std::move(probed->page), true,           *cursor,        *details,
                          known->second,           probed->cursor, probed->advance};
      } else {
        auto page = fetch_for_owner(login, owner, "2", cursor, 6);
        if (page) {
          hand.page = std::move(*page);
        } else {
          const std::string e = page.error();
          if (!qzone::feed_error_can_skip(e)) return fail(e);
          auto parsed = parse_feed_cursor(*cursor);
          if (!parsed) return fail(e + "；且无法自动跳过该页：" + parsed.error());
          auto number = page_number_now(state);
          if (!number) return fail(number.error());
          // Written before probing, with the failing cursor in both places and advance 0, so the
          // position stays on the retry list even if no later page can be found.
          ArchiveSkipRecord first{*cursor, *cursor, e, *parsed, 0, *number};
          if (auto r = record_archive_skip(host, owner, first); !r) return fail(r.error());
          auto count = unresolved_skip_count(host, owner);
          if (!count) return fail(count.error());
          set_progress(state, [&](ArchiveProgress& p) {
            p.skipped = *count;
            p.message = "第 " + std::to_string(*number) +
                        " 页发生异常，已加入待重试列表，正在寻找后续可恢复位置…";
          });
          // Nothing is known about this position yet, so probing starts at the smallest advance,
          // 1.
          auto probed =
              fetch_after_skipped_cursor(host, login, state, owner, *cursor, 1, interval_ms);
          if (!probed) return fail(probed.error());
          hand = PageInHand{std::move(probed->page), true,           *cursor, *parsed, e,
                            probed->cursor,          probed->advance};
        }
      }
    }

    // Storing the page in hand.
    std::optional<std::string> next;
    if (hand.page.has_more) next = hand.page.attach_info;
    if (next) {
      // Checked before the page is stored. If page A leads to B and B leads back to A, the run
      // stops here instead of circling forever.
      if (seen.contains(*next)) return fail("检测到重复分页游标，已停止以避免死循环");
      seen.insert(*next);
    }
    if (hand.reached_by_skip) {
      // The page count grows only after a page is stored, so this record gets the same number as
      // the one written before probing.
      auto number = page_number_now(state);
      if (!number) return fail(number.error());
      // Now that a working page is in hand, the record carries the cursor that answered and its
      // distance from the failing one.
      ArchiveSkipRecord second{hand.failing_cursor,  hand.found_cursor,  hand.skip_error,
                               hand.failing_details, hand.found_advance, *number};
      if (auto r = record_archive_skip(host, owner, second); !r) return fail(r.error());
    }
    auto written = save_page(*held, owner, hand.page.feeds, next, reset);
    if (!written) return fail(written.error());
    // Only the first page stored in a run may carry the reset; later pages must add to it.
    reset = false;
    auto count = unresolved_skip_count(host, owner);
    if (!count) return fail(count.error());
    const uint64_t items = hand.page.feeds.size();
    set_progress(state, [&](ArchiveProgress& p) {
      // The counters move only after save_page has succeeded, so progress does not count a page
      // that failed to store.
      p.pages = next_page_number(p.pages);
      p.fetched += items;
      p.saved += *written;
      p.skipped = *count;
      const std::string pages = std::to_string(p.pages);
      const std::string fetched = std::to_string(p.fetched);
      p.message = hand.reached_by_skip ? "已跳过 1 个异常位置并继续归档；当前 " + pages +
                                             " 页，共 " + fetched + " 条记录"
                                       : "已归档 " + pages + " 页，共 " + fetched + " 条记录";
    });
    if (!next) return {};
    cursor = next;
    common::clock().sleep_ms(jittered_wait_ms(interval_ms));
  }
}

}  // namespace

// Keeps any requested interval within 2 to 30 seconds, so a caller passing 0 still gets a 2000 ms
// pause.
uint64_t clamp_interval_ms(uint64_t interval_ms) {
  return std::clamp<uint64_t>(interval_ms, 2000, 30000);
}

int64_t jittered_wait_ms(uint64_t interval_ms) {
  const int64_t b = static_cast<int64_t>(clamp_interval_ms(interval_ms));
  const int64_t now_ms = common::clock().now_ms();
  // A clock before the epoch would give a negative remainder and shorten the pause, so it counts
  // as zero.
  const int64_t sub_second_ns = now_ms < 0 ? 0 : (now_ms % 1000) * 1'000'000;
  // The modulus b / 4 + 1 makes a full quarter reachable. With b = 2000 it is 501, so a clock 123
  // ms into its second adds 123000000 % 501 = 492, giving 2492 ms.
  return b + sub_second_ns % (b / 4 + 1);
}

Result<qzone::FeedPage> fetch_for_owner(qlogin::QLoginState& login, const std::string& owner,
                                        const char* refresh_type,
                                        const std::optional<std::string>& cursor,
                                        uint32_t attempts) {
  // A different account may have signed in since the task took its owner; its pages must not
  // land under the first owner's rows.
  return qzone::fetch_feeds_with_attempts(login, refresh_type, cursor, attempts, owner);
}

// Lists the advances to try in rising order: the base, the powers of two above it, and 4096 last.
// A base of 3 gives 3, 4, 8, 16 and so on to 4096; a base of 4096 gives that single entry.
std::vector<int64_t> skip_probe_offsets(int64_t base) {
  base = std::clamp<int64_t>(base, 1, 4096);
  std::vector<int64_t> list{base};
  for (int64_t power = 1; power < 4096; power *= 2) {
    if (power > base) list.push_back(power);
  }
  if (list.back() != 4096) list.push_back(4096);
  return list;
}

// Finds a page beyond a failing cursor in two phases: growing jumps until one answers, then a
// binary search back towards the last failure to lose as few records as possible. The result is
// the smallest working advance only if the failing offsets form one unbroken run; otherwise it is
// still one that answered.
Result<ProbeResult> fetch_after_skipped_cursor(app::Host& host, qlogin::QLoginState& login,
                                               ArchiveState& state, const std::string& owner,
                                               const std::string& failing_cursor, int64_t base,
                                               uint64_t interval_ms) {
  base = std::clamp<int64_t>(base, 1, 4096);
  // Offsets below the base are taken as failing. If the base itself answers, low becomes base and
  // high base - 1, so the narrowing loop does not run.
  int64_t last_failed = base - 1;
  std::optional<ProbeResult> best;
  std::optional<std::string> last_error;

  for (int64_t advance : skip_probe_offsets(base)) {
    set_progress(state, [&](ArchiveProgress& p) {
      p.message = "已记录异常位置，正在尝试从偏移 +" + std::to_string(advance) + " 恢复归档…";
    });
    auto reserved = reserve_archive_page(host, owner);
    if (!reserved) return fail(reserved.error());
    if (*reserved) return fail(rate_limit_text(**reserved));
    auto candidate = advance_feed_cursor(failing_cursor, advance);
    if (!candidate) return fail(candidate.error());
    // One attempt is enough here, since a skippable failure is itself an answer and moves the
    // search on.
    auto page = fetch_for_owner(login, owner, "2", *candidate, 1);
    if (page) {
      best = ProbeResult{std::move(*page), *candidate, advance};
      break;
    }
    if (!qzone::feed_error_can_skip(page.error())) return fail(page.error());
    last_failed = advance;
    last_error = page.error();
    common::clock().sleep_ms(jittered_wait_ms(interval_ms));
  }
  if (!best) {
    return fail("异常位置已保存到待重试列表，但向后探测至偏移 +4096 后仍无法取得下一页：" +
                concise_archive_error(last_error.value_or("")));
  }

  // The gap left to search lies strictly between the last failure and the success. If 4 failed and
  // 8 answered, it is 5 to 7: 6 is tried first, then 5 if 6 answers or 7 if it does not.
  int64_t low = last_failed == std::numeric_limits<int64_t>::max() ? last_failed : last_failed + 1;
  int64_t high =
      best->advance == std::numeric_limits<int64_t>::min() ? best->advance : best->advance - 1;
  while (low <= high) {
    const int64_t mid = low + (high - low) / 2;
    set_progress(state, [&](ArchiveProgress& p) {
      p.message = "已找到可恢复位置，正在缩小跳过范围（偏移 +" + std::to_string(mid) + "）…";
    });
    auto reserved = reserve_archive_page(host, owner);
    if (!reserved) return fail(reserved.error());
    if (*reserved) return fail(rate_limit_text(**reserved));
    auto candidate = advance_feed_cursor(failing_cursor, mid);
    if (!candidate) return fail(candidate.error());
    auto page = fetch_for_owner(login, owner, "2", *candidate, 1);
    if (page) {
      // Each success replaces the page, cursor and advance together, so they always describe the
      // same request.
      best = ProbeResult{std::move(*page), *candidate, mid};
      high = mid - 1;
    } else if (qzone::feed_error_can_skip(page.error())) {
      low = mid + 1;
    } else {
      return fail(page.error());
    }
    common::clock().sleep_ms(jittered_wait_ms(interval_ms));
  }
  return std::move(*best);
}

// Runs the whole archive on the calling thread and returns when it has ended. Cancelling and
// reaching the rate limit both return progress; other failures are shown in the progress and
// returned as errors.
Result<ArchiveProgress> start_feed_archive(app::Host& host, qlogin::QLoginState& login,
                                           ArchiveState& state, uint64_t interval_ms) {
  // The batch flag is tested under the same hold of the progress lock that marks the task
  // running, and the batch claims its flag under that lock too, so the two never run together.
  // The early test keeps a running batch's refusal ahead of a broken lock.
  if (state.batch_retry_running.load())
    return fail("正在批量重试异常位置，请等待完成或停止后再开始归档");
  auto started = with_progress(state, [&](ArchiveProgress& p) -> Result<void> {
    if (state.batch_retry_running.load())
      return fail("正在批量重试异常位置，请等待完成或停止后再开始归档");
    if (p.status == "running") return fail("已有归档任务正在运行");
    if (state.deletions > 0) return fail(kDeletionRunning);
    // Clears the counters and message of the previous run; prepare puts back the saved ones when
    // it resumes.
    p = ArchiveProgress{};
    p.status = "running";
    p.message = "正在准备归档…";
    return {};
  });
  if (!started) return fail(started.error());
  // A flag left set by an earlier cancel would end this run at the loop's first check.
  state.cancel_requested.store(false);

  std::string owner;
  std::optional<std::string> cursor;
  bool reset = false;
  std::set<std::string> seen;

  // Runs after the status became "running", so its failures must go through failed_update;
  // otherwise the status would stay there and refuse every later start.
  auto prepare = [&]() -> Result<void> {
    auto auth = login.qzone_auth();
    if (!auth) return fail(auth.error());
    owner = auth->uin;
    auto count = unresolved_skip_count(host, owner);
    if (!count) return fail(count.error());
    set_progress(state, [&](ArchiveProgress& p) { p.skipped = *count; });
    auto checkpoint = load_checkpoint(host, owner);
    if (!checkpoint) return fail(checkpoint.error());
    if (!*checkpoint) return {};
    const ArchiveCheckpoint& c = **checkpoint;
    const int64_t now = archive::now();
    // A checkpoint dated in the future is never stale; the age saturates instead of wrapping.
    int64_t age = 0;
    if (now > c.updated_at && __builtin_sub_overflow(now, c.updated_at, &age))
      age = std::numeric_limits<int64_t>::max();
    // An age of 86399 still resumes, 86400 starts over from the first page with counters at zero.
    const bool stale = age >= 86400;
    if (stale) {
      reset = true;
      set_progress(state, [&](ArchiveProgress& p) {
        p.message = "上次分页位置已超过 24 小时，正在从第一页重新校验；已保存记录会自动去重。";
      });
      return {};
    }
    cursor = c.attach_info;
    // The resumed cursor counts as visited, so a feed leading back to it is caught as a loop.
    seen.insert(c.attach_info);
    set_progress(state, [&](ArchiveProgress& p) {
      p.pages = c.pages;
      p.fetched = c.fetched;
      p.saved = c.saved;
      p.message = "已恢复上次进度：" + std::to_string(p.pages) + " 页，正在继续归档…";
    });
    return {};
  };

  // Takes the mutex itself so that the report and the status change see the same progress. The
  // full error goes to the report, the concise form to the message.
  auto failed_update = [&](const std::string& error, bool report) {
    std::lock_guard lock(state.progress_mutex);
    if (state.progress_broken) return;
    if (report) write_task_error_report(error, owner, state.progress);
    state.progress.status = "error";
    state.progress.retry_at.reset();
    state.progress.message = "归档失败：" + concise_archive_error(error);
  };

  if (auto prepared = prepare(); !prepared) {
    failed_update(prepared.error(), false);
    return fail(prepared.error());
  }

  auto ended = page_loop(host, login, state, owner, interval_ms, cursor, reset, seen);
  if (ended) {
    // The page loop returns success both at the feed's end and on a cancel, so the flag decides
    // which status is shown.
    const bool cancelled = state.cancel_requested.load();
    set_progress(state, [&](ArchiveProgress& p) {
      p.retry_at.reset();
      if (cancelled) {
        p.status = "cancelled";
        p.message = "归档已取消";
      } else {
        p.status = "completed";
        p.message = "归档完成，共保存 " + std::to_string(p.saved) + " 条记录";
        if (p.skipped > 0)
          p.message +=
              "；另有 " + std::to_string(p.skipped) + " 个异常位置已跳过，可在下方单独重试";
      }
    });
  } else if (is_rate_limit_text(ended.error())) {
    const auto retry_at = rate_limit_retry_at(ended.error());
    set_progress(state, [&](ArchiveProgress& p) {
      p.status = "limited";
      p.retry_at = retry_at;
      p.message =
          "为防止接口请求过于频繁，每 10 分钟最多归档 300 "
          "页。达到限制后已安全暂停，倒计时结束即可从当前进度继续归档。";
    });
  } else {
    failed_update(ended.error(), true);
  }

  auto progress = get_archive_progress(state);
  if (!progress) return fail(progress.error());
  // A rate limit is a pause the caller can resume from, so it falls through to the progress below.
  if (!ended && !is_rate_limit_text(ended.error())) return fail(ended.error());
  return *progress;
}

}  // namespace archive
