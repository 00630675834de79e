/*
 * Turns log calls into finished lines and hands them to standard error, to `debug.log` while that
 * is switched on, and to the observers. A call is first weighed against the level filter by
 * `enabled`; `write` then redacts the message and lays the record out once, so the sinks share the
 * same bytes. The state sits in one `LoggerState`, which `init_logger` fills before it sets
 * `g_installed`: the colour flag is read without a lock and relies on that order. The filter, the
 * file descriptor and the observers each have a mutex of their own.
 */
#include "telemetry/logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/redaction.h"
#include "common/text.h"
#include "common/time.h"
#include "platform_base/file_system.h"
#include "telemetry/logger_internal.h"

namespace tolvaren::telemetry {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  int level;           // 0 = off
};

struct Filter {
  int default_level = static_cast<int>(Level::Info);
  std::vector<Directive> directives;  // longest target first

  // The first match wins, which is the most specific one because `parse_filter` sorts by length. A
  // target matches whole path segments only: the directive "rclone_rc" covers "rclone_rc" and
  // "rclone_rc::jobs", but not "rclone_rcx".
  int level_for(std::string_view target) const {
    for (const auto& d : directives) {
      if (target.size() >= d.target.size() && target.compare(0, d.target.size(), d.target) == 0 &&
          (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"))) {
        return d.level;
      }
    }
    return default_level;
  }
};

// Ignores case and returns the numbers of `Level`, plus 0 for "off", which lies below every level
// and so lets no record through.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes above 127 can be as plain `char`.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn" || lower == "warning") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

// A bare level sets the default, and the last one given wins; a bare target means that target at
// trace. "warn,rclone_rc=debug,db" gives default 2, `rclone_rc` at 4 and `db` at 5. Without a bare
// level the default stays info.
Filter parse_filter(std::string_view filter_text) {
  Filter f;
  for_each_piece(filter_text, ',', [&](std::string_view piece) {
    const std::string_view part = trim_ascii_space(piece);
    if (part.empty()) return;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      // A directive whose level is not recognised is dropped without a word, and the rest of the
      // filter still applies.
      if (auto level = parse_level(trim_ascii_space(part.substr(eq + 1)))) {
        f.directives.push_back({std::string(trim_ascii_space(part.substr(0, eq))), *level});
      }
    } else if (auto level = parse_level(part)) {
      f.default_level = *level;
    } else {
      f.directives.push_back({std::string(part), static_cast<int>(Level::Trace)});
    }
  });
  // Longest first is what `level_for` depends on. The sort is stable, so of two directives for the
  // same target the earlier one counts.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

struct LoggerState {
  std::shared_mutex filter_mutex;
  Filter filter;  // guarded by filter_mutex
  // The highest level that the default or a directive admits, kept apart so that `enabled` can
  // refuse most detailed records without taking `filter_mutex`.
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
  bool colour = false;

  std::mutex observers_mutex;
  std::map<int, Observer> observers;  // guarded by observers_mutex
  int next_observer = 1;

  detail::LogFileSlot slot;
  std::optional<std::filesystem::path> path;
};

std::atomic<bool> g_installed{false};
std::atomic<bool> g_debug_log{false};
std::once_flag g_once;

LoggerState& state() {
  static LoggerState* s = new LoggerState();  // never destroyed: records may come during exit
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
  }
  return "";
}

std::string format_record(Level level, std::string_view target, std::string_view message, bool colour) {
  std::string out;
  out.reserve(message.size() + target.size() + 40);
  const std::string_view dim = colour ? "\x1b[2m" : "";
  const std::string_view reset = colour ? "\x1b[0m" : "";
  out += dim;
  out += '[';
  out += reset;
  out += format_log_time(now());
  out += ' ';
  if (colour) out += level_colour(level);
  // Padded to the width of "ERROR", so that targets line up whatever the level.
  out += fmt::format("{:<5}", level_name(level));
  out += reset;
  out += ' ';
  out += target;
  out += dim;
  out += ']';
  out += reset;
  out += ' ';
  // The indentation keeps a continuation line from starting with "[" like a new record. A message
  // that ends in a line end therefore leaves a line of four spaces.
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

// The caller holds `filter_mutex` exclusively. Must run after each change of the filter: a maximum
// left too low would make `enabled` refuse records that a directive admits.
void recompute_max_level(LoggerState& s) {
  int max = s.filter.default_level;
  for (const auto& d : s.filter.directives) max = std::max(max, d.level);
  s.max_level.store(max, std::memory_order_relaxed);
}

}  // namespace

