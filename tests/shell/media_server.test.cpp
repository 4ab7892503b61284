#include "shell/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace shell {
namespace {
namespace fs = std::filesystem;

// One raw HTTP exchange; the server closes after answering a "Connection: close" request.
std::string raw_get(const std::string& base_url, const std::string& target,
                    const std::string& extra = "") {
  int port = std::stoi(base_url.substr(std::string("http://127.0.0.1:").size()));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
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

  std::string part =
      raw_get(base, prefix + percent_encode_component(video), "Range: bytes=12-14\r\n");
  EXPECT_TRUE(part.starts_with("HTTP/1.1 206 Partial Content\r\n")) << part;
  EXPECT_NE(part.find("Content-Range: bytes 12-14/22\r\n"), std::string::npos);
  EXPECT_TRUE(part.ends_with("\r\n\r\n012")) << part;

  std::string beyond =
      raw_get(base, prefix + percent_encode_component(video), "Range: bytes=22-\r\n");
  EXPECT_TRUE(beyond.starts_with("HTTP/1.1 416 ")) << beyond;
  EXPECT_NE(beyond.find("Content-Range: bytes */22\r\n"), std::string::npos);

  struct Refused {
    std::string target;
    std::string status;
  };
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
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  }
  server.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace shell
