/*
 * Supplies the production waits: both block the calling thread for the time given.
 */
#include "sync_engine/apply_waits.h"

#include <thread>

namespace tolvaren::sync_engine {

ApplyWaits ApplyWaits::real() {
  const auto sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return ApplyWaits{sleep, sleep};
}

}  // namespace tolvaren::sync_engine
