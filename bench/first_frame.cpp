// Watches the X screen for the first frame that shows a page's content, for bench/startup.mjs.
//
//   bench_first_frame [timeout ms] [folder]
//
// Prints "ready" once it listens, then for every screen change after which the screen looks
// painted (more than 64 distinct colours among every 7th pixel, as the bench's xwd test) or
// changed at all: "paint <ms>" once, then "change <ms>" for each later change, with <ms> the
// wall-clock time in milliseconds since the epoch. Reading the damage the server reports, instead
// of polling screen dumps, times a frame to within a few milliseconds. Given a folder, it also
// saves the screen after each change there (0.ppm, 1.ppm, …), to see what each frame showed. Exits
// after the timeout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void save(XImage* image, const std::string& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return;
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; y++) {
    for (int x = 0; x < image->width; x++) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16),
                              static_cast<unsigned char>(pixel >> 8),
                              static_cast<unsigned char>(pixel)};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  std::fclose(out);
}

// Distinct colours among every 7th pixel of the whole screen; the screen saved if `file` is set.
size_t colours(Display* display, Window root, int width, int height, const std::string& file) {
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::unordered_set<unsigned long> seen;
  long total = static_cast<long>(width) * height;
  for (long at = 0; at < total; at += 7) seen.insert(XGetPixel(image, at % width, at / width));
  if (!file.empty()) save(image, file);
  XDestroyImage(image);
  return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = argc > 1 ? std::atof(argv[1]) : 20000;
  std::string folder = argc > 2 ? argv[2] : "";
  int frames = 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "no damage extension\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  int width = DisplayWidth(display, DefaultScreen(display));
  int height = DisplayHeight(display, DefaultScreen(display));
  Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  double deadline = now_ms() + timeout;
  bool painted = false;
  pollfd watch{ConnectionNumber(display), POLLIN, 0};
  while (now_ms() < deadline) {
    if (XPending(display) == 0) {
      poll(&watch, 1, static_cast<int>(deadline - now_ms()) + 1);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != event_base + XDamageNotify) continue;
    double at = now_ms();
    // Taking the damage and reading the screen in one go: what a later frame draws meanwhile is
    // reported again as new damage.
    XDamageSubtract(display, damage, None, None);
    std::string file = folder.empty() ? "" : folder + "/" + std::to_string(frames++) + ".ppm";
    // Once painted, the screen is read again only to be saved.
    bool read = !painted || !file.empty();
    if (read && colours(display, root, width, height, file) > 64 && !painted) {
      painted = true;
      std::printf("paint %.1f\n", at);
    } else {
      std::printf("change %.1f\n", at);
    }
    std::fflush(stdout);
  }
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
