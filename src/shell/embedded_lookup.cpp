/*
 * Turns a request URL into a short list of table paths, takes the first one the table holds,
 * unpacks it with Brotli and labels it with a content type. An unknown route thus ends at the
 * entry page, and failures come back as a Result with a message.
 */
#include "shell/embedded_lookup.h"

#include <brotli/decode.h>

#include "common/text.h"
#include "shell/assets.h"

namespace shell {

std::vector<std::string> embedded_candidates(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with(kAppOrigin)) rest.remove_prefix(kAppOrigin.size());
  // The cut comes before percent-decoding, so an encoded "?" or "#" stays part of the path.
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = common::text::sanitize_utf8(percent_decode(rest));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/about/?x=1" the list is "/about", "/about.html", "/about/index.html", "/index.html".
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

namespace {

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out;
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail(std::string("brotli decoder unavailable"));
  const uint8_t* next_in = file.data;
  size_t available_in = file.size;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Truncated data ends the loop with a needs-more-input result, which counts as a failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[65536];
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail("failed to decompress " + std::string(file.path));
  }
  return out;
}

}  // namespace

Result<EmbeddedAnswer> serve_embedded(std::span<const EmbeddedFile> table, std::string_view url) {
  auto candidates = embedded_candidates(url);
  // Candidates form the outer loop, so their order decides and not the order of the table.
  for (const auto& candidate : candidates) {
    for (const auto& file : table) {
      if (file.path == nullptr || candidate != file.path) continue;
      auto body = decompress(file);
      if (!body) return fail(body.error());
      std::string type = content_type_for(candidate, std::string_view(*body).substr(0, 16));
      if (type.starts_with("text/") || type == "application/json") type += ";charset=utf-8";
      return EmbeddedAnswer{candidate, std::move(type), std::move(*body)};
    }
  }
  // Reached only when the table lacks "/index.html" too, since that is the last candidate.
  return fail("asset not found: " + candidates.front());
}

std::span<const EmbeddedFile> embedded_table() { return {kEmbeddedFiles, kEmbeddedFileCount}; }

}  // namespace shell
