// HTTP over libcurl. Sends exactly the caller's headers in the caller's order (plus the client's
// defaults not overridden), follows redirects only when asked, limits protocols to http/https, and
// tells time-outs and connection failures apart from other send failures.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header (case-insensitive name), if any.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
// Every value of a header, in wire order.
std::vector<std::string> header_values(const Headers& headers, std::string_view name);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(int status);
// The standard reason phrase alone ("Not Found"); nullopt for a code without one.
std::optional<std::string_view> reason_phrase(int status);

struct ClientOptions {
  int max_redirects = 0;  // 0: a 3xx is the answer
  int64_t connect_timeout_ms = 15000;
  int64_t total_timeout_ms = 35000;  // 0: none
  // Sent unless the request sets a header of the same name.
  Headers default_headers;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Stop reading once the body grows past this many bytes (the failure kind is TooLarge).
  std::optional<uint64_t> max_body_bytes;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // wire order; of the final response when redirects were followed
  std::string url;  // the final URL
  std::optional<uint64_t> content_length;
  std::string content_type;  // empty when none
};

struct Response : ResponseHead {
  std::string body;
};

struct Failure {
  enum class Kind { Timeout, Connect, Send, Body, TooLarge, Aborted };
  Kind kind = Kind::Send;
  // The client's own description, for messages that wrap it.
  std::string message;
  // Set once the head had arrived (Body, TooLarge, Aborted and time-outs while reading).
  std::optional<ResponseHead> head;
  uint64_t bytes_received = 0;
};

// Streaming callbacks: on_head sees the head before any body byte and may refuse it (return false
// → Failure Kind::Aborted); on_chunk gets every body piece with the running count.
struct StreamHandlers {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view chunk, uint64_t received_so_far)> on_chunk;
};

// Routing through the fake QQ service: every connection goes through `proxy` (e.g.
// http://127.0.0.1:PORT) and TLS peers are checked against the authority in the PEM file
// `ca_file`; requests keep their real URLs. Empty fields are not applied.
struct TestNetwork {
  std::string proxy;
  std::string ca_file;
};
// Installs (nullopt: removes) the routing for every client of the process. Only a process
// started with --automation and the test programs install it: whoever can set a user's
// environment must not receive the session's cookies nor be trusted as every QQ host.
void set_test_network(std::optional<TestNetwork> network);
// OSTREVANE_TEST_PROXY and OSTREVANE_TEST_CA, for those two callers alone; nullopt when both
// are unset or empty.
std::optional<TestNetwork> test_network_from_environment();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Whole body in memory.
  std::expected<Response, Failure> send(const Request& request) const;
  // Body handed piece by piece; the returned head is that of the final response.
  std::expected<ResponseHead, Failure> send_streaming(const Request& request,
                                                      const StreamHandlers& handlers) const;
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace common::http
