// Each browsing command beside the bare SQLite work it must do: the same connection open, the
// same statements, every row stepped and its columns read, but no JSON parsed or written.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>

#include "archive/browse.h"
#include "archive/database.h"
#include "archive/media.h"
#include "archive/records.h"
#include "archive/stats.h"
#include "archive/store.h"
#include "common/executor.h"
#include "qlogin/session.h"
#include "synthetic_archive.h"

namespace {

using bench::kBenchOwner;

// The archive of one size with what the commands need to read it: host, login and executor. The
// two numbers are looked up once here, so that no benchmark spends timed work on finding its page
// or post.
struct Env {
  explicit Env(uint64_t posts)
      : host(std::filesystem::path(OSTREVANE_BENCH_DATA) / ("archive-" + std::to_string(posts))) {
    bench::prepare_archive_or_abort(host, posts, login);
    self_posts =
        scalar("SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin='10001' AND category='self'");
    // The id halfway through the owner's posts in id order: for 1,000 posts, OFFSET 500 gives the
    // 501st. BM_Get and BM_GetBare both read this post.
    middle_id = scalar(
        "SELECT id FROM archive_dynamics WHERE owner_uin='10001' ORDER BY id LIMIT 1 OFFSET " +
        std::to_string(posts / 2));
  }
  // Runs a query on a connection of its own and answers the first column of its first row, with 0
  // for a NULL.
  int64_t scalar(const std::string& sql) {
    auto db = archive::open_database(host);
    auto s = db->prepare(sql);
    (void)s->step();
    return s->column_i64(0).value_or(0);
  }
  bench::FolderHost host;
  qlogin::QLoginState login;
  common::Executor executor;
  int64_t self_posts = 0;
  int64_t middle_id = 0;
};

// One Env per size, built at first use and kept until the process ends. The library may call a
// benchmark function several times while it settles on an iteration count, and all benchmarks of a
// size share the archive, so it must not be prepared anew each time.
Env& env(uint64_t posts) {
  static std::map<uint64_t, std::unique_ptr<Env>> envs;
  auto& slot = envs[posts];
  if (!slot) slot = std::make_unique<Env>(posts);
  return *slot;
}

// --- bare SQLite work ---------------------------------------------------------------------------

struct Stmt {
  // Owns one prepared statement. Copying is deleted because two owners would finalize it twice; a
  // failed prepare leaves the pointer null, which sqlite3_finalize accepts.
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass literals such as "self", whose
    // temporary std::string is gone by the time the statement is stepped. Parameters count from 1.
    sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // Steps every row and reads every column as the command would; answers the rows.
  int64_t drain(uint64_t& sink) {
    int64_t rows = 0;
    const int columns = sqlite3_column_count(s);
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        // Adding to the sink makes each value really be fetched. Text is asked for before its
        // length, so the length is that of the UTF-8 form, and an empty text is skipped because it
        // has no last byte.
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_INTEGER:
            sink += uint64_t(sqlite3_column_int64(s, c));
            break;
          case SQLITE_TEXT: {
            const unsigned char* t = sqlite3_column_text(s, c);
            int n = sqlite3_column_bytes(s, c);
            if (n) sink += t[n - 1];
            break;
          }
          default:
            break;
        }
      }
    }
    // Leaves the statement ready for new values, so one prepared statement can serve every post in
    // a loop.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rows;
  }
};

// Does the work of a page of posts in three passes: all post rows first, then the comments of each
// post, then the likes of each. Columns 1 and 2 of the post statement must be non-null text, as
// they are the keys for the later passes. They are copied because SQLite's text pointers end with
// the next step.
void bare_posts_with_events(sqlite3* db, Stmt& posts, uint64_t& sink) {
  std::vector<std::pair<std::string, std::string>> keys;
  while (sqlite3_step(posts.s) == SQLITE_ROW) {
    // Reads a fixed 11 columns, so the list and single-post statements must both return at least
    // that many.
    for (int c = 0; c < 11; ++c) {
      if (sqlite3_column_type(posts.s, c) == SQLITE_TEXT) sink += sqlite3_column_bytes(posts.s, c);
    }
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(posts.s, 1)),
                      reinterpret_cast<const char*>(sqlite3_column_text(posts.s, 2)));
  }
  Stmt comments(db, archive::kCommentRowsSql);
  for (auto& [owner, cell] : keys) {
    comments.text(1, owner);
    comments.text(2, cell);
    comments.drain(sink);
  }
  Stmt likes(db, archive::kLikeRowsSql);
  for (auto& [owner, cell] : keys) {
    likes.text(1, owner);
    likes.text(2, cell);
    likes.drain(sink);
  }
}

// Runs `work(env)` once per iteration: the command as the interface calls it.
template <class Work>
void run(benchmark::State& state, Work work) {
  // Fetched before the loop, so building the archive is never part of the measured time.
  Env& e = env(state.range(0));
  for (auto _ : state) work(e);
}

