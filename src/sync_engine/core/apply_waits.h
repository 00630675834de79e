#pragma once
// How applying a batch waits: between two polls of one rclone job and before
// a retry. Tests shorten them; production uses real sleeps. The orchestrator
// holds one set for every batch it applies.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tolvaren::sync_engine {

struct ApplyWaits {
  std::function<void(std::chrono::milliseconds)> poll_sleep;
  std::function<void(std::chrono::milliseconds)> retry_sleep;
  // Whether the application asked its runs to stop (it is quitting): no
  // transfer starts or is tried again after that, and a running rclone job is
  // stopped at its next poll. None: never.
  std::function<bool()> stop_requested{};

  bool stopping() const { return stop_requested && stop_requested(); }

  // Real sleeps. With `stop`, a wait ends early once it is set, so that a
  // stop request is seen within a moment, not after a poll's whole wait.
  static ApplyWaits real(std::shared_ptr<const std::atomic<bool>> stop = nullptr);
};

}  // namespace tolvaren::sync_engine
