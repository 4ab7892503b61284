// Failures are values: the error side is the user-facing Chinese message, exactly as it is shown.
#pragma once
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// A wrapped failure: fixed prefix, full-width colon, the underlying text.
inline std::unexpected<std::string> fail(std::string_view prefix, std::string_view cause) {
  std::string m(prefix);
  m += "：";
  m += cause;
  return std::unexpected<std::string>(std::move(m));
}
