#include "test_support/main_loop.h"

#include <glib.h>

#include <thread>

namespace tolvaren::testing {

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Not blocking: work from other threads arrives as idle sources, which
    // would wake a blocking iteration, but a condition on another thread's
    // state would not.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void run_main_loop_for(std::chrono::milliseconds duration) {
  (void)run_main_loop_until([] { return false; }, duration);
}

}  // namespace tolvaren::testing
