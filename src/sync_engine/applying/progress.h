#pragma once
// What a running batch reports of its copies, as the run's callers receive it.
#include <cstdint>
#include <functional>
#include <string>

namespace tolvaren::sync_engine {

// One "sync:progress" report.
struct ProgressReport {
  std::string current_file;
  std::string direction;
  std::uint64_t file_bytes = 0;  // done of the current file
  std::uint64_t file_size = 0;
  double speed = 0;
  std::uint64_t bytes_done = 0;   // of the whole batch, as rclone counts its group
  std::uint64_t batch_bytes = 0;  // the batch byte total
};

// Called by every copy task, from any thread at once: implementations must be
// thread-safe. Shared by the caller and the tasks.
using BatchProgressCallback = std::function<void(const ProgressReport&)>;

}  // namespace tolvaren::sync_engine
