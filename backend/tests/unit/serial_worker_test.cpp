/*
 * Checks that a SerialWorker runs posted jobs singly, in order and off the caller's thread, that
 * its destructor waits for a running job, and that a throwing job does not stop the ones after it.
 * The tests steer the jobs with promises rather than sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/serial_worker.h"

namespace quenbrix {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInTheOrderPostedOffTheCallersThread) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  std::thread::id ran_on;
  std::promise<void> finished;
  {
    SerialWorker worker;
    for (int i = 0; i < 200; ++i) {
      // The jobs write `order` and `ran_on` with no lock, which holds only while they run singly;
      // `running` is atomic so that an overlap would still be counted as 2.
      ASSERT_TRUE(worker.post([&, i] {
        overlapped |= ++running > 1;
        order.push_back(i);
        ran_on = std::this_thread::get_id();
        --running;
        if (i == 199) {
          finished.set_value();
        }
      }));
    }
    finished.get_future().wait();
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], i);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(SerialWorker, GoingAwayWaitsForTheRunningJob) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  // Declared outside the block so that it outlives the worker and can be joined after it.
  std::thread releaser;
  {
    SerialWorker worker;
    worker.post([&] {
      started.set_value();
      release.get_future().wait();
      finished = true;
    });
    started.get_future().wait();
    // Released whenever; the worker cannot be gone before the job ends.
    releaser = std::thread([&] { release.set_value(); });
  }
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(SerialWorker, AJobThatThrowsLeavesTheNextOnesToRun) {
  std::promise<int> next;
  SerialWorker worker;
  worker.post([] { throw std::runtime_error("broken"); });
  worker.post([&] { next.set_value(7); });
  EXPECT_EQ(next.get_future().get(), 7);
}

} // namespace
} // namespace quenbrix
