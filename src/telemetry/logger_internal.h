#pragma once
// State shared by the log writer and the debug-log maintenance.
#include <filesystem>
#include <mutex>
#include <optional>

namespace tolvaren::telemetry::detail {

// The open `debug.log`, shared by the writer and rotation. The mutex is held
// only for one append or one swap of the descriptor; no record is ever written
// while it is held.
struct LogFileSlot {
  std::mutex mutex;
  int fd = -1;  // -1: no file (it could not be opened)
};

// Both are set once by `init_logger`; null/none before it.
LogFileSlot* file_slot();
const std::optional<std::filesystem::path>& installed_path();

}  // namespace tolvaren::telemetry::detail
