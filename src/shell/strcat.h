// Joins texts and integers (the compiler here has no std::format).
#pragma once
#include <concepts>
#include <string>
#include <string_view>

namespace shell {

inline void append_part(std::string& out, std::string_view part) { out += part; }
inline void append_part(std::string& out, char part) { out += part; }
// Takes the other integers as decimal digits: `cat("hop ", 5)` gives "hop 5". Without it, the 5
// would convert to a char.
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_part(std::string& out,
                                                                            T part) {
  out += std::to_string(part);
}

// The comma fold appends strictly from left to right; no arguments give an empty string.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (append_part(out, parts), ...);
  return out;
}

}  // namespace shell
