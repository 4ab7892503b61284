#include "archive/media_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <system_error>
#include <vector>

#include "app/host.h"
#include "archive/database.h"
#include "archive/media.h"
#include "archive/media_paths.h"
#include "common/endpoints.h"
#include "common/http.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "common/url.h"
#include "qlogin/session.h"

namespace archive {
namespace {

namespace fs = std::filesystem;
namespace http = common::http;

constexpr const char* kAcceptLanguage =
    "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6,zh-TW;q=0.5";
constexpr const char* kPictureAccept =
    "image/avif,image/webp,image/png,image/jpeg,image/*,*/*;q=0.8";
constexpr const char* kVideoAccept =
    "video/mp4,video/*;q=0.9,application/octet-stream;q=0.8,*/*;q=0.5";
constexpr int kMaxRedirects = 5;
constexpr int64_t kConnectTimeoutMs = 20'000;
constexpr int64_t kPictureTimeoutMs = 90'000;
constexpr int64_t kVideoTimeoutMs = 180'000;
constexpr uintmax_t kCachedVideoMinBytes = 1024;  // a cached video must be larger than this

bool in_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string referer() { return "https://" + std::string(common::endpoints::kQzoneUserHost) + "/"; }

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The path as the interface receives it; invalid UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& path) { return common::text::sanitize_utf8(path.string()); }

// Nanoseconds since 1970 for temporary names; 0 when the clock reads earlier.
uint64_t stamp_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// One combination of the two optional headers; the order is the order of the attempts.
struct Combination {
  bool cookie;
  bool referer;
};
constexpr Combination kCombinations[] = {
    {true, true}, {true, false}, {false, true}, {false, false}};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

http::Failure send_failure(http::Failure::Kind kind, std::string message) {
  http::Failure f;
  f.kind = kind;
  f.message = std::move(message);
  return f;
}

// One GET with the session's headers. Redirects are followed here rather than by the client so
// that the Cookie is dropped the moment an address leaves the https host it was meant for; the
// total time-out covers every hop together. The caller's handlers see only the final answer.
std::expected<http::ResponseHead, http::Failure> fetch(std::string url,
                                                       const qlogin::QzoneAuth& auth,
                                                       const char* accept, Combination combination,
                                                       int64_t total_timeout_ms,
                                                       const http::StreamHandlers& handlers) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(total_timeout_ms);
  auto origin = common::url::parse(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    return std::unexpected(send_failure(http::Failure::Kind::Send, "not an http or https address"));
  }
  bool cookie = combination.cookie && may_send_session_cookie(url);
  for (int redirects = 0;; ++redirects) {
    http::Request request;
    request.url = url;
    request.headers = {
        {"User-Agent", auth.user_agent}, {"Accept", accept}, {"Accept-Language", kAcceptLanguage}};
    if (cookie) request.headers.push_back({"Cookie", auth.cookie});
    if (combination.referer) request.headers.push_back({"Referer", referer()});

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      return std::unexpected(send_failure(
          http::Failure::Kind::Timeout,
          "Operation timed out after " + std::to_string(total_timeout_ms) + " milliseconds"));
    }
    http::Client client({.max_redirects = 0,
                         .connect_timeout_ms = kConnectTimeoutMs,
                         .total_timeout_ms = left,
                         .default_headers = {}});
    std::optional<std::string> location;
    auto redirect_of = [&](const http::ResponseHead& head) {
      if (!is_redirect(head.status)) return false;
      location = http::header_value(head.headers, "Location");
      return location.has_value();
    };
    http::StreamHandlers wrapped;
    wrapped.on_head = [&](const http::ResponseHead& head) {
      if (redirect_of(head)) return false;  // its body is of no use
      return handlers.on_head ? handlers.on_head(head) : true;
    };
    wrapped.on_chunk = handlers.on_chunk;
    auto answer = client.send_streaming(request, wrapped);
    if (!location && !answer && answer.error().head) redirect_of(*answer.error().head);
    if (!location) return answer;

