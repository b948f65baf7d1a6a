#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quenbrix {

// Runs jobs one at a time, in the order they were posted, on a thread of its own that starts
// with the first job.
class SerialWorker {
public:
  SerialWorker() = default;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Drops the jobs not yet started and waits for the one running.
  ~SerialWorker();

  // An exception thrown by the job is caught and written to standard error. False, with
  // nothing queued, when the system gives no thread for the first job.
  bool post(std::function<void()> job);

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace quenbrix
