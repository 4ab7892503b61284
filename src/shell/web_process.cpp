#include "shell/web_process.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace shell {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {
// Both names are also written by the build, which puts the two files beside the binary.
constexpr const char* kDriverlessVendorFile = "ostrevane-egl-none.json";
constexpr const char* kDriverlessVendorLibrary = "libostrevane-egl-none.so";
}  // namespace

std::filesystem::path driverless_egl_vendor() {
  std::error_code ec;
  std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return binary.parent_path() / kDriverlessVendorFile;
}

bool paint_without_gpu_compositing(const std::filesystem::path& dri_dir,
                                   const std::filesystem::path& egl_vendor) {
  if (has_gpu_render_node(dri_dir)) return false;
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr) return false;
  // Nothing is then drawn through OpenGL, yet GDK probes GLX when it opens the display and WebKit
  // sets up buffer sharing through EGL: each loads the software driver and its compiler again,
  // work on the way to the first frame that nothing uses.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Each web process still creates an EGL display when its page is made, and ends itself if it
  // cannot; from Mesa that display costs its software driver and LLVM, 70-80 ms and about 20 MB
  // in every process that asks. A vendor with no driver answers instead, unless the user chose
  // vendors, or the files are missing (then Mesa answers as before; without any vendor the web
  // process would end).
  std::error_code ec;
  if (std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") == nullptr &&
      std::getenv("__EGL_VENDOR_LIBRARY_DIRS") == nullptr && !egl_vendor.empty() &&
      std::filesystem::is_regular_file(egl_vendor, ec) &&
      std::filesystem::is_regular_file(egl_vendor.parent_path() / kDriverlessVendorLibrary, ec)) {
    ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", egl_vendor.c_str(), 1);
  }
  return true;
}

WebKitMemoryPressureSettings* lean_memory(unsigned limit_mb) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  // The conservative threshold must stay below the strict one at every step (the default strict
  // threshold is 0.5), so the strict one is raised first.
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(settings, 10);
  return settings;
}

bool ReloadBudget::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= kLimit) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace shell
