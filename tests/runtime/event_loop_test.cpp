/*
 * Posts jobs from the test thread and checks that a single loop thread runs them in order,
 * survives one that throws and empties its queue on destruction.
 */
#include "runtime/event_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace tolvaren::runtime {
namespace {

TEST(EventLoop, RunsJobsOneAfterAnotherInPostingOrderOnItsOwnThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<bool> on_loop;
  {
    // The records are declared outside this scope, so jobs still running during destruction can
    // write to them, and they are complete when read below.
    EventLoop loop;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(loop.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        on_loop.push_back(loop.on_loop_thread());
      }));
    }
    EXPECT_FALSE(loop.on_loop_thread());
  }  // destruction runs what is queued
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (bool b : on_loop) EXPECT_TRUE(b);
}

TEST(EventLoop, AThrowingJobDoesNotStopLaterJobs) {
  EventLoop loop;
  loop.post([] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  loop.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvaren::runtime