namespace detail {

LogFileSlot* file_slot() { return g_installed.load() ? &state().slot : nullptr; }

const std::optional<std::filesystem::path>& installed_path() { return state().path; }

}  // namespace detail

void init_logger(const std::filesystem::path& app_data_folder) {
  std::call_once(g_once, [&] {
    LoggerState& s = state();
    s.path = app_data_folder / "debug.log";
    auto file = platform::open_for_append(*s.path, false);
    // With -1 the slot counts as having no file, and `write` skips the append.
    s.slot.fd = file ? file->release() : -1;
    const char* filter_text = std::getenv("TOLVAREN_LOG");
    {
      std::unique_lock lock(s.filter_mutex);
      s.filter = parse_filter(filter_text ? filter_text : "info");
      recompute_max_level(s);
    }
    const char* style = std::getenv("TOLVAREN_LOG_STYLE");
    s.colour = style && std::string_view(style) == "always";
    // Comes after path, descriptor, colour and filter are in place, since other threads use them
    // once they see the flag. It also has to precede the line below, which `enabled` would
    // otherwise drop.
    g_installed.store(true);
    // Written once, by the call that installs the logger; later calls change nothing.
    info("telemetry", "logger initialized with default level={} path={} file_logging_default=disabled", "info",
         s.path->string());
  });
}

void set_level_filter(std::string_view filter_text) {
  LoggerState& s = state();
  std::unique_lock lock(s.filter_mutex);
  s.filter = parse_filter(filter_text);
  recompute_max_level(s);
}

void set_debug_log_enabled(bool enabled) {
  g_debug_log.store(enabled);
  // Written after the switch, so that turning it on leaves this line in debug.log.
  info("telemetry", "debug log generator {}", enabled ? "enabled" : "disabled");
}
bool debug_log_enabled() { return g_debug_log.load(); }

// Two steps: the cheap maximum first, then the exact answer under a shared lock. With
// "warn,rclone_rc=debug" the maximum is 4, so an info record (3) for another target passes the
// first check and is refused by the second, as its level there is 2.
bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  LoggerState& s = state();
  const int lvl = static_cast<int>(level);
  if (lvl > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.filter_mutex);
  return lvl <= s.filter.level_for(target);
}

// Does not consult the filter; `log` does so before it formats, and a direct caller has to do it
// for itself.
void write(Level level, std::string_view target, std::string_view message) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  LoggerState& s = state();
  // The one place every line passes, to the terminal and to debug.log alike.
  const std::string record = format_record(level, target, redact_secrets(message), s.colour);
  if (!platform::write_all(platform::kStandardErrorFd, record)) return;
  if (g_debug_log.load()) {
    std::lock_guard lock(s.slot.mutex);
    if (s.slot.fd >= 0) (void)platform::write_all(s.slot.fd, record);
  }
  // Stays locked while the observers run, so an observer that adds or removes one would block on a
  // mutex its own thread holds.
  std::lock_guard lock(s.observers_mutex);
  for (auto& [id, observer] : s.observers) observer(level, target, record);
}

int add_observer(Observer observer) {
  LoggerState& s = state();
  std::lock_guard lock(s.observers_mutex);
  const int id = s.next_observer++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

// Waits for a `write` that is calling observers, so after the return the removed one is neither
// running nor called again. An unknown handle changes nothing.
void remove_observer(int handle) {
  LoggerState& s = state();
  std::lock_guard lock(s.observers_mutex);
  s.observers.erase(handle);
}

}  // namespace tolvaren::telemetry