// Runs `work(env, connection, sink)` once per iteration on a new connection, as every command opens
// its own.
template <class Work>
void run_bare(benchmark::State& state, Work work) {
  Env& e = env(state.range(0));
  uint64_t sink = 0;
  for (auto _ : state) {
    // Opened inside the loop on purpose: opening and closing the connection count towards the
    // time, as they do for the commands. Statements made in `work` are finalized before it closes.
    auto db = archive::open_database(e.host);
    work(e, db->handle(), sink);
  }
  // Makes the sum count as used, so the compiler cannot drop the column reads.
  benchmark::DoNotOptimize(sink);
}

// Turns a command's answer into JSON text, the part of the cost that the bare versions leave out.
template <class T>
void write_json(const T& value) {
  std::string out;
  archive::append_json(out, value);
  benchmark::DoNotOptimize(out);
}

// The offset of the last 200 own posts: 720 posts give 520. With fewer than 200 the difference is
// negative, and is held at 0 before the cast to unsigned could turn it into a huge offset.
uint32_t last_page_offset(const Env& e) {
  return uint32_t(std::max<int64_t>(0, e.self_posts - 200));
}

void list_page(benchmark::State& state, bool last) {
  run(state, [last](Env& e) {
    const uint32_t offset = last ? last_page_offset(e) : 0;
    write_json(*archive::list_archived_feeds(e.host, e.login, e.executor, 200, offset, "self"));
  });
}

// Binds the same owner, category, page size of 200 and offset as list_page, so that the two times
// can be compared. Change one and the other must follow.
void list_page_bare(benchmark::State& state, bool last) {
  run_bare(state, [last](Env& e, sqlite3* db, uint64_t& sink) {
    Stmt posts(db, archive::kListPostsSql);
    posts.text(1, kBenchOwner).text(2, "self").integer(3, 200);
    posts.integer(4, last ? last_page_offset(e) : 0);
    bare_posts_with_events(db, posts, sink);
  });
}

// What every command pays before its own statements: a new connection with the schema checks.
void BM_OpenDatabase(benchmark::State& state) {
  run(state, [](Env& e) { benchmark::DoNotOptimize(archive::open_database(e.host)); });
}

void BM_ListStart(benchmark::State& state) { list_page(state, false); }
void BM_ListStartBare(benchmark::State& state) { list_page_bare(state, false); }
void BM_ListEnd(benchmark::State& state) { list_page(state, true); }
void BM_ListEndBare(benchmark::State& state) { list_page_bare(state, true); }
void BM_Count(benchmark::State& state) {
  run(state, [](Env& e) {
    benchmark::DoNotOptimize(archive::count_archived_feeds(e.host, e.login, e.executor, "self"));
  });
}
void BM_CountBare(benchmark::State& state) {
  run_bare(state, [](Env&, sqlite3* db, uint64_t& sink) {
    // The temporary statement lives to the end of this full expression, so it is drained before it
    // is finalized.
    Stmt(db, archive::kCountPostsSql).text(1, kBenchOwner).text(2, "self").drain(sink);
  });
}
void BM_Get(benchmark::State& state) {
  run(state, [](Env& e) {
    benchmark::DoNotOptimize(
        archive::to_json_text(*archive::get_archived_feed(e.host, e.login, e.middle_id)));
  });
}
void BM_GetBare(benchmark::State& state) {
  run_bare(state, [](Env& e, sqlite3* db, uint64_t& sink) {
    Stmt post(db, archive::kSinglePostSql);
    post.text(1, kBenchOwner).integer(2, e.middle_id);
    bare_posts_with_events(db, post, sink);
  });
}
void BM_Overview(benchmark::State& state) {
  run(state,
      [](Env& e) { benchmark::DoNotOptimize(archive::get_archive_overview(e.host, e.login)); });
}
void BM_OverviewBare(benchmark::State& state) {
  run_bare(state, [](Env& e, sqlite3* db, uint64_t& sink) {
    auto path = archive::database_path(e.host);
    for (const char* sql :
         {archive::kPostCountSql, archive::kEventCountsSql, archive::kPictureCountSql}) {
      Stmt(db, sql).text(1, kBenchOwner).drain(sink);
    }
    // The size of the database file is part of the overview's bare work, beside the three counting
    // statements.
    sink += std::filesystem::file_size(*path);
  });
}
void BM_Interactors(benchmark::State& state) {
  run(state, [](Env& e) { write_json(*archive::list_interactors(e.host, e.login)); });
}
void BM_InteractorsBare(benchmark::State& state) {
  run_bare(state, [](Env&, sqlite3* db, uint64_t& sink) {
    Stmt(db, archive::kInteractorsSql).text(1, kBenchOwner).drain(sink);
  });
}
void BM_Ranking(benchmark::State& state) {
  run(state, [](Env& e) { write_json(*archive::get_interaction_ranking(e.host, e.login, 50)); });
}
void BM_RankingBare(benchmark::State& state) {
  run_bare(state, [](Env&, sqlite3* db, uint64_t& sink) {
    Stmt(db, archive::kRankingSql).text(1, kBenchOwner).integer(2, 50).drain(sink);
  });
}
void BM_MediaPage(benchmark::State& state) {
  run(state, [](Env& e) {
    write_json(*archive::list_archived_media(e.host, e.login, 60, 120, std::nullopt));
  });
}
void BM_MediaPageBare(benchmark::State& state) {
  run_bare(state, [](Env&, sqlite3* db, uint64_t& sink) {
    // The timeline's rows from the derived table, then the posts of the page (entries 120 to 179).
    Stmt media(db, archive::kMediaSql);
    media.text(1, kBenchOwner);
    std::vector<int64_t> page;
    int64_t position = 0;
    while (sqlite3_step(media.s) == SQLITE_ROW) {
      // A row's entries are the sum of its second and third columns, and `position` is the number
      // of entries before it. A post is on the page if its range overlaps 120 to 179: one with 4
      // entries at position 118 covers 118 to 121 and is taken, while one at 116 ends at 119 and
      // is not.
      const int64_t entries = sqlite3_column_int64(media.s, 1) + sqlite3_column_int64(media.s, 2);
      if (entries && position < 180 && position + entries > 120)
        page.push_back(sqlite3_column_int64(media.s, 0));
      // The walk goes on past the page to the last row, because the final position is the total
      // number of entries.
      position += entries;
    }
    sink += uint64_t(position);
    Stmt post(db, archive::kMediaPostSql);
    for (int64_t id : page) post.integer(1, id).drain(sink);
  });
}

