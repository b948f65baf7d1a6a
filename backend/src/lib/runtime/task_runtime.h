#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quenbrix {

// Runs `task` on this thread; an exception it throws is caught and written to standard error,
// so none escapes a worker.
void run_caught(const std::function<void()>& task);

// Worker threads for command tasks. A task may hold its thread for minutes (a streamed
// reply, a dialog waiting for the user), so a new worker starts whenever none is idle:
// short commands are never queued behind long ones. Threads are kept for reuse.
class TaskRuntime {
public:
  // Starts one worker thread; throws std::system_error when the system gives none.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  explicit TaskRuntime(std::size_t max_workers = 256, ThreadStarter start_thread = {});
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Drops the timers not yet due, runs the tasks already queued, then joins the workers.
  ~TaskRuntime();

  // Queues the task; an exception thrown by it is caught and written to standard error.
  // Fails, with nothing queued, when the task needs a new worker and no thread can be
  // started for it.
  Status spawn(std::function<void()> task);

  // Queues the task once `delay` has passed. No thread waits for it meanwhile: one timer
  // thread keeps every pending timer, so a task that polls every few seconds for minutes
  // holds a worker only while it runs.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

  std::size_t worker_count() const;
  // Workers running a task now.
  std::size_t busy_workers() const;
  // Timers set and not yet due.
  std::size_t pending_timers() const;

private:
  using Clock = std::chrono::steady_clock;

  void work();
  void run_timers();

  const std::size_t max_workers_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;

  // Due time and the order they were set in, so that equal times keep their order.
  mutable std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t timers_set_ = 0;
  std::thread timer_thread_;
  bool timers_stopping_ = false;
};

} // namespace quenbrix
