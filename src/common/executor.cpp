#include "common/executor.h"

namespace common {

void Executor::spawn(std::function<void()> task) {
  std::thread([task = std::move(task)]() {
    try {
      task();
    } catch (...) {
      // A task answers its caller itself; an escaped exception must not end the process.
    }
  }).detach();
}

}  // namespace common
