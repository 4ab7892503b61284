// The painting choice for machines without a GPU and the reload limit after web-process deaths.
#include "shell/web_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WebProcess, CpuPaintingOnlyWithoutARenderNodeAndWithoutAChoiceMade) {
  fs::path root = fs::temp_directory_path() / ("ostrevane-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "card-only");
  std::ofstream(root / "card-only" / "card0");
  fs::create_directories(root / "gpu");
  std::ofstream(root / "gpu" / "card0");
  std::ofstream(root / "gpu" / "renderD128");

  struct Case {
    const char* dri;
    const char* before;  // the environment's value, or null when unset
    const char* after;
  } cases[] = {
      {"missing", nullptr, "1"},
      {"card-only", nullptr, "1"},
      {"gpu", nullptr, nullptr},
      {"missing", "0", "0"},  // the user's own choice stays
  };
  for (const Case& c : cases) {
    if (c.before != nullptr) {
      ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.before, 1);
    } else {
      ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    }
    prefer_cpu_painting_without_gpu(root / c.dri);
    const char* now = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    EXPECT_EQ(now == nullptr ? "unset" : std::string(now), c.after == nullptr ? "unset" : c.after)
        << c.dri;
  }
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  fs::remove_all(root);
}

TEST(WebProcess, ReloadsAreLimitedWithinAMinute) {
  ReloadBudget budget;
  auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.allow(t0));
  EXPECT_TRUE(budget.allow(t0 + 10s));
  EXPECT_TRUE(budget.allow(t0 + 20s));
  EXPECT_FALSE(budget.allow(t0 + 30s));
  EXPECT_FALSE(budget.allow(t0 + 59s));
  EXPECT_TRUE(budget.allow(t0 + 60s));  // the first has left the minute
  EXPECT_FALSE(budget.allow(t0 + 61s));
}

}  // namespace
}  // namespace shell
