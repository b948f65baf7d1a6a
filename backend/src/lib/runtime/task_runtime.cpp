#include "runtime/task_runtime.h"

#include <cstdio>
#include <exception>

namespace quenbrix {

TaskRuntime::TaskRuntime(std::size_t max_workers, ThreadStarter start_thread)
    : max_workers_(max_workers), start_thread_(std::move(start_thread)) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard guard(timer_mutex_);
    timers_stopping_ = true;
  }
  timer_wake_.notify_all();
  if (timer_thread_.joinable()) {
    timer_thread_.join();
  }
  {
    std::lock_guard guard(timer_mutex_);
    timers_.clear();
  }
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

void TaskRuntime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard guard(timer_mutex_);
  if (timers_stopping_) {
    return;
  }
  // The thread first: when it cannot start, the task goes back to the caller's stack unset.
  if (!timer_thread_.joinable()) {
    timer_thread_ = std::thread([this] { run_timers(); });
  }
  timers_.emplace(std::make_pair(Clock::now() + delay, timers_set_++), std::move(task));
  timer_wake_.notify_one();
}

std::size_t TaskRuntime::worker_count() const {
  std::lock_guard guard(mutex_);
  return workers_.size();
}

std::size_t TaskRuntime::busy_workers() const {
  std::lock_guard guard(mutex_);
  return workers_.size() - idle_;
}

std::size_t TaskRuntime::pending_timers() const {
  std::lock_guard guard(timer_mutex_);
  return timers_.size();
}

void TaskRuntime::run_timers() {
  std::unique_lock lock(timer_mutex_);
  while (!timers_stopping_) {
    if (timers_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    const auto first = timers_.begin();
    if (Clock::now() < first->first.first) {
      timer_wake_.wait_until(lock, first->first.first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    // A task no worker can take is dropped here; a deferred command's reply answers on its own
    // when its last holder goes.
    (void)spawn(std::move(task));
    lock.lock();
  }
}

void run_caught(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a task failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "a task failed\n");
  }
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
    run_caught(task);
    lock.lock();
  }
}

} // namespace quenbrix