// Storing one post's feed items (about ten) as one page, each page a new post; building the items
// is not timed.
std::vector<common::Json> next_page_items(benchmark::State& state) {
  // Starts far above the indexes of the read archives and keeps rising across the three store
  // benchmarks, so no two pages in a run hold the same post.
  static uint64_t next = 50'000'000;
  state.PauseTiming();
  auto items = bench::synthetic_post_items(next++, kBenchOwner);
  state.ResumeTiming();
  return items;
}

// One database shared by the three store benchmarks, so each one adds to what the earlier ones
// stored.
bench::FolderHost& store_host() {
  static bench::FolderHost host(std::filesystem::path(OSTREVANE_BENCH_DATA) / "store");
  return host;
}

// A new connection per page, closed after it: the last connection to close checkpoints the log.
void BM_StorePageOpenEach(benchmark::State& state) {
  for (auto _ : state) {
    auto saved =
        archive::save_page(store_host(), kBenchOwner, next_page_items(state), "next", false);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
// A new connection per page that does not checkpoint when it closes.
void BM_StorePageNoCheckpoint(benchmark::State& state) {
  for (auto _ : state) {
    auto db = archive::open_database(store_host());
    // The setting belongs to the connection, so it is made anew for each one, and before the
    // connection closes at the end of the iteration.
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto saved = archive::save_page(*db, kBenchOwner, next_page_items(state), "next", false);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
// One connection for every page, as the archiving task holds it.
void BM_StorePageHeld(benchmark::State& state) {
  // Opened before the loop and closed after it, so neither is timed; the difference from the two
  // benchmarks above is the price of a connection per page.
  auto db = archive::open_database(store_host());
  for (auto _ : state) {
    auto saved = archive::save_page(*db, kBenchOwner, next_page_items(state), "next", false);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}

// The argument is the number of posts, read back through state.range(0). Wall-clock time is used
// so that waiting for the disk or for other threads counts too.
#define SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_OpenDatabase) SIZES;
BENCHMARK(BM_ListStart) SIZES;
BENCHMARK(BM_ListStartBare) SIZES;
BENCHMARK(BM_ListEnd) SIZES;
BENCHMARK(BM_ListEndBare) SIZES;
BENCHMARK(BM_Count) SIZES;
BENCHMARK(BM_CountBare) SIZES;
BENCHMARK(BM_Get) SIZES;
BENCHMARK(BM_GetBare) SIZES;
BENCHMARK(BM_Overview) SIZES;
BENCHMARK(BM_OverviewBare) SIZES;
BENCHMARK(BM_Interactors) SIZES;
BENCHMARK(BM_InteractorsBare) SIZES;
BENCHMARK(BM_Ranking) SIZES;
BENCHMARK(BM_RankingBare) SIZES;
BENCHMARK(BM_MediaPage) SIZES;
BENCHMARK(BM_MediaPageBare) SIZES;
// Every iteration adds a post to the store, so the count is fixed: 200 new posts per benchmark,
// however fast the machine is.
#define STORE ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200)
BENCHMARK(BM_StorePageOpenEach) STORE;
BENCHMARK(BM_StorePageNoCheckpoint) STORE;
BENCHMARK(BM_StorePageHeld) STORE;

}  // namespace

BENCHMARK_MAIN();
