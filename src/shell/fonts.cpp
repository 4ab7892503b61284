/*
 * Asks fontconfig for all fonts with an empty pattern, requesting just the family names, and
 * flattens them into one list. The unique_ptr deleters free the fontconfig objects on each return
 * path.
 */
#include "shell/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>

namespace shell {

std::vector<std::string> installed_font_families() {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> any(FcPatternCreate(), FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> family(
      FcObjectSetBuild(FC_FAMILY, nullptr), FcObjectSetDestroy);
  if (!any || !family) return {};
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
      FcFontList(nullptr, any.get(), family.get()), FcFontSetDestroy);
  std::vector<std::string> names;
  if (!fonts) return names;
  for (int i = 0; i < fonts->nfont; i++) {
    FcChar8* name = nullptr;
    for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch;
         n++) {
      // Copied, because the string belongs to the font set.
      names.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  std::ranges::sort(names);
  // unique drops only adjacent repeats, so the sort must come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace shell
