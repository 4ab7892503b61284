// The page services that need no window: HTTP for pages and writing the files the user picked.
// Arguments arrive as the page sent them; every refusal is a plain message for the page.
#pragma once
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/assets.h"

namespace shell {

inline constexpr uint64_t kFetchBodyLimit = 50ull * 1024 * 1024;
inline constexpr int kFetchMaxRedirects = 5;

// {url, method?, headers?: [[name, value]…], body?} → {status, headers, bodyBase64, url} as JSON
// text. Every hop of a redirect chain is tested against the scope before it is sent.
Result<std::string> http_fetch(const common::Json& args);

// {path, contents} / {path, base64}: only paths the save dialog returned in this run.
Result<std::string> write_text_file(const AssetScope& scope, const common::Json& args);
Result<std::string> write_binary_file(const AssetScope& scope, const common::Json& args);

}  // namespace shell
