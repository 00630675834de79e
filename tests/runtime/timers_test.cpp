#include "runtime/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvaren::runtime {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Timers, AOneShotTimerFiresOnceAfterItsDelay) {
  Timers timers;
  std::atomic<int> fired{0};
  const auto start = Clock::now();
  std::atomic<Clock::time_point> at{};
  timers.after(50ms, [&] {
    at = Clock::now();
    ++fired;
  });
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  EXPECT_GE(at.load() - start, 50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 1);
}

TEST(Timers, ACancelledTimerNeverFires) {
  Timers timers;
  std::atomic<bool> fired{false};
  auto handle = timers.after(50ms, [&] { fired = true; });
  handle.cancel();
  handle.cancel();  // twice is harmless
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(fired);
}

TEST(Timers, TimersFireInTheOrderOfTheirDeadlines) {
  Timers timers;
  std::mutex mutex;
  std::vector<int> order;
  for (int i : {3, 1, 2}) {
    timers.after(i * 30ms, [&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timers, APeriodicTimerTicksAtOnceAndCatchesUpLateTicks) {
  Timers timers;
  std::atomic<int> ticks{0};
  const auto start = Clock::now();
  std::atomic<Clock::time_point> first{};
  auto handle = timers.every(50ms, [&] {
    if (ticks++ == 0) {
      first = Clock::now();
      std::this_thread::sleep_for(300ms);  // six ticks late
    }
  });
  ASSERT_TRUE(eventually([&] { return ticks >= 7; }));
  EXPECT_LT(first.load() - start, 50ms);
  // Seven ticks are due by 300 ms: the late ones came one after the other at
  // once; shifted behind the slow tick they would take until 600 ms.
  EXPECT_LT(Clock::now() - start, 500ms);
  handle.cancel();
  const int after_cancel = ticks;
  std::this_thread::sleep_for(80ms);
  EXPECT_LE(ticks, after_cancel + 1);
}

}  // namespace
}  // namespace tolvaren::runtime

namespace tolvaren::runtime {
namespace {

// Handles outlive their timers in the watcher's and the scheduler's records;
// cancelling them then must not touch the gone timers (the sanitizer run
// catches a use after free).
TEST(Timers, HandlesMayBeCancelledAfterTheirTimersAreGone) {
  TimerHandle fired;
  TimerHandle pending;
  {
    Timers timers;
    std::atomic<bool> done{false};
    fired = timers.after(std::chrono::milliseconds(1), [&] { done = true; });
    pending = timers.after(std::chrono::hours(1), [] {});
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fired.cancel();
  pending.cancel();
}

}  // namespace
}  // namespace tolvaren::runtime
