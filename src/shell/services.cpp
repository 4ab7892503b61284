#include "shell/services.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/http.h"
#include "common/text.h"
#include "shell/policy.h"

namespace shell {
namespace {

using common::Json;

Result<std::string> text_arg(const Json& args, const char* key, const char* service) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) {
    return fail(std::string(service) + ": argument `" + key + "` must be a string");
  }
  return args.at(key).get<std::string>();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string host_of(const std::string& url) {
  auto parts = parse_url(url);
  return parts ? parts->host : std::string();
}

Result<std::string> write_file(const AssetScope& scope, const std::string& path,
                               const std::string& bytes, const char* service) {
  if (!scope.is_saved_path(path)) {
    return fail(std::string(service) + ": path not allowed: " + path +
                " (only files chosen in the save dialog can be written)");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out)
    return fail(std::string(service) + ": failed to write " + path + ": " + std::strerror(errno));
  return std::string("null");
}

}  // namespace

Result<std::string> http_fetch(const Json& args) {
  auto url = text_arg(args, "url", "http.fetch");
  if (!url) return fail(url.error());
  common::http::Request request;
  request.url = *url;
  if (args.contains("method") && !args.at("method").is_null()) {
    if (!args.at("method").is_string())
      return fail(std::string("http.fetch: `method` must be a string"));
    request.method = args.at("method").get<std::string>();
  }
  if (args.contains("headers") && !args.at("headers").is_null()) {
    const Json& headers = args.at("headers");
    if (!headers.is_array())
      return fail(std::string("http.fetch: `headers` must be a list of pairs"));
    for (const Json& pair : headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return fail(std::string("http.fetch: `headers` must be a list of pairs"));
      }
      request.headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
  }
  if (args.contains("body") && !args.at("body").is_null()) {
    if (!args.at("body").is_string())
      return fail(std::string("http.fetch: `body` must be a string"));
    request.body = args.at("body").get<std::string>();
  }
  request.max_body_bytes = kFetchBodyLimit;

  common::http::Client client({.max_redirects = 0,
                               .connect_timeout_ms = 15000,
                               .total_timeout_ms = 120000,
                               .default_headers = {}});
  for (int hop = 0;; ++hop) {
    if (!fetch_allowed(request.url)) {
      return fail("http.fetch: url not allowed: " + request.url);
    }
    auto response = client.send(request);
    if (!response) {
      if (response.error().kind == common::http::Failure::Kind::TooLarge) {
        return fail(std::string("http.fetch: response body exceeds 50 MB"));
      }
      return fail("http.fetch: " + response.error().message);
    }
    auto location = common::http::header_value(response->headers, "location");
    if (is_redirect(response->status) && location) {
      if (hop == kFetchMaxRedirects) return fail(std::string("http.fetch: too many redirects"));
      auto next = resolve_location(request.url, *location);
      if (!next) return fail("http.fetch: invalid redirect location: " + *location);
      bool to_get =
          response->status == 303 ||
          ((response->status == 301 || response->status == 302) && request.method == "POST");
      if (to_get) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.reset();
      }
      // Credentials meant for one host are not handed to another one.
      if (host_of(*next) != host_of(request.url)) {
        std::erase_if(request.headers, [](const common::http::Header& h) {
          return same_ascii_name(h.name, "cookie") || same_ascii_name(h.name, "authorization");
        });
      }
      request.url = *next;
      continue;
    }
    common::OrderedJson out = common::OrderedJson::object();
    out["status"] = response->status;
    common::OrderedJson headers = common::OrderedJson::array();
    for (const auto& h : response->headers) headers.push_back({h.name, h.value});
    out["headers"] = std::move(headers);
    out["bodyBase64"] = common::text::base64_encode(response->body);
    out["url"] = request.url;
    return common::write_json(out);
  }
}

Result<std::string> write_text_file(const AssetScope& scope, const Json& args) {
  auto path = text_arg(args, "path", "fs.writeText");
  if (!path) return fail(path.error());
  auto contents = text_arg(args, "contents", "fs.writeText");
  if (!contents) return fail(contents.error());
  return write_file(scope, *path, *contents, "fs.writeText");
}

Result<std::string> write_binary_file(const AssetScope& scope, const Json& args) {
  auto path = text_arg(args, "path", "fs.writeBinary");
  if (!path) return fail(path.error());
  auto encoded = text_arg(args, "base64", "fs.writeBinary");
  if (!encoded) return fail(encoded.error());
  auto bytes = common::text::base64_decode(*encoded);
  if (!bytes) return fail("fs.writeBinary: invalid base64: " + bytes.error());
  return write_file(scope, *path, *bytes, "fs.writeBinary");
}

}  // namespace shell
