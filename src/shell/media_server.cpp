/*
 * Serves local files over HTTP on the loopback address from one thread that runs an epoll loop
 * over non-blocking sockets. Bytes read from a client collect in its connection until a head is
 * complete; the head is parsed, turned into a response and sent in turns, after which the next
 * buffered request is taken up. Every connection carries a deadline, and the nearest one sets how
 * long the loop sleeps. The owner's thread starts the loop and stops it through an atomic flag and
 * an eventfd, and releases the shared descriptors only after the join.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "shell/strcat.h"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;

// on_readable stops reading once the buffer is past this size, and advance then closes the
// connection if no complete head is in it. With 4096-byte reads the buffer can reach 16384 + 4096
// = 20480 bytes.
constexpr size_t kMaxHead = 16 * 1024;
// Bytes one connection may send before the others get their turn.
constexpr uint64_t kSendTurn = 1024 * 1024;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// Epoll events carry a number instead of a pointer. These two are reserved, and connection ids
// start at 2, so they cannot collide.
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;

// Gives 32 hex digits for 16 random bytes; the byte 0xa7 becomes "a7". getrandom may deliver fewer
// bytes than asked, hence the loop.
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

// Sole owner of a descriptor. Moving leaves -1 behind, so each descriptor is closed once.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  bool keep_alive = true;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, so the byte goes
  // through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects the head without its closing blank line, so the last header has no line end and runs to
// the end of the text. The target lies between the first and last space: in "GET /a HTTP/1.1"
// these are at 3 and 6, which gives two characters from position 4.
std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Rejects a line without spaces (both searches give npos) and one with a single space (both find
  // the same one).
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
    // A repeated Range header replaces the earlier one.
    if (name == "range") request.range = std::string(value);
    if (name == "connection" && lower(value) == "close") request.keep_alive = false;
  }
  return request;
}

// What one request is answered with: a head, then `length` bytes of `file` from `offset`.
struct Response {
  std::string head;
  FileDescriptor file;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool keep_alive = false;
};

// One client connection, owned by the event loop.
struct Connection {
  FileDescriptor socket;
  std::string received;              // bytes of requests not yet answered
  bool peer_done = false;            // the client sends no more
  std::optional<Response> response;  // being sent
  size_t head_sent = 0;
  // The epoll mask last registered for the socket; watch compares against it to save a system
  // call.
  uint32_t interest = 0;
  Clock::time_point deadline;  // of the head being read, or of the next byte taken
  Clock::time_point last_progress;
  // Bytes the reader had not yet taken when last looked at. A reader takes bytes long before
  // the socket has room enough to be writable again, so this is what tells a slow reader from
  // one that stopped.
  int unread = 0;
};

int unread_bytes(const Connection& connection) {
  int queued = 0;
  if (::ioctl(connection.socket.fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

}  // namespace

// Shared by the owner's thread and the loop thread. The descriptors and the port are set before
// the thread starts and the descriptors are reset after it is joined, so only the stop flag needs
// to be atomic. The scope is held by reference and must outlive the server.
struct MediaServer::State {
  const AssetScope& scope;
  MediaServerLimits limits;
  std::string secret = random_secret();
  FileDescriptor listen_socket;
  FileDescriptor epoll;
  FileDescriptor wake;
  uint16_t port = 0;
  std::atomic_bool stopping{false};

  State(const AssetScope& s, MediaServerLimits l) : scope(s), limits(l) {}

  std::string common_headers() const {
    return cat("Access-Control-Allow-Origin: ", kAppOrigin,
               "\r\nAccess-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
               "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n");
  }

  // Builds an answer without a body. Text passed in `extra` must consist of whole header lines,
  // each with its own line end.
  Response empty(int status, std::string_view reason, std::string_view extra,
                 bool keep_alive) const {
    Response response;
    response.head =
        cat("HTTP/1.1 ", status, " ", reason, "\r\n", common_headers(), extra,
            "Content-Length: 0\r\nConnection: ", keep_alive ? "keep-alive" : "close", "\r\n\r\n");
    response.keep_alive = keep_alive;
    return response;
  }

  Response respond(const HttpRequest& request) const {
    bool keep = request.keep_alive;
    if (request.method == "OPTIONS") {
      return empty(204, "No Content",
                   "Access-Control-Allow-Methods: GET, HEAD\r\n"
                   "Access-Control-Allow-Headers: Range\r\n",
                   keep);
    }
    if (request.method != "GET" && request.method != "HEAD") {
      return empty(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", keep);
    }
    std::string prefix = "/" + secret + "/";
    if (!request.target.starts_with(prefix)) return empty(404, "Not Found", "", false);
    // Starting one character early keeps the slash: with a 32-digit secret the prefix has 34
    // characters, and the rest begins at index 33 with "/".
    std::string_view rest = std::string_view(request.target).substr(prefix.size() - 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto requested = asset_path_from_url_path(rest);
    std::optional<std::filesystem::path> file;
    if (requested) file = scope.admit(*requested);
    // A path that cannot be decoded, one the scope refuses and a file that cannot be opened all
    // get the same 403.
    if (!file) return empty(403, "Forbidden", "", keep);
    FileDescriptor in(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The size is taken from the open descriptor, so it describes the file that will be sent even
    // if the path is replaced meanwhile.
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return empty(403, "Forbidden", "", keep);
    uint64_t size = static_cast<uint64_t>(st.st_size);

    char sniff[16] = {};
    // pread leaves the file position alone. A failed read yields an empty sample, so the type is
    // then chosen without content.
    ssize_t sniffed = ::pread(in.fd, sniff, sizeof sniff, 0);
    std::string type =
        content_type_for(file->string(), std::string_view(sniff, sniffed > 0 ? sniffed : 0));
    RangeRequest range = parse_range(request.range, size);
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
      return empty(416, "Range Not Satisfiable", cat("Content-Range: bytes */", size, "\r\n"),
                   keep);
    }
    // Ranges include their last byte: a whole file of 1000 bytes is 0 to 999. Such a range cannot
    // express zero bytes, so the length of an empty file is set separately below.
    ByteRange bytes = range.kind == RangeRequest::Kind::Partial
                          ? range.range
                          : ByteRange{0, size == 0 ? 0 : size - 1};
    Response response;
    response.keep_alive = keep;
    response.offset = bytes.first;
    uint64_t length = size == 0 ? 0 : bytes.length();
    // Bytes 200 to 299 of a 1000-byte file are announced as "bytes 200-299/1000" with a
    // Content-Length of 100.
    if (range.kind == RangeRequest::Kind::Partial) {
      response.head = cat("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ", bytes.first, "-",
                          bytes.last, "/", size, "\r\n");
    } else {
      response.head = "HTTP/1.1 200 OK\r\n";
    }
    response.head += cat(common_headers(), "Content-Type: ", type, "\r\nContent-Length: ", length,
                         "\r\nConnection: ", keep ? "keep-alive" : "close", "\r\n\r\n");
    // For HEAD the response length stays 0, so send_some is done after the head, while
    // Content-Length still tells the real size.
    if (request.method != "HEAD") {
      response.length = length;
      response.file = std::move(in);
    }
    return response;
  }

  // MOD replaces the stored event data as well, so the id has to be given again. The exception is
  // caught in run and costs only this connection.
  void watch(Connection& connection, uint64_t id, uint32_t interest) const {
    if (connection.interest == interest) return;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = id;
    if (::epoll_ctl(epoll.fd, EPOLL_CTL_MOD, connection.socket.fd, &event) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    connection.interest = interest;
  }

  // Sends what the socket takes now of the answer in progress. False when the connection must
  // close; `done` tells whether the answer is complete.
  bool send_some(Connection& connection, Clock::time_point now, bool& done) const {
    // The caller must have set a response. Head and body progress is kept in the connection, so a
    // later call continues where this one stopped.
    Response& response = *connection.response;
    uint64_t budget = kSendTurn;
    done = false;
    while (connection.head_sent < response.head.size()) {
      ssize_t n = ::send(connection.socket.fd, response.head.data() + connection.head_sent,
                         response.head.size() - connection.head_sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      connection.head_sent += static_cast<size_t>(n);
      // Each send that makes progress renews the deadline, so the limit applies to a stall and not
      // to the whole transfer.
      connection.deadline = now + limits.send_stall;
      connection.last_progress = now;
    }
    while (response.length > 0 && budget > 0) {
      off_t offset = static_cast<off_t>(response.offset);
      size_t want = static_cast<size_t>(std::min(response.length, budget));
      // With an offset pointer sendfile does not move the file position; response.offset is the
      // only record of progress.
      ssize_t n = ::sendfile(connection.socket.fd, response.file.fd, &offset, want);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      // Zero: the file got shorter than announced; the answer cannot be finished.
      if (n <= 0) return false;
      response.offset += static_cast<uint64_t>(n);
      response.length -= static_cast<uint64_t>(n);
      budget -= std::min(budget, static_cast<uint64_t>(n));
      connection.deadline = now + limits.send_stall;
      connection.last_progress = now;
    }
    // Still false when the turn's budget ran out: a 2.5 MiB body needs at least three calls. Epoll
    // is level-triggered here and reports a writable socket again, after other connections had
    // their turn.
    done = response.length == 0;
    return true;
  }

  // Moves a connection on as far as it goes without waiting: answers complete heads, sends, and
  // says what to wait for next. False when the connection must close.
  bool advance(Connection& connection, uint64_t id, Clock::time_point now) const {
    // Loops because a client may send several requests at once. Their bytes are already in the
    // buffer, so no further read event would announce them.
    for (;;) {
      if (connection.response) {
        bool done = false;
        if (!send_some(connection, now, done)) return false;
        if (!done) {
          // The baseline that expired compares with to see whether the reader has taken anything
          // since.
          connection.unread = unread_bytes(connection);
          watch(connection, id, EPOLLOUT);
          return true;
        }
        bool keep = connection.response->keep_alive;
        connection.response.reset();
        if (!keep) return false;
        connection.deadline = now + limits.head_deadline;
        continue;
      }
      size_t end = connection.received.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Checked only after the search for a complete head, so a client that has finished sending
        // still gets its buffered requests answered.
        if (connection.received.size() > kMaxHead || connection.peer_done) return false;
        watch(connection, id, EPOLLIN);
        return true;
      }
      auto request = parse_head(std::string_view(connection.received).substr(0, end));
      // The parsed request owns copies of its strings, so the buffer may be cut here. The 4 covers
      // the blank line: a head of 50 bytes removes 54.
      connection.received.erase(0, end + 4);
      connection.response = request ? respond(*request) : empty(400, "Bad Request", "", false);
      connection.head_sent = 0;
      connection.deadline = now + limits.send_stall;
    }
  }

  // Reads until the socket is empty, the client is done or the buffer is too large. False means a
  // real socket error; the size is judged by advance.
  bool on_readable(Connection& connection) const {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(connection.socket.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        connection.received.append(chunk, static_cast<size_t>(n));
        if (connection.received.size() > kMaxHead) return true;
        continue;
      }
      if (n == 0) {
        connection.peer_done = true;
        return true;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // True when the connection has run out of time: its head is late, or its reader has taken
  // nothing for the whole allowance.
  bool expired(Connection& connection, Clock::time_point now) const {
    if (connection.deadline > now) return false;
    // A late head gets no extension; only a response being sent can earn one below.
    if (!connection.response) return true;
    int unread = unread_bytes(connection);
    // With 80000 bytes unread at the last look, 30000 now means progress and a new allowance,
    // while 80000 ends the connection.
    if (unread >= connection.unread) return true;
    connection.unread = unread;
    connection.deadline = now + limits.send_stall;
    connection.last_progress = now;
    return false;
  }

  bool listen_for_connections(bool on) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenId;
    return ::epoll_ctl(epoll.fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_socket.fd, &event) == 0;
  }

  using Connections = std::unordered_map<uint64_t, Connection>;

  // Takes what is waiting to be accepted. False when accepting must pause: the process is out of
  // descriptors or memory, and the listening socket would otherwise wake the loop at once again.
  bool accept_pending(Connections& connections, uint64_t& next_id, Clock::time_point now) const {
    // The cap keeps a rush of clients from holding up the others; whatever is left is reported by
    // the next wait.
    for (int taken = 0; taken < 64; ++taken) {
      int fd = ::accept4(listen_socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // These concern a single attempt and not the process, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        return false;
      }
      FileDescriptor socket(fd);
      if (connections.size() >= limits.max_connections) {
        // At the limit, the connection whose last progress is oldest makes room for the new one.
        auto idlest = std::ranges::min_element(
            connections, {}, [](const auto& entry) { return entry.second.last_progress; });
        connections.erase(idlest);
      }
      // Ids are not reused, unlike descriptor numbers, so an event still queued for a dropped
      // connection cannot reach a new one.
      uint64_t id = next_id++;
      Connection& connection = connections[id];
      connection.socket = std::move(socket);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = id;
      // `fd` is still valid after the move, since the connection now owns the same descriptor.
      // Erasing the entry closes it.
      if (::epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &event) != 0) {
        connections.erase(id);
        return false;
      }
      connection.interest = EPOLLIN;
      connection.deadline = now + limits.head_deadline;
      connection.last_progress = now;
    }
    return true;
  }

  void run() {
    Connections connections;
    uint64_t next_id = kWakeId + 1;
    std::optional<Clock::time_point> resume_accept;
    epoll_event events[64];
    while (!stopping.load()) {
      // Nothing that goes wrong here may end the process or the loop: a failure costs at most
      // the connection it happened on.
      try {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake_at = resume_accept;
        for (const auto& [id, connection] : connections) {
          if (!wake_at || connection.deadline < *wake_at) wake_at = connection.deadline;
        }
        int timeout = -1;
        if (wake_at) {
          // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The
          // wait is also capped at a minute.
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
          timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 60'000));
        }
        int count = ::epoll_wait(epoll.fd, events, static_cast<int>(std::size(events)), timeout);
        if (count < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptBackOff);
        now = Clock::now();
        for (int i = 0; i < count; ++i) {
          uint64_t id = events[i].data.u64;
          if (id == kWakeId) {
            uint64_t value;
            // Reading resets the eventfd counter, which would otherwise keep waking the loop; the
            // flag itself is tested at the top.
            [[maybe_unused]] ssize_t n = ::read(wake.fd, &value, sizeof value);
            continue;
          }
          if (id == kListenId) {
            if (!resume_accept && !accept_pending(connections, next_id, now)) {
              listen_for_connections(false);
              resume_accept = now + kAcceptBackOff;
            }
            continue;
          }
          auto found = connections.find(id);
          // The connection may have been evicted by an accept earlier in this batch.
          if (found == connections.end()) continue;
          Connection& connection = found->second;
          bool keep = true;
          try {
            if (events[i].events & EPOLLERR) {
              keep = false;
            } else if (!connection.response && (events[i].events & (EPOLLIN | EPOLLHUP))) {
              // A hangup without a response in progress still goes through reading, since requests
              // may be waiting in the socket.
              keep = on_readable(connection) && advance(connection, id, now);
            } else if (connection.response && (events[i].events & EPOLLHUP)) {
              keep = false;
            } else {
              keep = advance(connection, id, now);
            }
          } catch (...) {
            keep = false;
          }
          if (!keep) connections.erase(found);
        }
        // Runs after the events, so progress made in this round counts before a deadline is
        // judged.
        for (auto it = connections.begin(); it != connections.end();) {
          it = expired(it->second, now) ? connections.erase(it) : std::next(it);
        }
        if (resume_accept && now >= *resume_accept) {
          resume_accept.reset();
          // If the listening socket cannot be registered again, another pause follows and then
          // another try.
          if (!listen_for_connections(true)) resume_accept = now + kAcceptBackOff;
        }
      } catch (...) {
        std::this_thread::sleep_for(kAcceptBackOff);
      }
    }
  }
};

