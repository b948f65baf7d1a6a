#include "runtime/task_runtime.h"

#include <cstdio>
#include <exception>

namespace quenbrix {

TaskRuntime::TaskRuntime(std::size_t max_workers) : max_workers_(max_workers) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard guard(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard guard(mutex_);
  return workers_.size();
}

void TaskRuntime::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      return; // stopping and nothing left
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "a task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "a task failed\n");
    }
    lock.lock();
  }
}

} // namespace quenbrix
