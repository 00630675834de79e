#pragma once
// A wake-up with a single permit, for a background loop that sleeps between
// passes: `notify` leaves one permit, and the loop's next wait takes it and
// ends at once. Several notifications before that wait count as one, so a
// burst of events costs the loop one extra pass.
//
// Thread-safe. `notify` never blocks for longer than one short lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tolvaren::runtime {

class WakeSignal {
 public:
  void notify();
  // Waits until a permit is there (and takes it), `timeout` has passed, or a
  // stop is requested. True only when a permit ended the wait.
  bool wait_for(std::chrono::steady_clock::duration timeout, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool permit_ = false;  // guarded by mutex_
};

}  // namespace tolvaren::runtime
