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
    const char* gdk_gl_before;
    const char* cpu_after;
    const char* gdk_gl_after;
    const char* dmabuf_after;
    bool without_compositing;
  } cases[] = {
      {"missing", nullptr, nullptr, nullptr, "1", "disable", "1", true},
      {"card-only", nullptr, nullptr, nullptr, "1", "disable", "1", true},
      {"gpu", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false},
      // The user's own choices stay; compositing asked for keeps OpenGL.
      {"missing", "0", nullptr, "always", "0", "always", "1", true},
      {"missing", nullptr, "1", nullptr, "1", nullptr, nullptr, false},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  auto value = [](const char* name) {
    const char* now = std::getenv(name);
    return now == nullptr ? std::string("unset") : std::string(now);
  };
  auto expected = [](const char* v) { return v == nullptr ? std::string("unset") : std::string(v); };
  for (const Case& c : cases) {
    set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_before);
    set("WEBKIT_FORCE_COMPOSITING_MODE", c.force_compositing);
    set("GDK_GL", c.gdk_gl_before);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(paint_without_gpu_compositing(root / c.dri), c.without_compositing) << c.dri;
    EXPECT_EQ(value("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), expected(c.cpu_after)) << c.dri;
    EXPECT_EQ(value("GDK_GL"), expected(c.gdk_gl_after)) << c.dri;
    EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), expected(c.dmabuf_after)) << c.dri;
  }
  ::unsetenv("GDK_GL");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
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