    if (redirects == kMaxRedirects) {
      return std::unexpected(
          send_failure(http::Failure::Kind::Send,
                       "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    }
    auto next = common::url::resolve(url, *location);
    auto parts = next ? common::url::parse(*next) : std::nullopt;
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
      return std::unexpected(send_failure(http::Failure::Kind::Send,
                                          "redirect to an address that is not http or https"));
    }
    // Once dropped the Cookie stays dropped: a later hop back proves nothing about the chain.
    if (cookie &&
        !(parts->scheme == "https" && parts->host == origin->host && parts->port == origin->port)) {
      cookie = false;
    }
    url = std::move(*next);
  }
}

// The failure text of a head that ends the attempt (status, then declared length), if any.
std::optional<std::string> refused_head(const http::ResponseHead& head,
                                        std::optional<uint64_t> max_declared) {
  if (head.status < 200 || head.status > 299) return "HTTP " + http::status_text(head.status);
  if (max_declared && head.content_length && *head.content_length > *max_declared) {
    return std::string("图片超过 50 MB 安全限制");
  }
  return std::nullopt;
}

// A file written beside its final name and moved there only when complete, so nobody ever sees a
// partial file under the final name; removed when dropped unless it was moved. It is locked while
// open, which tells the clean-up of a later run that a download is still writing it.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // "{prefix}-{ns}.part" in the folder; a name already taken moves the stamp on.
  Result<void> create(const fs::path& folder, const std::string& prefix) {
    uint64_t stamp = stamp_ns();
    for (int tries = 0; tries < 100; ++tries, ++stamp) {
      path_ = folder / (prefix + "-" + std::to_string(stamp) + ".part");
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        (void)::flock(fd_, LOCK_EX);
        return {};
      }
      if (errno != EEXIST) break;
    }
    std::string text = errno_text(errno);
    path_.clear();
    return fail(text);
  }
  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(errno_text(errno));
    return {};
  }
  // Renames into place (replacing a file of that name).
  Result<void> commit(const fs::path& target) {
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) return fail(ec.message());
    path_.clear();
    return {};
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
      path_.clear();
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// When this run began: a temporary file named later than that belongs to a download of this run.
const uint64_t kRunStarted = stamp_ns();

// "{name}-{stamp}.part" where the name is made of digits and hyphens, as this program names them;
// the stamp, or nullopt for any other file.
std::optional<uint64_t> part_stamp(std::string_view file) {
  if (!file.ends_with(".part")) return std::nullopt;
  file.remove_suffix(5);
  const size_t dash = file.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == file.size()) return std::nullopt;
  const std::string_view name = file.substr(0, dash), stamp = file.substr(dash + 1);
  if (name.find_first_not_of("0123456789-") != std::string_view::npos) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), value);
  if (error != std::errc() || end != stamp.data() + stamp.size()) return std::nullopt;
  return value;
}

// Removes the temporary files a killed download left in the folder: those named before this run
// began that no download still holds locked (another copy of the program may be writing one).
void remove_stale_parts(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto stamp = part_stamp(it->path().filename().string());
    std::error_code type_error;
    if (!stamp || *stamp >= kRunStarted ||
        it->symlink_status(type_error).type() != fs::file_type::regular) {
      continue;
    }
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
    ::close(fd);
  }
}

// The stored picture or video block of the owner's post: no row, and every other failure, are
// told apart by the caller's two messages.
Result<std::optional<std::string>> read_stored_block(app::Host& host, const char* sql, int64_t id,
                                                     const std::string& owner, const char* missing,
                                                     const char* unreadable) {
  auto db = open_database(host);
  if (!db) return fail(db.error());
  auto statement = db->prepare(sql);
  if (!statement) return fail(unreadable, statement.error());
  auto bound = statement->bind(1, id);
  if (bound) bound = statement->bind(2, owner);
  if (!bound) return fail(unreadable, bound.error());
  auto row = statement->step();
  if (!row) return fail(unreadable, row.error());
  if (!*row) return fail(missing);
  auto block = statement->column_opt_text(0);
  if (!block) return fail(unreadable, block.error());
  return std::move(*block);
}

