#pragma once
// The process-wide logger. Every record goes to standard error and, while the
// debug-log flag is on, is also appended to `debug.log` in the app data folder.
//
// Record layout (the same in both places), one record per line:
//   [2026-03-01T08:15:30.042Z INFO  tolvaren_lib::telemetry] message
// A line end inside the message is followed by four spaces of indentation.
//
// The level filter comes from TOLVAREN_LOG ("debug", or directives such as
// "info,rclone_rc=debug"; default "info"); TOLVAREN_LOG_STYLE=always colours
// the brackets and the level. Records issued before `init_logger` are dropped.
//
// Thread-safe: records may be written from any thread.
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace tolvaren::telemetry {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the logger once per process; later calls do nothing. A `debug.log`
// that cannot be opened is not an error: records then reach standard error only.
void init_logger(const std::filesystem::path& app_data_folder);

// Replaces the level filter (same syntax as TOLVAREN_LOG).
void set_level_filter(std::string_view filter_text);

// Switches the copy of every record into `debug.log`, and says so in the
// info line "debug log generator enabled" (or "disabled"), target "telemetry".
void set_debug_log_enabled(bool enabled);
bool debug_log_enabled();

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record; the message is taken as it is.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Observers see every formatted record (the exact bytes written, line end
// included) after it was written. For tests and diagnostics; an observer must
// not log. Returns a handle for `remove_observer`.
using Observer = std::function<void(Level, std::string_view target, std::string_view record)>;
int add_observer(Observer observer);
void remove_observer(int handle);

}  // namespace tolvaren::telemetry
