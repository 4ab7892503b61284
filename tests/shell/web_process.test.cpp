// The painting and compositing choice for machines without a GPU and the reload limit after web-process deaths.
#include "shell/web_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WebProcess, CpuPaintingWithoutCompositingOnlyWithoutARenderNode) {
  fs::path root = fs::temp_directory_path() / ("ostrevane-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "card-only");
  std::ofstream(root / "card-only" / "card0");
  fs::create_directories(root / "gpu");
  std::ofstream(root / "gpu" / "card0");
  std::ofstream(root / "gpu" / "renderD128");

  struct Case {
    const char* dri;
    const char* cpu_before;  // the environment's values, or null when unset
    const char* force_compositing;
    const char* cpu_after;
    bool without_compositing;
  } cases[] = {
      {"missing", nullptr, nullptr, "1", true},
      {"card-only", nullptr, nullptr, "1", true},
      {"gpu", nullptr, nullptr, nullptr, false},
      // The user's own choices stay.
      {"missing", "0", nullptr, "0", true},
      {"missing", nullptr, "1", "1", false},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_before);
    set("WEBKIT_FORCE_COMPOSITING_MODE", c.force_compositing);
    EXPECT_EQ(paint_without_gpu_compositing(root / c.dri), c.without_compositing) << c.dri;
    const char* now = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    EXPECT_EQ(now == nullptr ? "unset" : std::string(now),
              c.cpu_after == nullptr ? "unset" : c.cpu_after)
        << c.dri;
  }
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  ::unsetenv("WEBKIT_FORCE_COMPOSITING_MODE");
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
