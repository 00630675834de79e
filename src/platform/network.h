#pragma once
// Whether the network connection is metered. The connection's cost comes from
// NetworkManager over the system bus; without NetworkManager it is
// undetermined, which the automatic syncs' pause rule treats as not metered.
#include <cstdint>

#include "platform/cached_answer.h"
#include "platform/system_bus.h"

namespace tolvaren::platform {

enum class MeteredState { Metered, NotMetered, Undetermined };

// NetworkManager's values: yes and guessed yes are metered, no and guessed no
// are not, unknown and anything else undetermined.
MeteredState metered_state_from_network_manager(std::uint32_t value);

// The answer cached for 60 seconds, undetermined included. Thread-safe; the
// bus must outlive the monitor.
class MeteredConnectionMonitor {
 public:
  explicit MeteredConnectionMonitor(SystemBus& bus, MonotonicClock clock = steady_clock_now());
  MeteredState is_metered_connection();

 private:
  SystemBus& bus_;
  CachedAnswer<MeteredState> cache_;
};

}  // namespace tolvaren::platform
