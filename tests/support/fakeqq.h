// The fake QQ service (tests/fakeqq) seen from a C++ test: one server per test process, started on
// first use, whose proxy and CA are installed as the HTTP client's test routing (and put into the
// environment for the processes a test starts).
#pragma once
#include <sys/types.h>

#include <string>

#include "common/json.h"

namespace testsupport {

class FakeQq {
 public:
  // Starts the server on first call (installs the test routing and sets OSTREVANE_TEST_PROXY /
  // OSTREVANE_TEST_CA); throws
  // std::runtime_error when it cannot be started.
  static FakeQq& shared();

  std::string proxy() const { return proxy_; }  // "http://127.0.0.1:PORT"
  std::string ca() const { return ca_; }        // PEM file of the test CA
  int port() const { return port_; }

  // Forget scripts, scenario state and the request log.
  void reset();
  // Deep-merged into the scenario state the route plugins read.
  void set_state(const common::Json& state);
  // One script object (or an array of them): {"host","path","match"?,"answers":[…],"repeat"?}.
  void script(const common::Json& script);
  // The scenario state as the route plugins left it.
  common::Json state();
  // [{"method","url","headers":[[name,value],…],"body","bodyBase64"}] in arrival order.
  common::Json requests();

  FakeQq(const FakeQq&) = delete;
  FakeQq& operator=(const FakeQq&) = delete;
  ~FakeQq();

 private:
  FakeQq();
  std::string control(const char* method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // held open: the server exits when this process goes away
  int stdout_fd_ = -1;  // held open so a late write by the server never meets a closed pipe
  int port_ = 0;
  std::string proxy_;
  std::string ca_;
};

}  // namespace testsupport
