/*
 * Keeps the wake-up as a flag under the mutex, so one sent while nobody waits is found by the next
 * wait.
 */
#include "runtime/wake_signal.h"

namespace tolvaren::runtime {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  changed_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, timeout, [this] { return permit_; });
  // The flag decides, not what ended the wait.
  const bool woken = permit_;
  permit_ = false;
  return woken;
}

}  // namespace tolvaren::runtime
