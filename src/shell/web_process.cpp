#include "shell/web_process.h"

#include <cstdlib>
#include <string>

namespace shell {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool paint_without_gpu_compositing(const std::filesystem::path& dri_dir) {
  if (has_gpu_render_node(dri_dir)) return false;
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  if (std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr) return false;
  // Nothing is then drawn through OpenGL, yet GDK probes GLX when it opens the display and WebKit
  // sets up buffer sharing through EGL: each loads the software driver and its compiler again,
  // work on the way to the first frame that nothing uses.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return true;
}

bool ReloadBudget::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= kLimit) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace shell
