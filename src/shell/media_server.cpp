#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "shell/strcat.h"

namespace shell {
namespace {

constexpr size_t kMaxHead = 16 * 1024;

std::string random_secret() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool keep_alive = true;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (line.substr(sp2 + 1) == "HTTP/1.0") request.keep_alive = false;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view header = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(header.substr(0, colon));
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "range") request.range = std::string(value);
    if (name == "connection" && lower(value) == "close") request.keep_alive = false;
  }
  return request;
}

}  // namespace

struct MediaServer::State {
  const AssetScope& scope;
  std::string secret = random_secret();
  std::atomic_int listen_fd{-1};
  uint16_t port = 0;

  explicit State(const AssetScope& s) : scope(s) {}

  std::string common_headers() const {
    return cat("Access-Control-Allow-Origin: ", kAppOrigin,
               "\r\nAccess-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
               "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n");
  }

  bool answer_empty(int fd, int status, std::string_view reason, std::string_view extra,
                    bool keep_alive) const {
    std::string head =
        cat("HTTP/1.1 ", status, " ", reason, "\r\n", common_headers(), extra,
            "Content-Length: 0\r\nConnection: ", keep_alive ? "keep-alive" : "close", "\r\n\r\n");
    return send_all(fd, head) && keep_alive;
  }

  // One request; false when the connection should be closed.
  bool answer(int fd, const HttpRequest& request) const {
    bool keep = request.keep_alive;
    if (request.method == "OPTIONS") {
      return answer_empty(fd, 204, "No Content",
                          "Access-Control-Allow-Methods: GET, HEAD\r\n"
                          "Access-Control-Allow-Headers: Range\r\n",
                          keep);
    }
    if (request.method != "GET" && request.method != "HEAD") {
      return answer_empty(fd, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", keep);
    }
    std::string prefix = "/" + secret + "/";
    if (!request.target.starts_with(prefix)) return answer_empty(fd, 404, "Not Found", "", false);
    std::string_view rest = std::string_view(request.target).substr(prefix.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto requested = asset_path_from_url_path(rest);
    std::optional<std::filesystem::path> file;
    if (requested) file = scope.admit(*requested);
    if (!file) return answer_empty(fd, 403, "Forbidden", "", keep);
    FileDescriptor in(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return answer_empty(fd, 403, "Forbidden", "", keep);
    uint64_t size = static_cast<uint64_t>(st.st_size);

    char sniff[16] = {};
    ssize_t sniffed = ::pread(in.fd, sniff, sizeof sniff, 0);
    std::string type =
        content_type_for(file->string(), std::string_view(sniff, sniffed > 0 ? sniffed : 0));
    RangeRequest range = parse_range(request.range, size);
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
      return answer_empty(fd, 416, "Range Not Satisfiable",
                          cat("Content-Range: bytes */", size, "\r\n"), keep);
    }
    ByteRange bytes = range.kind == RangeRequest::Kind::Partial
                          ? range.range
                          : ByteRange{0, size == 0 ? 0 : size - 1};
    uint64_t length = size == 0 ? 0 : bytes.length();
    std::string head;
    if (range.kind == RangeRequest::Kind::Partial) {
      head = cat("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ", bytes.first, "-",
                 bytes.last, "/", size, "\r\n");
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += cat(common_headers(), "Content-Type: ", type, "\r\nContent-Length: ", length,
                "\r\nConnection: ", keep ? "keep-alive" : "close", "\r\n\r\n");
    if (!send_all(fd, head)) return false;
    if (request.method == "HEAD") return keep;

    // Streamed in pieces: a video may be far larger than is sensible to hold in memory.
    std::string buffer(256 * 1024, '\0');
    uint64_t offset = bytes.first;
    uint64_t remaining = length;
    while (remaining > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
      ssize_t n = ::pread(in.fd, buffer.data(), want, static_cast<off_t>(offset));
      if (n <= 0) return false;
      if (!send_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      remaining -= static_cast<uint64_t>(n);
    }
    return keep;
  }

  void serve_connection(int fd) const {
    FileDescriptor connection(fd);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string pending;
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead) return;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        pending.append(chunk, static_cast<size_t>(n));
      }
      auto request = parse_head(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 4);
      if (!request) {
        answer_empty(fd, 400, "Bad Request", "", false);
        return;
      }
      if (!answer(fd, *request)) return;
    }
  }
};

MediaServer::MediaServer(const AssetScope& scope) : state_(std::make_shared<State>(scope)) {}

MediaServer::~MediaServer() { stop(); }

Result<void> MediaServer::start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("media server: socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::string message = std::string("media server: ") + std::strerror(errno);
    ::close(fd);
    return fail(message);
  }
  state_->port = ntohs(address.sin_port);
  state_->listen_fd = fd;
  accept_thread_ = std::thread([state = state_] {
    for (;;) {
      int listen_fd = state->listen_fd.load();
      if (listen_fd < 0) return;
      int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([state, connection] { state->serve_connection(connection); }).detach();
    }
  });
  return {};
}

void MediaServer::stop() {
  int fd = state_->listen_fd.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
}

std::string MediaServer::base_url() const {
  return cat("http://127.0.0.1:", state_->port, "/", state_->secret, "/");
}

}  // namespace shell
