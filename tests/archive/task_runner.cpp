// Runs one archiving task for QQ number 10001 against the fake QQ service (reached through the
// routing the parent test put into the environment) with the archive in the given data folder, so
// that a test can kill it at any moment and run it again.
//
// Usage: archive_task_runner DATA_DIR
// Stdout: "wait PAGES" before every wait of the task (PAGES = pages stored so far), then
// "done {progress JSON}" or "failed MESSAGE".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "archive/state.h"
#include "archive/task.h"
#include "common/clock.h"
#include "common/http.h"
#include "common/json.h"
#include "qlogin/session.h"
#include "task_support.h"

namespace {

// Virtual time that still passes a little real time on every wait, so that a kill from outside
// can land in the middle of a run instead of only before or after it.
class SlowVirtualClock : public common::Clock {
 public:
  SlowVirtualClock(archive::ArchiveState& state) : state_(state) {
    using namespace std::chrono;
    now_ = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t now_ms() override { return now_; }
  void sleep_ms(int64_t ms) override {
    auto progress = archive::get_archive_progress(state_);
    std::printf("wait %u\n", progress ? progress->pages : 0u);
    std::fflush(stdout);
    if (ms > 0) now_ += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(200 + ms / 2));
  }

 private:
  archive::ArchiveState& state_;
  std::atomic_int64_t now_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: archive_task_runner DATA_DIR\n");
    return 2;
  }
  common::http::set_test_network(common::http::test_network_from_environment());
  tasktest::DirHost host(argv[1]);
  archive::ArchiveState state;
  qlogin::QLoginState login;
  tasktest::sign_in(login, "10001");
  SlowVirtualClock clock(state);
  common::set_clock(&clock);

  auto ended = archive::start_feed_archive(host, login, state, 0);
  common::set_clock(nullptr);
  if (ended) {
    std::printf("done %s\n", common::write_json(archive::to_json(*ended)).c_str());
  } else {
    std::printf("failed %s\n", ended.error().c_str());
  }
  std::fflush(stdout);
  return 0;
}
