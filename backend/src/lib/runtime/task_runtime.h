#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace quenbrix {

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
  // Runs the tasks already queued, then joins the workers.
  ~TaskRuntime();

  // Queues the task; an exception thrown by it is caught and written to standard error.
  // Fails, with nothing queued, when the task needs a new worker and no thread can be
  // started for it.
  Status spawn(std::function<void()> task);

  std::size_t worker_count() const;

private:
  void work();

  const std::size_t max_workers_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

} // namespace quenbrix
