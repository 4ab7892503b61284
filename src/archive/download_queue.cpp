/*
 * Lets calls for the same file share one download and its result. board stores each reply under
 * the key and gives a Flight only to the first caller, who passes it with a job to run_picture or
 * run_video. The worker then lands the flight, which takes the waiting replies out of flights_ and
 * answers them.
 */
#include "archive/download_queue.h"

#include <exception>
#include <utility>

namespace archive {

DownloadQueue::Flight::Flight(DownloadQueue& queue, std::string key, std::string command)
    : queue_(queue), key_(std::move(key)), command_(std::move(command)) {}

DownloadQueue::Flight::~Flight() {
  // Without this, a flight dropped before its job ran would leave its callers waiting and its key
  // taken.
  if (!landed_) land(fail("command " + command_ + " failed unexpectedly"));
}

void DownloadQueue::Flight::land(Result<std::string> result) {
  // Only the first landing goes on; a second could otherwise answer replies gathered by a newer
  // flight under the same key.
  if (landed_.exchange(true)) return;
  std::vector<DownloadReply> replies;
  {
    std::lock_guard lock(queue_.mutex_);
    auto found = queue_.flights_.find(key_);
    if (found != queue_.flights_.end()) {
      replies = std::move(found->second);
      // Removed under the same lock as the replies are taken, so a later call starts a new flight.
      queue_.flights_.erase(found);
    }
  }
  // Answered outside the lock: a reply may start the next call for the same file.
  for (DownloadReply& reply : replies) {
    try {
      reply(result);
    } catch (...) {
      // One caller that cannot take its answer must not cost the others theirs.
    }
  }
}

DownloadQueue::DownloadQueue() = default;

// Set before the pools are destroyed, so that workers reaching queued pictures already see it.
DownloadQueue::~DownloadQueue() { closed_ = true; }

std::shared_ptr<DownloadQueue::Flight> DownloadQueue::board(const std::string& key,
                                                            std::string command,
                                                            DownloadReply reply) {
  std::lock_guard lock(mutex_);
  auto [entry, created] = flights_.try_emplace(key);
  entry->second.push_back(std::move(reply));
  if (!created) return nullptr;
  return std::make_shared<Flight>(*this, key, std::move(command));
}

void DownloadQueue::run(common::WorkerPool& pool, std::shared_ptr<Flight> flight,
                        std::function<Result<std::string>()> job, bool stops_when_closed) {
  pool.post([this, flight = std::move(flight), job = std::move(job), stops_when_closed] {
    if (stops_when_closed && closed_) return flight->land(fail("图片下载队列已关闭"));
    try {
      flight->land(job());
    } catch (const std::exception& e) {
      flight->land(fail("command " + flight->command() + " failed unexpectedly: " + e.what()));
    }
  });
}

void DownloadQueue::run_picture(std::shared_ptr<Flight> flight,
                                std::function<Result<std::string>()> job) {
  run(pictures_, std::move(flight), std::move(job), true);
}

void DownloadQueue::run_video(std::shared_ptr<Flight> flight,
                              std::function<Result<std::string>()> job) {
  run(videos_, std::move(flight), std::move(job), false);
}

void DownloadQueue::once_per_folder(const std::filesystem::path& folder,
                                    const std::function<void()>& clean) {
  std::lock_guard lock(folders_mutex_);
  if (!cleaned_folders_.insert(folder).second) return;
  // Runs with folders_mutex_ held, so clean must not call once_per_folder itself.
  clean();
}

}  // namespace archive
