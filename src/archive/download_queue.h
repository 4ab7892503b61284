// Where archived pictures and videos download: on workers of their own, so that a download, or a
// wait for one, never holds a worker another command needs; at most four pictures at once with the
// rest queued in arrival order; and one download per file however many calls ask for it.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/result.h"

namespace archive {

// Receives a download's answer, from whichever thread ends it.
using DownloadReply = std::function<void(Result<std::string>)>;

class DownloadQueue {
 public:
  // The download of one file and every call waiting for it. Each reply is answered once, with the
  // result the flight lands with; a flight nobody landed answers a failure when it is dropped.
  class Flight {
   public:
    Flight(DownloadQueue& queue, std::string key, std::string command);
    ~Flight();
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    void land(Result<std::string> result);
    const std::string& command() const { return command_; }

   private:
    DownloadQueue& queue_;
    const std::string key_;
    const std::string command_;
    std::atomic_bool landed_{false};
  };

  DownloadQueue();
  // Pictures still queued answer "图片下载队列已关闭"; downloads under way run to their end.
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // The reply boards the flight of this file: a new one, handed back for the caller to run and
  // land, or the one in flight (then nullptr, and the reply waits for that flight's result).
  std::shared_ptr<Flight> board(const std::string& key, std::string command, DownloadReply reply);
  // Run the job on the pictures' four workers or on the videos' own, then land the flight with
  // its result (a throw lands it as a failure).
  void run_picture(std::shared_ptr<Flight> flight, std::function<Result<std::string>()> job);
  void run_video(std::shared_ptr<Flight> flight, std::function<Result<std::string>()> job);
  // Runs `clean` the first time a download needs the folder; later callers wait until it is done.
  void once_per_folder(const std::filesystem::path& folder, const std::function<void()>& clean);

  // Picture downloads waiting for one of the four workers.
  size_t pictures_waiting() const { return pictures_.waiting(); }

  static constexpr size_t kPictureWorkers = 4;
  static constexpr size_t kVideoWorkers = 16;

 private:
  void run(common::WorkerPool& pool, std::shared_ptr<Flight> flight,
           std::function<Result<std::string>()> job, bool stops_when_closed);

  std::mutex mutex_;
  std::map<std::string, std::vector<DownloadReply>> flights_;  // guarded by mutex_
  std::mutex folders_mutex_;
  std::set<std::filesystem::path> cleaned_folders_;  // guarded by folders_mutex_
  std::atomic_bool closed_{false};
  // Last, so that their workers are joined before anything they use goes.
  common::WorkerPool pictures_{kPictureWorkers};
  common::WorkerPool videos_{kVideoWorkers};
};

}  // namespace archive
