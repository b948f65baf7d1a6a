#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenbrix {

// Worker threads for command tasks. A task may hold its thread for minutes (a streamed
// reply, a dialog waiting for the user), so a new worker starts whenever none is idle:
// short commands are never queued behind long ones. Threads are kept for reuse.
class TaskRuntime {
public:
  explicit TaskRuntime(std::size_t max_workers = 256);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Runs the tasks already queued, then joins the workers.
  ~TaskRuntime();

  // Queues the task; an exception thrown by it is caught and written to standard error.
  void spawn(std::function<void()> task);

  std::size_t worker_count() const;

private:
  void work();

  const std::size_t max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

} // namespace quenbrix
