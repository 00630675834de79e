/*
 * Turns NetworkManager's metered value into a three-way answer, asking the bus only when the cache
 * has no fresh one.
 */
#include "platform/network.h"

#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::platform::network";
constexpr std::chrono::seconds kMeteredCachePeriod{60};

}  // namespace

MeteredState metered_state_from_network_manager(std::uint32_t value) {
  switch (value) {
    case 1:  // NM_METERED_YES
    case 3:  // NM_METERED_GUESS_YES
      return MeteredState::Metered;
    case 2:  // NM_METERED_NO
    case 4:  // NM_METERED_GUESS_NO
      return MeteredState::NotMetered;
    default:
      return MeteredState::Undetermined;
  }
}

MeteredConnectionMonitor::MeteredConnectionMonitor(SystemBus& bus, MonotonicClock clock)
    : bus_(bus), cache_(kMeteredCachePeriod, std::move(clock)) {}

MeteredState MeteredConnectionMonitor::is_metered_connection() {
  // A bus error is returned as an ordinary Undetermined value, so the cache holds it like a real
  // answer: a failing bus is asked, and the failure logged, about once per period rather than on
  // every call.
  return cache_.get([&] {
    auto value = bus_.network_manager_metered();
    if (!value) {
      telemetry::debug(kTarget, "Metered state undetermined: {}", value.error());
      return MeteredState::Undetermined;
    }
    return metered_state_from_network_manager(*value);
  });
}

}  // namespace tolvaren::platform
