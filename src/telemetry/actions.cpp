/*
 * Formats action and perf lines and passes them to the logger. A perf line needs both the debug
 * log switched on and its target enabled at Info. The timer's optional start time is its whole
 * state: set means running, empty means there is nothing left to write.
 */
#include "telemetry/actions.h"

#include "telemetry/logger.h"

namespace tolvaren::telemetry {
namespace {
constexpr std::string_view kActionTarget = "action";
constexpr std::string_view kPerfTarget = "perf";

// Integer part, then a point and the fraction only when it is not zero.
std::string decimal(std::int64_t value, std::int64_t unit) {
  std::string out = std::to_string(value / unit);
  std::int64_t frac = value % unit;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // `unit` must be a power of ten, so its digit count less one is the width of the fraction. For
  // 1'050'000 ns in ms the remainder 50000 is padded to "050000" and trimmed to "05", giving
  // "1.05"; without the padding it would read 1.5.
  std::string padded(std::to_string(unit).size() - 1 - digits.size(), '0');
  padded += digits;
  while (!padded.empty() && padded.back() == '0') padded.pop_back();
  return out + "." + padded;
}
}  // namespace

void log_action_start(std::string_view action, const Json& context) {
  debug(kActionTarget, "start action={} context={}", action, context.dump());
}

void log_action_success(std::string_view action, const Json& context) {
  info(kActionTarget, "success action={} context={}", action, context.dump());
}

void log_action_error(std::string_view action, std::string_view error_text, const Json& context) {
  error(kActionTarget, "error action={} error={} context={}", action, error_text, context.dump());
}

std::string format_duration(std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count();
  // The largest unit that fits wins, without rounding up: 999'999 ns gives "999.999µs". A negative
  // duration falls through to plain nanoseconds.
  if (ns >= 1'000'000'000) return decimal(ns, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns, 1'000) + "µs";
  return std::to_string(ns) + "ns";
}

PerfTimer::PerfTimer(std::string label) : label_(std::move(label)) {
  if (debug_log_enabled()) started_ = std::chrono::steady_clock::now();
}

// Writes nothing after an explicit `finish` or `cancel`, since both leave `started_` empty.
PerfTimer::~PerfTimer() { finish(); }

void PerfTimer::finish(std::optional<std::string> label) {
  if (!started_) return;
  const auto elapsed = std::chrono::steady_clock::now() - *started_;
  // Cleared before the checks below, so the timer is over even when its line is held back.
  started_.reset();
  if (!debug_log_enabled() || !enabled(Level::Info, kPerfTarget)) return;
  write(Level::Info, kPerfTarget,
        fmt::format("{} duration: {}", label ? *label : label_,
                    format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
}

void log_perf_event(std::string_view label, std::string_view detail) {
  if (!debug_log_enabled() || !enabled(Level::Info, kPerfTarget)) return;
  write(Level::Info, kPerfTarget, fmt::format("{}: {}", label, detail));
}

}  // namespace tolvaren::telemetry
