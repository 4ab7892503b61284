// The desktop shell: GTK windows by label, the app-origin and asset schemes, the command bridge,
// the page services and the app::Host the back end uses. The only code that includes GTK/WebKit.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/host.h"
#include "common/result.h"
#include "shell/embedded.h"

namespace app {
class Dispatcher;
}
namespace common {
class Executor;
}

namespace shell {

inline constexpr std::string_view kProductName = "Ostrevane";
inline constexpr std::string_view kAppIdentifier = "io.github.ostrevane";
inline constexpr std::string_view kMainLabel = "main";

// Everything the shell needs to know about the application, fixed when it is built.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  app::WindowOptions main_window;
  std::span<const EmbeddedFile> files;
  std::array<unsigned char, 32 * 32 * 4> icon_rgba{};
};

Result<AppContext> build_app_context();

struct ShellSettings {
  // Started by the end-to-end tests: WebDriver may drive the web views and the test settings of
  // the environment (proxy, test CA, preset save path, opener log) apply.
  bool automation = false;
};

class DesktopShell {
 public:
  explicit DesktopShell(ShellSettings settings);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Usable by the back end as soon as the shell exists; window calls wait for the event loop.
  app::Host& host();
  void set_dispatcher(app::Dispatcher* dispatcher, common::Executor* executor);

  // Opens the display, sets up the web context and the main window and runs the event loop.
  // Returns the exit code, or the reason the application could not be started.
  Result<int> run(int& argc, char**& argv, const AppContext& context);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
