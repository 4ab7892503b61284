/*
 * Serves two kinds of page request: fetching a URL and saving bytes to a file. Arguments are
 * checked before anything is sent or written, and a failure comes back as a message that names the
 * service. A fetch follows redirects in its own loop, so that the URL policy sees every hop. Both
 * write services end in write_file, which asks the AssetScope about the path and then has
 * replace_file swap in the new contents. Successful calls return JSON text.
 */
#include "shell/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/http.h"
#include "common/text.h"
#include "shell/policy.h"

namespace shell {
namespace {

using common::Json;

// Tests for an object before looking up the key, so callers may use `args.contains` directly once
// this has succeeded. An empty string passes.
Result<std::string> text_arg(const Json& args, const char* key, const char* service) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string()) {
    return fail(std::string(service) + ": argument `" + key + "` must be a string");
  }
  return args.at(key).get<std::string>();
}

// 300 and 304 are left out: such an answer goes back to the page like an ordinary response.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // above 127 can have.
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

// Paths in messages are outside input: a long one is quoted only in part.
std::string quoted_path(std::string_view path) { return common::text::abridge(path, 200); }

// One write may take only part of the bytes, so the view shrinks by n: when 4 of 10 bytes are
// taken, the next round offers the last 6. An interrupted call is repeated, and empty input
// succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The bytes go to a new file beside the target, reach the disk, and only then take the target's
// name: a full disk, a crash or a kill part-way leaves the previous file as it was, never a
// cut-off one under the chosen name.
Result<void> replace_file(const std::filesystem::path& chosen, std::string_view bytes) {
  namespace fs = std::filesystem;
  // A chosen link is written through, as writing in place did; the link itself stays (a link to
  // nothing is replaced by the file).
  std::error_code ec;
  fs::path target = chosen;
  if (fs::is_symlink(chosen, ec)) {
    if (fs::path resolved = fs::canonical(chosen, ec); !ec) target = std::move(resolved);
  }
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  struct stat previous {};
  // False when there is no previous file; the new one then keeps the mode from open, 0666 less the
  // umask.
  const bool replacing = ::stat(target.c_str(), &previous) == 0;

  // The process id keeps two processes apart, the counter two saves within one process.
  static std::atomic<uint64_t> counter{0};
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary file must share the target's folder, since rename cannot move a file to
    // another filesystem.
    temporary = folder / (".ostrevane-save-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + ".part");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A name already taken leads to another try with the next count, while other errors end the
    // save at once. Attempts count from 0, so the 101st collision gives up.
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      return fail(std::string(std::strerror(errno)));
    }
  }
  // The reason is already a string when the body runs, so close and unlink cannot change the errno
  // it was made from.
  auto abandon = [&](std::string reason) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::move(reason));
  };
  // The new file keeps the permissions the user gave the previous one.
  if (replacing && ::fchmod(fd, previous.st_mode & 07777) != 0) {
    return abandon(std::strerror(errno));
  }
  if (auto written = write_all(fd, bytes); !written) return abandon(written.error());
  // This must come before the rename: otherwise a crash could leave the target's name on contents
  // that never reached the disk.
  if (::fsync(fd) != 0) return abandon(std::strerror(errno));
  const int closed = ::close(fd);
  // Cleared before the result is looked at, so that abandon does not close the same descriptor
  // number again.
  fd = -1;
  if (closed != 0) return abandon(std::strerror(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(std::strerror(errno));
  // The new name on disk too; the file itself already is, so a failure here loses nothing.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> write_file(const AssetScope& scope, const std::string& path,
                               const std::string& bytes, const char* service) {
  if (!scope.is_saved_path(path)) {
    return fail(std::string(service) + ": path not allowed: " + quoted_path(path) +
                " (only files chosen in the save dialog can be written)");
  }
  if (auto replaced = replace_file(path, bytes); !replaced) {
    return fail(std::string(service) + ": failed to write " + quoted_path(path) + ": " +
                replaced.error());
  }
  // The JSON text for "no value", as a successful write has nothing to report.
  return std::string("null");
}

}  // namespace

Result<std::string> http_fetch(const Json& args) {
  auto url = text_arg(args, "url", "http.fetch");
  if (!url) return fail(url.error());
  common::http::Request request;
  request.url = *url;
  // An optional field set to null counts as absent, and the request keeps its default.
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

  // The client must not follow redirects itself, or the later hops would bypass fetch_allowed
  // below.
  common::http::Client client({.max_redirects = 0,
                               .connect_timeout_ms = 15000,
                               .total_timeout_ms = 120000,
                               .default_headers = {}});
  // The request is changed in place from hop to hop. With a limit of 5, hops 0 to 5 send up to six
  // requests, and a redirect in the sixth answer is an error.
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
    // A redirect status without a Location header falls through and is returned to the page as it
    // is.
    if (is_redirect(response->status) && location) {
      if (hop == kFetchMaxRedirects) return fail(std::string("http.fetch: too many redirects"));
      auto next = resolve_location(request.url, *location);
      if (!next) return fail("http.fetch: invalid redirect location: " + *location);
      // A POST answered with 302 goes on as a GET without its body; a PUT answered with 302, or a
      // POST with 307, is repeated unchanged. After 303 a HEAD stays a HEAD.
      bool to_get =
          response->status == 303 ||
          ((response->status == 301 || response->status == 302) && request.method == "POST");
      if (to_get) {
        if (request.method != "HEAD") request.method = "GET";
        request.body.reset();
      }
      // Credentials meant for one host are not handed to another one.
      if (host_of(*next) != host_of(request.url)) {
        // Erased from the request itself, so they stay gone: a chain from one host to another and
        // back arrives without them.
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
    // Pairs in a list, not keys of an object, so a name that occurs twice keeps both values.
    for (const auto& h : response->headers) headers.push_back({h.name, h.value});
    out["headers"] = std::move(headers);
    // The body can be arbitrary bytes, which a JSON string cannot carry.
    out["bodyBase64"] = common::text::base64_encode(response->body);
    // The address that finally answered, which differs from the page's `url` after a redirect.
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
  // Decoded in full before write_file is called, so malformed input leaves the previous file
  // untouched.
  auto bytes = common::text::base64_decode(*encoded);
  if (!bytes) return fail("fs.writeBinary: invalid base64: " + bytes.error());
  return write_file(scope, *path, *bytes, "fs.writeBinary");
}

}  // namespace shell
