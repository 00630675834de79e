#pragma once
// How applying a batch waits: between two polls of one rclone job and before
// a retry. Tests shorten them; production uses real sleeps. The orchestrator
// holds one set for every batch it applies.
#include <chrono>
#include <functional>

namespace tolvaren::sync_engine {

struct ApplyWaits {
  std::function<void(std::chrono::milliseconds)> poll_sleep;
  std::function<void(std::chrono::milliseconds)> retry_sleep;
  static ApplyWaits real();
};

}  // namespace tolvaren::sync_engine
