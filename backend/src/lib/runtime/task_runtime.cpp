#include "runtime/task_runtime.h"

#include <cstdio>
#include <exception>

namespace quenbrix {

TaskRuntime::TaskRuntime(std::size_t max_workers, ThreadStarter start_thread)
    : max_workers_(max_workers), start_thread_(std::move(start_thread)) {}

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

Status TaskRuntime::spawn(std::function<void()> task) {
  std::lock_guard guard(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_.size() < max_workers_) {
    try {
      workers_.reserve(workers_.size() + 1); // so a started thread is always kept
      std::function<void()> body = [this] { work(); };
      workers_.push_back(start_thread_ ? start_thread_(std::move(body))
                                       : std::thread(std::move(body)));
    } catch (const std::exception& error) {
      // Out of threads (or of memory for one): the caller answers with the text; the task
      // is not left waiting for a worker that may never be free.
      queue_.pop_back();
      return fail(std::string("could not start a thread for the command: ") + error.what());
    }
  } else {
    wake_.notify_one();
  }
  return {};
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