MediaServer::MediaServer(const AssetScope& scope, MediaServerLimits limits)
    : state_(std::make_shared<State>(scope, limits)) {}

MediaServer::~MediaServer() { stop(); }

// The socket is bound and listening before the thread exists, so the port is known on return and
// early clients wait in the backlog.
Result<void> MediaServer::start() {
  State& state = *state_;
  auto failure = [&state](std::string_view step) {
    // The message is built before the resets, because closing descriptors may change errno.
    std::string message = cat("media server: ", step, ": ", std::strerror(errno));
    state.listen_socket.reset();
    state.epoll.reset();
    state.wake.reset();
    return fail(message);
  };
  state.listen_socket =
      FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state.listen_socket.fd < 0) return failure("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname then reports.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int fd = state.listen_socket.fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failure("listen");
  }
  state.port = ntohs(address.sin_port);
  state.epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (state.epoll.fd < 0) return failure("epoll");
  state.wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state.wake.fd < 0) return failure("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(state.epoll.fd, EPOLL_CTL_ADD, state.wake.fd, &event) != 0) {
    return failure("epoll");
  }
  event.data.u64 = kListenId;
  if (::epoll_ctl(state.epoll.fd, EPOLL_CTL_ADD, fd, &event) != 0) return failure("epoll");
  state.stopping = false;
  try {
    // The thread holds its own shared pointer, so the state lives as long as the loop uses it.
    loop_thread_ = std::thread([state = state_] { state->run(); });
  } catch (const std::system_error& e) {
    // The failure helper reads errno, so the exception's code is put there.
    errno = e.code().value();
    return failure("thread");
  }
  return {};
}

// The flag is set before the wake-up, so the woken loop sees it. Descriptors are closed after the
// join, since the loop still uses them until then. A repeated call finds no wake descriptor and no
// thread to join.
void MediaServer::stop() {
  State& state = *state_;
  state.stopping = true;
  if (state.wake.fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state.wake.fd, &one, sizeof one);
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  state.listen_socket.reset();
  state.epoll.reset();
  state.wake.reset();
}

// Meaningful only after a successful start, as the port is 0 before the first one.
std::string MediaServer::base_url() const {
  return cat("http://127.0.0.1:", state_->port, "/", state_->secret, "/");
}

}  // namespace shell
