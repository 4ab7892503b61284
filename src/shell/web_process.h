// Keeping the web views alive and lean: the painting mode chosen before any web process starts on
// machines without a GPU, the memory-pressure settings, and how often a window whose web process
// died is reloaded.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>

struct _WebKitMemoryPressureSettings;

namespace shell {

// True when `dri_dir` (normally /dev/dri) holds a render node, i.e. a GPU the web process may use.
bool has_gpu_render_node(const std::filesystem::path& dri_dir);

// The libglvnd file naming the EGL vendor built beside the binary, which offers a display and no
// driver.
std::filesystem::path driverless_egl_vendor();

// Without a GPU, OpenGL is a software driver. Compositing through it costs a first start about
// 1.5 s of shader compilation before anything shows and the web process about 75 MB, and the web
// process once crashed rasterising with it. Such a machine paints on the CPU and composites
// nothing, and neither GTK nor WebKit sets up OpenGL for it; the web processes, which need an EGL
// display all the same, get it from `egl_vendor` (when that file and its library exist) instead of
// Mesa's software driver. The result says whether the views should turn compositing off. An
// explicit choice in the environment is kept. Call before GTK opens the display: GTK reads it
// there, and web processes inherit it.
bool paint_without_gpu_compositing(
    const std::filesystem::path& dri_dir = "/dev/dri",
    const std::filesystem::path& egl_vendor = driverless_egl_vendor());

// One local page with its own pictures: WebKit's page and memory caches buy nothing here, and an
// idle interface should give memory back long before the system runs short. The pressure is
// checked every 10 s rather than every 30 s, so what a tour of the views left behind is released
// soon after the user stops. The caller frees the result.
_WebKitMemoryPressureSettings* lean_memory(unsigned limit_mb);

// A page that kills its web process every time it loads must not be reloaded for ever: a window
// is reloaded at most `kLimit` times within `kWindow`.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Records a reload at `now` and says whether it may happen.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace shell
