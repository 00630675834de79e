#pragma once
// Maintenance of `debug.log`: emptying, rotation and its size and path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tolvaren::telemetry {

inline constexpr std::uint64_t kDebugLogRotateBytes = 10ull * 1024 * 1024;

// The path of `debug.log`, or none before the logger is installed.
std::optional<std::filesystem::path> debug_log_path();

// Empties `debug.log` (creating it when missing). Succeeds without doing
// anything before the logger is installed; otherwise returns the system's
// error text on failure. The logger keeps appending to the emptied file.
Result<void, std::string> truncate_debug_log();

// When `debug.log` has reached `limit_bytes`, moves it to `debug.log.1`
// (replacing the older one) and continues in a fresh file. Failures are logged
// as warnings; nothing is reported to the caller.
void rotate_debug_log(std::uint64_t limit_bytes);

// The size of `debug.log` in bytes, or none when unknown.
std::optional<std::uint64_t> debug_log_size();

}  // namespace tolvaren::telemetry
