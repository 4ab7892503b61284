// Answers requests of the application's own origin from the embedded table: the lookup with its
// fallbacks to the entry page, decompression and the content type.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/embedded.h"

namespace shell {

// The table paths tried for a request URL of the app origin, in order (the entry page last).
std::vector<std::string> embedded_candidates(std::string_view url);

struct EmbeddedAnswer {
  std::string path;  // the table path that answered
  std::string content_type;
  std::string body;
};

// The first candidate the table holds, decompressed; the failure text otherwise.
Result<EmbeddedAnswer> serve_embedded(std::span<const EmbeddedFile> table, std::string_view url);

// The compiled-in table.
std::span<const EmbeddedFile> embedded_table();

}  // namespace shell
