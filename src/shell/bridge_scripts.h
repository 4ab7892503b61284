// The two scripts every app-origin page of the main window gets at document start: the bridge in
// an isolated world (the only place that can reach the shell) and the page-facing object in the
// main world. They talk through DOM events carrying JSON text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view kBridgeWorld = "ostrevane-bridge";
inline constexpr std::string_view kBridgeHandler = "ostrevane";

std::string isolated_bridge_script();
// `video_root`: the folder whose .mp4 files go through the media server at `media_base`;
// `font_families`: the system's font families, which the page's first script trims its font list
// to.
std::string main_world_script(std::string_view video_root, std::string_view media_base,
                              const std::vector<std::string>& font_families);

}  // namespace shell
