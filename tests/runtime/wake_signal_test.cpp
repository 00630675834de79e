/*
 * Checks a signal that holds at most one permit: notify stores it, wait_for uses it up and returns
 * true, while a timeout or a stop gives false.
 */
#include "runtime/wake_signal.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvaren::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeSignal, APermitGivenBeforeTheWaitEndsItAtOnceAndSeveralCountAsOne) {
  WakeSignal signal;
  signal.notify();
  signal.notify();
  const auto start = Clock::now();
  EXPECT_TRUE(signal.wait_for(10s, {}));
  // Half the limit separates an immediate return from a timeout, even on a slow machine.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(signal.wait_for(20ms, {})) << "the second notification was not kept";
}

TEST(WakeSignal, ANotificationDuringTheWaitEndsIt) {
  WakeSignal signal;
  // Declared after the signal, so it is joined before the signal is destroyed.
  std::jthread waker([&] {
    std::this_thread::sleep_for(50ms);
    signal.notify();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(signal.wait_for(10s, {}));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WakeSignal, ATimeoutOrAStopEndsTheWaitWithoutAPermit) {
  WakeSignal signal;
  const auto start = Clock::now();
  // An empty stop token never asks for a stop.
  EXPECT_FALSE(signal.wait_for(30ms, {}));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(signal.wait_for(10s, stop.get_token()));
}

}  // namespace
}  // namespace tolvaren::runtime
