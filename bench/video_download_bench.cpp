// Downloading one large video from the fake QQ video server: how much the process's peak resident
// memory grows (the body must stream to disk, not sit in memory) and how the throughput compares
// with the curl tool fetching the same address to a file through the same proxy.
//
//   bench_video_download [megabytes=200] [rounds=3]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "archive/database.h"
#include "archive/media_download.h"
#include "common/sqlite.h"
#include "qlogin/session.h"
#include "support/fakeqq.h"
#include "synthetic_archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kUrl = "https://photovideo.photo.qq.com/bench/video.mp4";

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test stops a key from matching a longer field name that merely begins with it.
    if (line.starts_with(key) && line[std::string(key).size()] == ':') {
      // atol skips the blanks after the colon and stops at the unit, so "VmHWM:   5120 kB" gives
      // 5120.
      return std::atol(line.c_str() + std::string(key).size() + 1);
    }
  }
  return -1;
}

// Starts a new peak (VmHWM) at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's round order alone. It needs at least one value; an
// even count gives the upper middle one, index 2 of 4.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// Single quotes keep the shell from expanding the text, which must not contain a single quote
// itself.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Decimal megabytes: 200 gives 200000000 bytes, matching the division by 1e6 in the report.
  const uint64_t size = megabytes * 1000 * 1000;

  // The process id keeps benchmarks running at the same time out of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("ostrevane-video-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  bench::FolderHost host(root);
  auto& fake = testsupport::FakeQq::shared();
  fake.reset();
  // The key is kUrl without its scheme, so the two must change together.
  fake.set_state({{"media", {{"photovideo.photo.qq.com/bench/video.mp4", {{"size", size}}}}}});

  qlogin::QLoginState login;
  {
    qlogin::LoginSession s;
    s.uin = bench::kBenchOwner;
    s.g_tk = 1;
    s.cookies = {{"p_skey", "k"}, {"uin", "o" + bench::kBenchOwner}};
    s.user_agent = "bench";
    login.session = s;
  }
  // Declared outside the block because the id is needed later, while db is destroyed at the
  // block's end, before any download starts.
  int64_t id = 0;
  {
    auto db = archive::open_database(host);
    if (!db) {
      std::fprintf(stderr, "database: %s\n", db.error().c_str());
      return 2;
    }
    (void)db->exec(
        "INSERT INTO archive_dynamics(owner_uin,cell_id,published_at,category,video_json,"
        "raw_original_json,archived_at) VALUES('" +
        bench::kBenchOwner + "','bench',1,'self','{\"videourl\":\"" + kUrl + "\"}','{}',1)");
    id = db->last_insert_rowid();
  }
  // Must name the file load_archived_video writes, since the loop deletes it and checks its size
  // here; row 1 gives "10001-1.mp4".
  const fs::path cached =
      root / "cache" / "videos" / (bench::kBenchOwner + "-" + std::to_string(id) + ".mp4");
  const fs::path curl_file = root / "curl.mp4";
  // With --fail an HTTP error becomes a non-zero exit status instead of a saved error page.
  const std::string curl_command =
      "curl -sS --fail -o " + quoted(curl_file.string()) + " --proxy " + quoted(fake.proxy()) +
      " --cacert " + quoted(fake.ca()) + " -H 'User-Agent: bench'" +
      " -H 'Accept: video/mp4,video/*;q=0.9,application/octet-stream;q=0.8,*/*;q=0.5'" +
      " -H 'Accept-Language: zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5' " +
      quoted(kUrl);

  archive::DownloadQueue downloads;
  std::vector<double> ours, theirs;
  long peak_growth_kb = 0;
  for (int round = 0; round < rounds; ++round) {
    // Without this a later round could find the previous round's file and time no download.
    fs::remove(cached);
    const long before_kb = status_kb("VmRSS");
    reset_peak();
    auto start = Clock::now();
    std::promise<Result<std::string>> answered;
    archive::load_archived_video(host, login, downloads, id,
                                 [&](Result<std::string> r) { answered.set_value(std::move(r)); });
    // Blocks until the callback has delivered the result, so the measured time covers the whole
    // download and the captured promise outlives the wait.
    auto path = answered.get_future().get();
    ours.push_back(seconds_since(start));
    // Keeps the worst round rather than the median, so one round that buffers the body is enough
    // to exceed the limit.
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM") - before_kb);
    // The result is tested first because file_size throws when the file does not exist.
    if (!path || fs::file_size(cached) != size) {
      std::fprintf(stderr, "download failed: %s\n", path ? "wrong size" : path.error().c_str());
      return 2;
    }

    fs::remove(curl_file);
    start = Clock::now();
    int rc = std::system(curl_command.c_str());
    theirs.push_back(seconds_since(start));
    if (rc != 0 || fs::file_size(curl_file) != size) {
      std::fprintf(stderr, "curl failed (%d)\n", rc);
      return 2;
    }
  }
  fs::remove_all(root);

  const double mb = static_cast<double>(size) / 1e6;
  const double ours_s = median(ours), theirs_s = median(theirs);
  std::printf("video of %.0f MB, median of %d rounds\n", mb, rounds);
  std::printf("  load_archived_video: %.2f s, %.1f MB/s\n", ours_s, mb / ours_s);
  std::printf("  curl to a file:      %.2f s, %.1f MB/s\n", theirs_s, mb / theirs_s);
  std::printf("  time ratio (ours / curl): %.2f (limit 2.00)\n", ours_s / theirs_s);
  std::printf("  peak resident memory growth: %.1f MB (limit 32 MB)\n", peak_growth_kb / 1024.0);
  // If curl takes 1.5 s, up to 3.0 s passes; growth must stay below 32768 kB. Exit status 1 means
  // a missed limit, 2 a failed run.
  const bool ok = ours_s <= 2 * theirs_s && peak_growth_kb < 32 * 1024;
  std::printf("%s\n", ok ? "within limits" : "OUTSIDE LIMITS");
  return ok ? 0 : 1;
}
