// Folder names shared by everything that reads or writes the local media copies.
#pragma once

namespace archive {

// Inside the per-user data folder: one sub-folder per owner with the archived pictures.
inline constexpr const char* kImagesFolder = "images";
// Inside the per-user cache folder: the downloaded videos.
inline constexpr const char* kVideosFolder = "videos";

}  // namespace archive
