// A small HTTP server on 127.0.0.1 for cached videos: the web view's video player cannot read a
// custom scheme, but plays and seeks from HTTP byte ranges. It serves only the asset scope, only
// under a secret path prefix chosen at random for each run.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "shell/assets.h"

namespace shell {

class MediaServer {
 public:
  explicit MediaServer(const AssetScope& scope);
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
  std::thread accept_thread_;
};

}  // namespace shell
