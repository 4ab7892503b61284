// The HTML export of 10,000 posts with their comments and likes, run as the command runs (from the
// calling thread, which reads a large export on a few connections at once), with the heap it needs
// beside the document it answers.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/command.h"
#include "app/context.h"
#include "app/registry.h"
#include "archive/database.h"
#include "archive/export_html.h"
#include "archive/state.h"
#include "common/executor.h"
#include "measure/counting_allocator.h"
#include "qlogin/session.h"
#include "synthetic_archive.h"

namespace {

using bench::kBenchOwner;

constexpr int64_t kExported = 10000;
// About seven posts in ten are the owner's own: the first 14,251 posts of the generator hold
// exactly 10,000 of them.
constexpr uint64_t kArchivePosts = 14251;

struct Env {
  Env() : host(std::filesystem::path(OSTREVANE_BENCH_DATA) / "archive-export-14251") {
    bench::prepare_archive_or_abort(host, kArchivePosts, login);
    auto db = archive::open_database(host);
    auto own =
        db->prepare("SELECT COUNT(*) FROM archive_dynamics WHERE owner_uin=?1 AND category='self'");
    (void)own->bind(1, kBenchOwner);
    (void)own->step();
    if (own->column_i64(0).value_or(0) != kExported) {
      std::fprintf(stderr, "the synthetic archive does not hold %lld own posts\n",
                   static_cast<long long>(kExported));
      std::abort();
    }
    args = common::Json{{"category", "self"}};
    archive::register_export_commands(dispatcher);
  }
  bench::FolderHost host;
  archive::ArchiveState state;
  qlogin::QLoginState login;
  app::RecycleAuthState recycle;
  common::Executor executor;
  app::Context context{host, state, login, recycle, executor};
  app::Dispatcher dispatcher{context};
  common::Json args;
};

Env& env() {
  static Env shared;
  return shared;
}

// The command body as the dispatcher runs it: arguments read, the export, the JSON answer.
void BM_ExportTenThousand(benchmark::State& state) {
  Env& env = ::env();
  const app::CommandSpec* command = env.dispatcher.find("export_archived_html");
  auto args = app::read_args(*command, env.args);
  double peak = 0, sqlite_peak = 0, slowest = 0;
  Result<std::string> answer;
  for (auto _ : state) {
    answer = std::string();
    const auto start = std::chrono::steady_clock::now();
    // Every C++ allocation is counted; SQLite keeps its own count.
    const int64_t before = counting::restart_peak();
    sqlite3_memory_highwater(1);
    const int64_t sqlite_before = sqlite3_memory_used();
    answer = command->handler(env.context, *args);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    slowest = std::max(
        slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    peak = std::max(peak, static_cast<double>(counting::peak_bytes() - before));
    sqlite_peak =
        std::max(sqlite_peak, static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before));
  }
  // The answer is the document as one JSON string: its size less the quotes and escapes.
  const double document =
      static_cast<double>(common::Json::parse(*answer).get_ref<const std::string&>().size());
  // The target holds for every run, not only on average.
  state.counters["slowest_ms"] = slowest;
  state.counters["document_MB"] = document / 1e6;
  state.counters["heap_peak_MB"] = peak / 1e6;
  state.counters["sqlite_peak_MB"] = sqlite_peak / 1e6;
  state.counters["peak_per_document"] = (peak + sqlite_peak) / document;
}

// Its two halves: reading the posts with their comments and likes, and writing the document.
void BM_ExportRead(benchmark::State& state) {
  Env& env = ::env();
  for (auto _ : state) {
    auto db = archive::open_database(env.host);
    benchmark::DoNotOptimize(
        archive::archive_items_for_export(*db, kBenchOwner, "self", std::nullopt));
  }
}
void BM_ExportWrite(benchmark::State& state) {
  Env& env = ::env();
  auto db = archive::open_database(env.host);
  auto items = archive::archive_items_for_export(*db, kBenchOwner, "self", std::nullopt);
  for (auto _ : state) {
    benchmark::DoNotOptimize(archive::export_document(kBenchOwner, "self", *items));
  }
}

BENCHMARK(BM_ExportRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
