/*
 * Turns stored settings text into start-up values and puts a stored pause back into the engine.
 * The memory limit goes through the strict number parser, trying one key and then the other, and
 * ends in a usable number whatever the reads give. The pause is set on a runtime task while the
 * caller waits, so it is in force when the call returns.
 */
#include "lib/startup_steps.h"

#include <future>
#include <limits>

#include "commands/sync.h"
#include "db/settings.h"
#include "telemetry/logger.h"

namespace tolvaren::lib {

namespace {
constexpr std::string_view kLog = "tolvaren_lib";
constexpr std::string_view kPrimaryMemoryKey = "rcloneMemoryLimitMB";
constexpr std::string_view kFallbackMemoryKey = "rcloneMemoryLimitMb";
}  // namespace

Result<std::uint64_t, std::string> parse_unsigned_setting(std::string_view text) {
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // Overflow is remembered, not reported at once, so that a bad character further on still wins: a
  // long run of digits ending in "x" is an invalid digit, not too large.
  bool too_large = false;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. With value 1844674407370955161, digit 5 passes
    // and gives exactly the 64-bit maximum; digit 6 lowers the bound to 1844674407370955160 and is
    // too large.
    if (value > (kMax - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return fail(std::string("number too large to fit in target type"));
  return value;
}

std::uint64_t read_rclone_memory_limit_mb(const db::DbPool& db) {
  // The first test is for a failed read, the second for a missing row.
  if (auto primary = db::get_setting(db, kPrimaryMemoryKey); primary && *primary) {
    if (auto limit = parse_unsigned_setting(**primary)) return *limit;
  }
  auto fallback = db::get_setting(db, kFallbackMemoryKey);
  if (!fallback) {
    telemetry::warn(kLog, "Failed to read numeric setting '{}' ({}); using default {}", kFallbackMemoryKey,
                    fallback.error().message(), kDefaultRcloneMemoryLimitMb);
    return kDefaultRcloneMemoryLimitMb;
  }
  if (!*fallback) return kDefaultRcloneMemoryLimitMb;
  auto limit = parse_unsigned_setting(**fallback);
  if (!limit) {
    telemetry::warn(kLog, "Invalid numeric setting '{}'='{}' ({}); using default {}", kFallbackMemoryKey, **fallback,
                    limit.error(), kDefaultRcloneMemoryLimitMb);
    return kDefaultRcloneMemoryLimitMb;
  }
  return *limit;
}

void restore_paused_state(commands::SharedOrchestrator& orchestrator) { orchestrator.read()->set_paused(true); }

bool restore_stored_pause(const db::DbPool& db, std::shared_ptr<commands::SharedOrchestrator> orchestrator,
                          runtime::TaskRuntime& tasks) {
  if (!commands::stored_global_pause(db)) return false;
  std::promise<void> restored;
  auto done = restored.get_future();
  // The task holds the promise by reference, so this function must not return before an accepted
  // task has run.
  if (!tasks.spawn([orchestrator, &restored] {
        restore_paused_state(*orchestrator);
        restored.set_value();
      })) {
    restore_paused_state(*orchestrator);  // a runtime shutting down: restore on this thread
  } else {
    done.wait();
  }
  telemetry::info(kLog, "Restored persisted paused state: sync is paused");
  return true;
}

}  // namespace tolvaren::lib