Result<fs::path> ensure_folder(Result<fs::path> base, const char* unknown, const char* uncreatable,
                               std::initializer_list<std::string> parts) {
  if (!base) return fail(unknown, base.error());
  fs::path folder = *base;
  for (const std::string& part : parts) folder /= part;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(uncreatable, ec.message());
  return folder;
}

// How each address is tried: every combination of Cookie and Referer in order, leaving out the
// Cookie ones for an address the Cookie may not go to. The attempt answers nullopt on success,
// else its failure text; a fatal failure (a local write) ends the loop at once.
struct AttemptOutcome {
  std::optional<std::string> failure;
  bool fatal = false;
};
std::optional<std::string> try_addresses(
    const std::vector<std::string>& addresses,
    const std::function<AttemptOutcome(const std::string&, Combination)>& attempt,
    std::string& last_failure, bool& fatal) {
  for (const std::string& address : addresses) {
    const bool cookie_allowed = may_send_session_cookie(address);
    for (Combination combination : kCombinations) {
      if (combination.cookie && !cookie_allowed) continue;
      AttemptOutcome outcome = attempt(address, combination);
      if (!outcome.failure) return std::nullopt;
      last_failure = std::move(*outcome.failure);
      if (outcome.fatal) {
        fatal = true;
        return last_failure;
      }
    }
  }
  return last_failure;
}

