/*
 * Takes one logind inhibitor on construction and gives it up on destruction; a refusal is logged
 * and leaves the guard without one.
 */
#include "platform/sleep_guard.h"

#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {
constexpr std::string_view kTarget = "tolvaren_lib::platform::performance";
}  // namespace

SleepGuard::SleepGuard(SystemBus& bus) {
  auto lock = bus.inhibit("sleep:idle", "Tolvaren", "Applying a sync batch", "block");
  if (lock) {
    inhibitor_ = std::move(*lock);
  } else {
    telemetry::debug(kTarget, "Linux: SleepGuard inhibitor unavailable: {}", lock.error());
  }
  telemetry::debug(kTarget, "Linux: SleepGuard acquired (logind sleep:idle inhibitor)");
}

// The old guard's `active_` becomes false, so the release is logged once however often a guard is
// moved.
SleepGuard::SleepGuard(SleepGuard&& other) noexcept
    : inhibitor_(std::move(other.inhibitor_)), active_(std::exchange(other.active_, false)) {}

SleepGuard::~SleepGuard() {
  if (!active_) return;
  inhibitor_.reset();
  telemetry::debug(kTarget, "Linux: SleepGuard dropped, normal sleep permitted");
}

}  // namespace tolvaren::platform
