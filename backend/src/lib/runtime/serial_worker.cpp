#include "runtime/serial_worker.h"

#include <cstdio>
#include <exception>
#include <system_error>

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
    try {
      job();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "a background job failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "a background job failed\n");
    }
  }
}

} // namespace quenbrix