// One picture attempt: the body in memory (capped), then its checks; on success the bytes.
AttemptOutcome picture_attempt(const std::string& address, Combination combination,
                               const qlogin::QzoneAuth& auth, std::string& body) {
  body.clear();
  std::optional<std::string> refused;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    refused = refused_head(head, kMaxPictureBytes);
    return !refused;
  };
  // An answer without a declared length is counted as it arrives, so none can fill memory.
  handlers.on_chunk = [&](std::string_view chunk, uint64_t received) {
    if (received > kMaxPictureBytes) {
      refused = "图片超过 50 MB 安全限制";
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto answer = fetch(address, auth, kPictureAccept, combination, kPictureTimeoutMs, handlers);
  if (refused) return {refused};
  if (!answer) {
    const http::Failure& failure = answer.error();
    if (!failure.head) return {"请求图片失败：" + failure.message};
    if (auto head_refusal = refused_head(*failure.head, kMaxPictureBytes)) return {head_refusal};
    return {"读取图片数据失败：" + failure.message};
  }
  if (!archived_image_extension(body)) return {std::string("QQ 返回了非图片内容")};
  if (is_qq_missing_image_placeholder(body)) return {std::string("QQ 返回了图片不存在占位图")};
  return {};
}

// The content type as the video check reads it: lower case, or empty when missing or not plain
// visible ASCII.
std::string video_content_type(const http::ResponseHead& head) {
  auto value = http::header_value(head.headers, "Content-Type");
  if (!value) return {};
  std::string out;
  for (char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool video_type(std::string_view content_type) {
  return content_type.starts_with("video/") ||
         content_type.find("octet-stream") != std::string_view::npos;
}

// "ftyp" at byte offset 4 to 8 of a body of at least 12 bytes.
bool ftyp_lead(std::string_view lead) {
  if (lead.size() < 12) return false;
  for (size_t at = 4; at <= 8; ++at) {
    if (lead.substr(at, 4) == "ftyp") return true;
  }
  return false;
}

struct VideoAttempt {
  const qlogin::QzoneAuth& auth;
  const fs::path& folder;
  const fs::path& target;
  const std::string& prefix;
  bool refused_with_403 = false;

  // Streams the body to a temporary file beside the cache file, so memory stays bounded whatever
  // the size, and moves it into place only when it passed the checks.
  AttemptOutcome operator()(const std::string& address, Combination combination) {
    TempFile file;
    std::optional<std::string> refused;
    std::optional<std::string> write_error;
    std::string content_type;
    std::string lead;  // the first 12 bytes, for the container test
    bool is_video = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      if (head.status == 403) refused_with_403 = true;
      refused = refused_head(head, std::nullopt);
      if (refused) return false;
      content_type = video_content_type(head);
      is_video = video_type(content_type);
      if (auto created = file.create(folder, prefix); !created) {
        write_error = created.error();
        return false;
      }
      return true;
    };
    handlers.on_chunk = [&](std::string_view chunk, uint64_t) {
      if (lead.size() < 12) {
        lead.append(chunk.substr(0, 12 - lead.size()));
        // Not a video by its type and not by its first bytes: the rest would be thrown away.
        if (lead.size() == 12 && !is_video && !ftyp_lead(lead)) {
          refused = non_video(content_type);
          return false;
        }
      }
      if (auto written = file.write(chunk); !written) {
        write_error = written.error();
        return false;
      }
      return true;
    };
    auto answer = fetch(address, auth, kVideoAccept, combination, kVideoTimeoutMs, handlers);
    if (write_error) return {"写入视频缓存失败：" + *write_error, true};
    if (refused) return {refused};
    if (!answer) {
      const http::Failure& failure = answer.error();
      if (!failure.head) return {"请求视频失败：" + failure.message};
      if (failure.head->status == 403) refused_with_403 = true;
      if (auto head_refusal = refused_head(*failure.head, std::nullopt)) return {head_refusal};
      return {"读取视频数据失败：" + failure.message};
    }
    if (!is_video && !ftyp_lead(lead)) return {non_video(content_type)};
    if (!file.is_open()) return {"写入视频缓存失败：no file"};
    if (auto closed = file.close(); !closed) return {"写入视频缓存失败：" + closed.error(), true};
    if (auto moved = file.commit(target); !moved) {
      // Another call may have put the same video in place meanwhile.
      std::error_code ec;
      if (fs::file_size(target, ec) > kCachedVideoMinBytes && !ec) return {};
      return {"写入视频缓存失败：" + moved.error(), true};
    }
    return {};
  }

  static std::string non_video(const std::string& content_type) {
    return "QQ 返回了非视频内容（" +
           (content_type.empty() ? std::string("未知类型") : content_type) + "）";
  }
};

bool cached_video(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > kCachedVideoMinBytes;
}

}  // namespace

bool may_send_session_cookie(std::string_view url) {
  auto parts = common::url::parse(url);
  if (!parts || parts->scheme != "https") return false;
  return in_domain(parts->host, common::endpoints::kQqWebDomain) ||
         in_domain(parts->host, common::endpoints::kPictureCdnDomain);
}

namespace {

// Tries the picture's addresses and saves the first good answer; its path, or the failure.
Result<std::string> download_picture(const qlogin::QzoneAuth& auth, const fs::path& folder,
                                     const std::string& stem,
                                     const std::vector<std::string>& addresses) {
  std::string body;
  std::optional<fs::path> saved;
  std::string last_failure;
  bool fatal = false;
  auto failure = try_addresses(
      addresses,
      [&](const std::string& address, Combination combination) -> AttemptOutcome {
        AttemptOutcome outcome = picture_attempt(address, combination, auth, body);
        if (outcome.failure) return outcome;
        const fs::path target = folder / (stem + "." + *archived_image_extension(body));
        TempFile file;
        auto written = file.create(folder, stem);
        if (written) written = file.write(body);
        if (written) written = file.close();
        if (!written) return {"写入图片归档失败：" + written.error(), true};
        if (auto moved = file.commit(target); !moved) {
          file.discard();
          std::error_code ec;
          if (!fs::exists(target, ec)) return {"保存图片归档失败：" + moved.error(), true};
        }
        saved = target;
        return {};
      },
      last_failure, fatal);
  if (saved) return path_text(*saved);
  if (fatal) return fail(*failure);
  return fail("所有 QQ 图片地址均加载失败", last_failure);
}

// Tries the video's addresses and writes the first good answer to the cache path.
Result<std::string> download_video(const qlogin::QzoneAuth& auth, const fs::path& folder,
                                   const fs::path& target, const std::string& prefix,
                                   const std::vector<std::string>& addresses) {
  VideoAttempt attempt{auth, folder, target, prefix};
  std::string last_failure;
  bool fatal = false;
  auto failure = try_addresses(
      addresses, [&](const std::string& a, Combination c) { return attempt(a, c); }, last_failure,
      fatal);
  if (!failure) return path_text(target);
  if (fatal) return fail(*failure);
  if (attempt.refused_with_403) {
    return fail(
        "QQ 拒绝了视频请求（HTTP "
        "403），该归档的视频临时签名可能已经过期，请重新归档以更新视频地址");
  }
  return fail("所有视频地址均加载失败", last_failure);
}

}  // namespace

void load_archived_image(app::Host& host, qlogin::QLoginState& login, DownloadQueue& downloads,
                         int64_t id, uint64_t picture_index, DownloadReply reply) {
  auto auth = login.qzone_auth();
  if (!auth) return reply(fail(auth.error()));
  auto folder = ensure_folder(host.data_dir(), "无法获取图片归档目录", "无法创建图片归档目录",
                              {kImagesFolder, auth->uin});
  if (!folder) return reply(fail(folder.error()));
  const std::string stem = std::to_string(id) + "-" + std::to_string(picture_index);
  if (auto cached = existing_archived_image(*folder, stem)) return reply(path_text(*cached));

  auto flight = downloads.board((*folder / stem).string(), "load_archived_image", std::move(reply));
  if (!flight) return;  // the download in flight for this picture answers this call too
  auto block = read_stored_block(
      host, "SELECT pictures_json FROM archive_dynamics WHERE id=?1 AND owner_uin=?2", id,
      auth->uin, "当前账号中不存在这条图片归档", "读取图片归档失败");
  if (!block) return flight->land(fail(block.error()));
  auto candidates = picture_url_candidates(*block);
  if (picture_index >= candidates.size()) {
    return flight->land(fail("该图片没有保存可用的 QQ 地址"));
  }

  downloads.run_picture(std::move(flight),
                        [&downloads, auth = std::move(*auth), folder = std::move(*folder), stem,
                         addresses = std::move(candidates[picture_index])] {
                          downloads.once_per_folder(folder, [&] { remove_stale_parts(folder); });
                          // Another call may have saved the picture while this one waited.
                          if (auto cached = existing_archived_image(folder, stem)) {
                            return Result<std::string>(path_text(*cached));
                          }
                          return download_picture(auth, folder, stem, addresses);
                        });
}

void load_archived_video(app::Host& host, qlogin::QLoginState& login, DownloadQueue& downloads,
                         int64_t id, DownloadReply reply) {
  auto auth = login.qzone_auth();
  if (!auth) return reply(fail(auth.error()));
  auto folder = ensure_folder(host.cache_dir(), "无法获取视频缓存目录", "无法创建视频缓存目录",
                              {kVideosFolder});
  if (!folder) return reply(fail(folder.error()));
  const std::string prefix = auth->uin + "-" + std::to_string(id);
  const fs::path target = *folder / (prefix + ".mp4");
  if (cached_video(target)) return reply(path_text(target));

  auto flight = downloads.board(target.string(), "load_archived_video", std::move(reply));
  if (!flight) return;  // the download in flight for this video answers this call too
  auto block = read_stored_block(
      host, "SELECT video_json FROM archive_dynamics WHERE id=?1 AND owner_uin=?2", id, auth->uin,
      "当前账号中不存在这条视频归档", "读取视频归档失败");
  if (!block) return flight->land(fail(block.error()));
  auto addresses = video_urls(*block);
  if (addresses.empty()) return flight->land(fail("该归档没有可用的视频地址"));

  downloads.run_video(std::move(flight),
                      [&downloads, auth = std::move(*auth), folder = std::move(*folder), target,
                       prefix, addresses = std::move(addresses)] {
                        downloads.once_per_folder(folder, [&] { remove_stale_parts(folder); });
                        // A call that just finished may have put the video in place.
                        if (cached_video(target)) return Result<std::string>(path_text(target));
                        return download_video(auth, folder, target, prefix, addresses);
                      });
}

}  // namespace archive
