/*
 * Runs a real MediaServer inside the test process and talks to it over loopback TCP with
 * hand-written HTTP requests. A target is made from the path part of base_url(), which carries the
 * secret, followed by the percent-encoded absolute path of a file; base_url() is read only after
 * start() has succeeded. raw_get covers the plain request and answer, while the timing tests drive
 * sockets from connect_to themselves. Because client and server share one process, they also share
 * its threads, descriptors and descriptor limit, which two of the tests count or lower.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace shell {
namespace {
namespace fs = std::filesystem;

// A connected client socket, or -1. Reads give up after five seconds, so a server that stopped
// answering fails the test instead of hanging it.
int connect_to(const std::string& base_url) {
  // The prefix up to the port is cut off and std::stoi stops at the slash after the digits, so the
  // secret that follows does not disturb the number.
  int port = std::stoi(base_url.substr(std::string("http://127.0.0.1:").size()));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One raw HTTP exchange; the server closes after answering a "Connection: close" request.
std::string raw_get(const std::string& base_url, const std::string& target,
                    const std::string& extra = "") {
  // A failed connection gives an empty string, which then fails the caller's check of the status
  // line. The same holds for a timeout before the first byte; a later timeout returns what had
  // arrived.
  int fd = connect_to(base_url);
  if (fd < 0) return "";
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    response.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return response;
}

TEST(MediaServer, ServesTheScopeUnderTheSecretPrefixWithRanges) {
  fs::path dir = fs::temp_directory_path() / ("ostrevane-media-" + std::to_string(::getpid()));
  fs::create_directories(dir / "cache" / "videos");
  fs::create_directories(dir / "data");
  std::string video = (dir / "cache" / "videos" / "v 1.mp4").string();
  // The length 12 is given because the bytes begin with NULs, which would otherwise end the string
  // at once. The literal is split after \x18 since the f of ftyp is a hex digit and would be read
  // as part of the escape. With the ten digits the file has 12 + 10 = 22 bytes, the size used in
  // the expectations below.
  std::ofstream(video, std::ios::binary) << std::string(
                                                "\0\0\0\x18"
                                                "ftypisom",
                                                12)
                                         << "0123456789";
  std::ofstream(dir / "data" / "ostrevane.sqlite3") << "secret";
  static AssetScope scope(dir / "data", dir / "cache");
  MediaServer server(scope);
  ASSERT_TRUE(server.start());
  std::string base = server.base_url();
  std::string prefix = base.substr(base.find('/', 7));  // "/SECRET/"
  ASSERT_EQ(prefix.size(), 34u);

  std::string whole = raw_get(base, prefix + percent_encode_component(video));
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_NE(whole.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_NE(whole.find("Content-Length: 22\r\n"), std::string::npos);
  EXPECT_NE(whole.find("Access-Control-Allow-Origin: ostrevane://app\r\n"), std::string::npos);

  // Offsets 12 to 14 are inclusive and start right after the 12 header bytes, so the body is
  // exactly the first three digits, "012".
  std::string part =
      raw_get(base, prefix + percent_encode_component(video), "Range: bytes=12-14\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
  EXPECT_NE(part.find("Content-Range: bytes 12-14/22\r\n"), std::string::npos);
  EXPECT_TRUE(part.ends_with("\r\n\r\n012")) << part;

  // The last valid offset in a 22-byte file is 21, so a range starting at 22 has nothing to give,
  // and the answer names the size without a range.
  std::string beyond =
      raw_get(base, prefix + percent_encode_component(video), "Range: bytes=22-\r\n");
  EXPECT_TRUE(beyond.starts_with("HTTP/1.1 416 ")) << beyond;
  EXPECT_NE(beyond.find("Content-Range: bytes */22\r\n"), std::string::npos);

  struct Refused {
    std::string target;
    std::string status;
  };
  // The two 403 rows have the right secret but name a file in the data folder, once directly and
  // once by climbing out of the cache folder with "..". The two 404 rows name a file that is
  // otherwise served, but without the secret or with a wrong one.
  const Refused refused[] = {
      {prefix + percent_encode_component((dir / "data" / "ostrevane.sqlite3").string()), "403"},
      {prefix +
           percent_encode_component(
               (dir / "cache" / "videos" / ".." / ".." / "data" / "ostrevane.sqlite3").string()),
       "403"},
      {"/" + percent_encode_component(video), "404"},
      {"/wrongsecretwrongsecretwrongsecr/" + percent_encode_component(video), "404"},
  };
  for (const auto& r : refused) {
    std::string answer = raw_get(base, r.target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + r.status)) << r.target << "\n" << answer;
    EXPECT_EQ(answer.find("secret\r"), std::string::npos);
    // The answer ends with the blank line after the headers, so a refusal carries no body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  }
  server.stop();
  fs::remove_all(dir);
}

