// The painting and compositing choice for machines without a GPU and the reload limit after
// web-process deaths.
#include "shell/web_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A card0 node alone does not count as a GPU; only a render node such as renderD128 does. The
// function under test reports its choice twice, by its return value and through environment
// variables, so each case checks both.
TEST(WebProcess, CpuPaintingWithoutCompositingOnlyWithoutARenderNode) {
  fs::path root = fs::temp_directory_path() / ("ostrevane-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "card-only");
  // A temporary stream creates an empty file and closes it at once. Here and below only the
  // presence of the names matters. The folders "missing" and "nowhere" used in the table are
  // deliberately not created.
  std::ofstream(root / "card-only" / "card0");
  fs::create_directories(root / "gpu");
  std::ofstream(root / "gpu" / "card0");
  std::ofstream(root / "gpu" / "renderD128");
  // The driverless EGL vendor as the build leaves it beside the binary, and one whose library is
  // missing (selecting that would leave the web process without any vendor).
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "ostrevane-egl-none.json");
  std::ofstream(root / "bin" / "libostrevane-egl-none.so");
  fs::create_directories(root / "bin-without-library");
  std::ofstream(root / "bin-without-library" / "ostrevane-egl-none.json");
  const std::string vendor = (root / "bin" / "ostrevane-egl-none.json").string();

  // Each row gives the folders, the environment before the call, the environment expected after it
  // and the return value. The two outcomes can part: with WEBKIT_FORCE_COMPOSITING_MODE set and no
  // render node, CPU painting is still switched on, but the other variables stay unset and the
  // result is false.
  struct Case {
    const char* dri;
    const char* vendor_dir;
    const char* cpu_before;  // the environment's values, or null when unset
    const char* force_compositing;
    const char* gdk_gl_before;
    const char* vendors_before;  // __EGL_VENDOR_LIBRARY_FILENAMES
    const char* vendor_dirs;     // __EGL_VENDOR_LIBRARY_DIRS
    const char* cpu_after;
    const char* gdk_gl_after;
    const char* dmabuf_after;
    const char* vendors_after;  // "vendor": the driverless one
    bool without_compositing;
  } cases[] = {
      {"missing", "bin", nullptr, nullptr, nullptr, nullptr, nullptr, "1", "disable", "1", "vendor",
       true},
      {"card-only", "bin", nullptr, nullptr, nullptr, nullptr, nullptr, "1", "disable", "1",
       "vendor", true},
      {"gpu", "bin", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
       nullptr, false},
      // The user's own choices stay; compositing asked for keeps OpenGL and Mesa.
      {"missing", "bin", "0", nullptr, "always", nullptr, nullptr, "0", "always", "1", "vendor",
       true},
      {"missing", "bin", nullptr, "1", nullptr, nullptr, nullptr, "1", nullptr, nullptr, nullptr,
       false},
      {"missing", "bin", nullptr, nullptr, nullptr, "/etc/mine.json", nullptr, "1", "disable", "1",
       "/etc/mine.json", true},
      {"missing", "bin", nullptr, nullptr, nullptr, nullptr, "/etc/vendors", "1", "disable", "1",
       nullptr, true},
      // Without the vendor's files Mesa answers, as it would without this choice.
      {"missing", "bin-without-library", nullptr, nullptr, nullptr, nullptr, nullptr, "1",
       "disable", "1", nullptr, true},
      {"missing", "nowhere", nullptr, nullptr, nullptr, nullptr, nullptr, "1", "disable", "1",
       nullptr, true},
  };
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // Turns a null result into the text "unset", so a missing variable can be compared as a string
  // and still differs from an empty one.
  auto value = [](const char* name) {
    const char* now = std::getenv(name);
    return now == nullptr ? std::string("unset") : std::string(now);
  };
  // "vendor" stands for the full path of the JSON file in bin, which is known only at run time
  // because the folder name holds the process id.
  auto expected = [&](const char* v) {
    if (v == nullptr) return std::string("unset");
    return std::string(v) == "vendor" ? vendor : std::string(v);
  };
  // The call changes the environment, so every variable is set or cleared again for each row;
  // otherwise one row's result would look like the user's own choice in the next.
  for (const Case& c : cases) {
    const std::string name = std::string(c.dri) + ", " + c.vendor_dir;
    set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.cpu_before);
    set("WEBKIT_FORCE_COMPOSITING_MODE", c.force_compositing);
    set("GDK_GL", c.gdk_gl_before);
    set("__EGL_VENDOR_LIBRARY_FILENAMES", c.vendors_before);
    set("__EGL_VENDOR_LIBRARY_DIRS", c.vendor_dirs);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(paint_without_gpu_compositing(root / c.dri,
                                            root / c.vendor_dir / "ostrevane-egl-none.json"),
              c.without_compositing)
        << name;
    EXPECT_EQ(value("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), expected(c.cpu_after)) << name;
    EXPECT_EQ(value("GDK_GL"), expected(c.gdk_gl_after)) << name;
    EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), expected(c.dmabuf_after)) << name;
    EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_FILENAMES"), expected(c.vendors_after)) << name;
  }
  // The environment belongs to the whole process, so later tests would inherit the last row's
  // values.
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER",
                           "WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_FORCE_COMPOSITING_MODE",
                           "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS"}) {
    ::unsetenv(name);
  }
  fs::remove_all(root);
}

// Three reloads are allowed within 60 seconds. The time is passed in, so the test covers a minute
// without waiting.
TEST(WebProcess, ReloadsAreLimitedWithinAMinute) {
  ReloadBudget budget;
  // Starts an hour after the clock's zero point, so the times used do not coincide with a
  // default-constructed time point.
  auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.allow(t0));
  EXPECT_TRUE(budget.allow(t0 + 10s));
  EXPECT_TRUE(budget.allow(t0 + 20s));
  // The reloads at 0, 10 and 20 seconds have used up the budget. This refusal and the next are not
  // counted themselves; if they were, the one at 60 seconds would be refused as well.
  EXPECT_FALSE(budget.allow(t0 + 30s));
  EXPECT_FALSE(budget.allow(t0 + 59s));
  EXPECT_TRUE(budget.allow(t0 + 60s));  // the first has left the minute
  // The reloads at 10, 20 and 60 seconds now fill the window. Only one place became free, so the
  // limit moves along with time and is not reset each minute.
  EXPECT_FALSE(budget.allow(t0 + 61s));
}

}  // namespace
}  // namespace shell
