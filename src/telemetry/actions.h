#pragma once
// Action lines written around command bodies and background steps, and perf
// lines that time steps while the debug log is on.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvaren::telemetry {

// "start action={} context={}" (debug), "success action={} context={}" (info),
// "error action={} error={} context={}" (error), target "action". The context
// is written as compact JSON with its keys ascending.
void log_action_start(std::string_view action, const Json& context);
void log_action_success(std::string_view action, const Json& context);
void log_action_error(std::string_view action, std::string_view error, const Json& context);

// "1.5s", "250ms", "12.345µs", "900ns": exact to the nanosecond, no trailing zeros.
std::string format_duration(std::chrono::nanoseconds elapsed);

// Scoped timer: when created while the debug log is on, it writes
// "{label} duration: {elapsed}" (info, target "perf") when it ends, provided the
// debug log is still on. Created while off, it writes nothing.
class PerfTimer {
 public:
  explicit PerfTimer(std::string label);
  ~PerfTimer();
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

  // Ends the timer now, under a possibly different label (e.g. "execute_batch (failed)").
  void finish(std::optional<std::string> label = std::nullopt);
  // Ends the timer without a line, for a step whose failure is reported otherwise.
  void cancel() { started_.reset(); }

 private:
  std::string label_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// "{label}: {detail}" (info, target "perf") while the debug log is on.
void log_perf_event(std::string_view label, std::string_view detail);

}  // namespace tolvaren::telemetry
