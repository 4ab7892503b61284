/*
 * Runs a Node server as a child process and drives it over loopback HTTP. The constructor connects
 * two pipes to the child's stdin and stdout, spawns it, and blocks until one JSON line on stdout
 * gives the port, proxy and CA. It then publishes that routing to this process and its
 * environment. After that, the public calls go through control(), which turns transport errors and
 * any status but 200 into exceptions. The destructor stops the child and reaps it.
 */
#include "support/fakeqq.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/http.h"

extern char** environ;

namespace testsupport {
namespace {

// Collects output until the first newline and returns the text before it, dropping whatever
// arrived behind it. A line may come in pieces: '{"port":' followed by '81}' and a newline yields
// '{"port":81}'.
std::string read_ready_line(int fd) {
  using namespace std::chrono;
  // Generating the certificates takes a moment; a slow machine gets plenty of slack.
  const auto deadline = steady_clock::now() + seconds(60);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // The remaining time is worked out afresh on each pass, so partial output does not restart the
    // budget: 20 s in, poll gets about 40000 ms.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) throw std::runtime_error("fake QQ service: no ready line within 60 s");
    pollfd p{fd, POLLIN, 0};
    // A signal can interrupt poll; going round again recomputes the time left.
    if (poll(&p, 1, static_cast<int>(left)) < 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file means no process holds the write end any more. The partial text goes into the
    // message as a clue.
    if (n == 0) throw std::runtime_error("fake QQ service exited before it was ready: " + line);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// libcurl treats a return value other than the byte count it passed as a write error and aborts
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

// The static is built on the first call and destroyed at normal process exit. If the constructor
// throws, the next call tries again.
FakeQq& FakeQq::shared() {
  static FakeQq instance;
  return instance;
}

FakeQq::FakeQq() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If it inherited the write end of
  // its own stdin, it would not see end of file when this process goes away.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("fake QQ service: pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("fake QQ service: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = std::string(OSTREVANE_SOURCE_DIR) + "/tests/fakeqq/server.mjs";
  char node[] = "node";
  std::string script_arg = script;
  char* argv[] = {node, script_arg.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The child has its own copy. Keeping this one open would stop read_ready_line from seeing end
  // of file when the child dies.
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) throw std::runtime_error("fake QQ service: cannot start node");

  const auto ready = common::parse_json(read_ready_line(stdout_fd_));
  if (!ready || !ready->is_object() || !(*ready)["port"].is_number_integer() ||
      !(*ready)["proxy"].is_string() || !(*ready)["ca"].is_string()) {
    throw std::runtime_error("fake QQ service: unreadable ready line");
  }
  port_ = (*ready)["port"].get<int>();
  proxy_ = (*ready)["proxy"].get<std::string>();
  ca_ = (*ready)["ca"].get<std::string>();
  // The final 1 replaces an inherited value. Processes started later inherit these variables,
  // while set_test_network covers this one.
  setenv("OSTREVANE_TEST_PROXY", proxy_.c_str(), 1);
  setenv("OSTREVANE_TEST_CA", ca_.c_str(), 1);
  common::http::set_test_network(common::http::TestNetwork{proxy_, ca_});
}

FakeQq::~FakeQq() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting reaps the child, and stdout is closed only afterwards.
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string FakeQq::control(const char* method, const std::string& path, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_slist* headers = nullptr;
  // Any method other than POST is sent as libcurl's default GET, and body is ignored.
  if (std::string_view(method) == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // libcurl would stop at the first NUL.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  // The list has to outlive the transfer, and is freed here ahead of the throws below.
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    throw std::runtime_error("fake QQ control " + path + ": " + curl_easy_strerror(rc));
  }
  if (status != 200) {
    throw std::runtime_error("fake QQ control " + path + ": HTTP " + std::to_string(status) + " " +
                             answer);
  }
  return answer;
}

void FakeQq::reset() { control("POST", "/__control/reset", "{}"); }

void FakeQq::set_state(const common::Json& state) {
  control("POST", "/__control/state", common::write_json(state));
}

void FakeQq::script(const common::Json& script) {
  control("POST", "/__control/script", common::write_json(script));
}

common::Json FakeQq::state() {
  auto parsed = common::parse_json(control("GET", "/__control/state", ""));
  // control() has already thrown on a failed request, so this means a 200 answer that did not
  // parse.
  if (!parsed) throw std::runtime_error("fake QQ control: unreadable state");
  return std::move(*parsed);
}

common::Json FakeQq::requests() {
  auto parsed = common::parse_json(control("GET", "/__control/requests", ""));
  if (!parsed) throw std::runtime_error("fake QQ control: unreadable request log");
  return std::move(*parsed);
}

}  // namespace testsupport
