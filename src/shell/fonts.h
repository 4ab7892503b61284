// The font families of this system, for the page to leave the others out of its font lists.
#pragma once
#include <string>
#include <vector>

namespace shell {

// Every name an installed font is known by (fontconfig's family names in all their languages),
// sorted and without repeats. Safe to call from any thread.
std::vector<std::string> installed_font_families();

}  // namespace shell
