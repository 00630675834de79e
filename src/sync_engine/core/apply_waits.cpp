/*
 * Builds the sleeps a batch waits with. Given a flag, both sleeps and the stop query share it;
 * without one the query stays empty, so `stopping()` is false.
 */
#include "sync_engine/core/apply_waits.h"

#include <thread>

namespace tolvaren::sync_engine {

namespace {

// How often a real wait looks at the stop request.
constexpr std::chrono::milliseconds kStopCheck{50};

}  // namespace

ApplyWaits ApplyWaits::real(std::shared_ptr<const std::atomic<bool>> stop) {
  if (!stop) {
    const auto sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    return ApplyWaits{sleep, sleep};
  }
  const auto sleep = [stop](std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stop->load()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      // Slices the wait: 120 ms sleeps 50, 50, then 20, reading the flag before each slice.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheck));
    }
  };
  return ApplyWaits{sleep, sleep, [stop] { return stop->load(); }};
}

}  // namespace tolvaren::sync_engine
