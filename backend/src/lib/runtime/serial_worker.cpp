/*
 * Feeds one thread from a queue: posting adds at the back, the loop takes from the front, and the
 * destructor ends it. The mutex guards the queue and the stop flag but is released while a job
 * runs, so more jobs can be posted meanwhile.
 */
#include "runtime/serial_worker.h"

#include <system_error>

#include "runtime/task_runtime.h"

namespace quenbrix {

SerialWorker::~SerialWorker() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (!thread_.joinable()) {
      try {
        // The new thread blocks on the mutex held here until the job below is queued.
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void SerialWorker::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_caught(job);
  }
}

} // namespace quenbrix
