// A small HTTP server on 127.0.0.1 for cached videos: the web view's video player cannot read a
// custom scheme, but plays and seeks from HTTP byte ranges. It serves only the asset scope, only
// under a secret path prefix chosen at random for each run.
//
// Any local process can connect, so everything a connection can hold is bounded: one thread
// serves every connection, a request head must arrive whole within a deadline, a reader that
// stops taking bytes is dropped, and past a fixed number of connections the least active one is
// closed to make room.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "shell/assets.h"

namespace shell {

struct MediaServerLimits {
  // From the moment a connection waits for a request (accepted, or done with the previous one)
  // until its head is complete; an idle kept-alive connection is closed when it runs out.
  std::chrono::milliseconds head_deadline{30'000};
  // How long an answer may go without a single byte taken by the reader. A player that reads
  // slowly keeps its connection; one that stopped reading altogether gives it up. Generous, since
  // a paused player also stops reading, and a stalled connection holds no thread, only a place
  // among the connections that goes first when a new one needs it.
  std::chrono::milliseconds send_stall{5 * 60'000};
  size_t max_connections = 64;
};

class MediaServer {
 public:
  explicit MediaServer(const AssetScope& scope, MediaServerLimits limits = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  Result<void> start();
  void stop();
  // "http://127.0.0.1:PORT/SECRET/" — an encoded file path follows it.
  std::string base_url() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread loop_thread_;
};

}  // namespace shell