// Iterating /proc/self/fd opens a descriptor of its own, which is counted too. It appears in both
// the before and after counts, so comparisons are not shifted by it.
size_t count_entries(const char* dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A scope holding one small video, and a started server for it.
struct Served {
  fs::path dir =
      fs::temp_directory_path() / ("ostrevane-media-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path video = dir / "cache" / "videos" / "v.mp4";
  AssetScope scope{dir / "data", dir / "cache"};
  MediaServer server;
  std::string base;
  std::string target;

  explicit Served(MediaServerLimits limits = {}) : server(scope, limits) {
    fs::create_directories(video.parent_path());
    fs::create_directories(dir / "data");
    std::ofstream(video, std::ios::binary) << "0123456789";
    // EXPECT is used because the ASSERT macros return from the function and do not compile in a
    // constructor. A failed start is therefore reported, but the test goes on.
    EXPECT_TRUE(server.start());
    base = server.base_url();
    target = base.substr(base.find('/', 7)) + percent_encode_component(video.string());
  }
  // The server is stopped before its files are removed, so it is not running while the folder
  // disappears.
  ~Served() {
    server.stop();
    fs::remove_all(dir);
  }
  // Makes a new connection each time and compares both the status line and the complete body, so a
  // cut-off answer counts as not serving.
  bool serves() const {
    std::string answer = raw_get(base, target);
    return answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\n0123456789");
  }
};

TEST(MediaServer, IdleConnectionsHoldNeitherThreadsNorServiceHostage) {
  Served served;
  // One answered request comes before the baseline, so whatever the server sets up on first use is
  // already in both counts.
  ASSERT_TRUE(served.serves());
  size_t threads_before = count_entries("/proc/self/task");
  size_t fds_before = count_entries("/proc/self/fd");
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(served.base);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A thread per connection would add about a thousand here; two extra are tolerated.
  EXPECT_LE(count_entries("/proc/self/task"), threads_before + 2);
  // The client ends hold a thousand descriptors; the server's ends are few.
  EXPECT_LE(count_entries("/proc/self/fd"), fds_before + 1000 + 100);
  EXPECT_TRUE(served.serves());
  for (int fd : idle) ::close(fd);
}

TEST(MediaServer, ServesAgainAfterRunningOutOfDescriptors) {
  Served served;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges. Each accepted connection takes two descriptors here, one at either
  // end, so the 40 spare ones run out long before 200 connections.
  lowered.rlim_cur = count_entries("/proc/self/fd") + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> burst;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(served.base);
    if (fd < 0) break;
    burst.push_back(fd);
  }
  // The server meets the limit while the burst is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The limit is process-wide, so it has to be restored before the next request and before other
  // tests run.
  for (int fd : burst) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  // Fewer than 200 connections shows that the limit was really reached; otherwise the last check
  // would prove nothing.
  EXPECT_LT(burst.size(), 200u);
  EXPECT_TRUE(served.serves());
}

// Everything the server sends until it closes the connection or falls silent for five seconds;
// `closed` tells which.
std::string read_to_end(int fd, bool& closed) {
  std::string got;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as closed because a server dropping a connection with data still under way
    // may cause one. A receive timeout sets another errno and leaves closed false.
    closed = n == 0 || errno == ECONNRESET;
    return got;
  }
}

TEST(MediaServer, DropsSlowHeadsAndStalledReadersButServesSlowReaders) {
  using namespace std::chrono_literals;
  Served served(MediaServerLimits{.head_deadline = 300ms, .send_stall = 300ms});
  // ftruncate gives the file its size without writing data, so even 64 MiB costs next to nothing;
  // the content reads as zeros. The result is the request target for that file.
  auto make_big = [&](const char* name, off_t size) {
    fs::path path = served.video.parent_path() / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return served.base.substr(served.base.find('/', 7)) + percent_encode_component(path.string());
  };
  auto request = [](int fd, const std::string& target) {
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a send on a closed connection into an error; a SIGPIPE would end the
    // whole test program.
    return ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  };

  // A head trickled in a byte at a time, each well within the deadline, is cut all the same.
  int trickle = connect_to(served.base);
  ASSERT_GE(trickle, 0);
  // The closing blank line is left out, so this head is never complete. At 100 ms a byte and a 300
  // ms deadline for the head, the cut is due after a few bytes.
  std::string head = "GET " + served.target + " HTTP/1.1\r\nHost: x\r\n";
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    char byte = 0;
    // While the connection is open and silent, the non-blocking read returns -1. It returns 0 only
    // after an orderly close; a reset shows up as a failing send instead.
    cut = ::send(trickle, &head[i], 1, MSG_NOSIGNAL) != 1 ||
          ::recv(trickle, &byte, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut);
  ::close(trickle);

  // A reader that takes nothing loses its connection: what it then reads falls short of the file.
  const off_t big = 64 << 20;
  int stalled = connect_to(served.base);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(request(stalled, make_big("stalled.mp4", big)));
  // Five times the send_stall limit passes without a read. 64 MiB is meant to be far more than the
  // socket buffers take, so the server cannot finish sending in the meantime.
  std::this_thread::sleep_for(1500ms);
  bool closed = false;
  std::string got = read_to_end(stalled, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(got.size(), static_cast<size_t>(big));
  ::close(stalled);

  // A reader slower than the whole answer's sending time, but never stopping, gets every byte.
  const off_t medium = 8 << 20;
  int slow = connect_to(served.base);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(request(slow, make_big("slow.mp4", medium)));
  std::string whole;
  char buffer[64 * 1024];
  ssize_t n;
  // 8 MiB in pieces of at most 64 KiB needs at least 128 reads, and with 20 ms after each that is
  // over 2.5 seconds. This is far beyond the 300 ms limit, so the limit must apply to a lack of
  // progress and not to the whole answer.
  while ((n = ::recv(slow, buffer, sizeof buffer, 0)) > 0) {
    whole.append(buffer, static_cast<size_t>(n));
    std::this_thread::sleep_for(20ms);
  }
  size_t body = whole.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // The 4 is the length of the blank-line separator between head and body.
  EXPECT_EQ(whole.size() - body - 4, static_cast<size_t>(medium));
  ::close(slow);

  EXPECT_TRUE(served.serves());
}

}  // namespace
}  // namespace shell
