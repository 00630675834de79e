/*
 * Checks from outside how many tasks run at once, that blocking work takes no worker, and that
 * neither destruction nor an exception costs a later task. Results come back through atomics,
 * which are polled up to a ten-second deadline or read once the destructor has returned.
 */
#include "runtime/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace tolvaren::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, RunsFourTasksAtOnceByDefault) {
  TaskRuntime runtime;
  EXPECT_EQ(runtime.worker_count(), 4u);
  // Each task waits until all four run: only four parallel workers get past it.
  std::latch all_running(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      all_running.arrive_and_wait();
      ++done;
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 4);
}

TEST(TaskRuntime, ABlockingTaskHoldsNoWorker) {
  // With a single worker the proof is strict: had the blocking task taken it, the short task could
  // not run before `release`, which is set only after the check.
  TaskRuntime runtime(1);
  std::atomic<bool> release{false};
  std::atomic<bool> short_task_ran{false};
  ASSERT_TRUE(runtime.spawn_blocking([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(runtime.spawn([&] { short_task_ran = true; }));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!short_task_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(short_task_ran);
  // Needed before the scope ends, since the destructor waits for the blocking task.
  release = true;
}

TEST(TaskRuntime, DestructionFinishesQueuedAndRunningTasks) {
  std::atomic<int> done{0};
  {
    // One worker makes the tasks queue up; 20 of them and the blocking one give 21.
    TaskRuntime runtime(1);
    for (int i = 0; i < 20; ++i) runtime.spawn([&] { ++done; });
    runtime.spawn_blocking([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
  }
  EXPECT_EQ(done, 21);
}

TEST(TaskRuntime, AThrowingTaskLeavesTheWorkerServing) {
  // If the exception ended the only worker, nobody would be left to run the second task.
  TaskRuntime runtime(1);
  runtime.spawn([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tolvaren::runtime
