#pragma once
// Whether the network connection is metered, and the rule that pauses
// automatic syncs on a metered connection (manual syncs never ask). The
// connection's cost comes from NetworkManager over the system bus; without
// NetworkManager it is undetermined, which the rule treats as not metered.
#include <atomic>
#include <cstdint>
#include <functional>

#include "db/pool.h"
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

// The setting `pauseOnMeteredConnection` is on when its value, trimmed,
// equals "true" in any letter case; missing or unreadable means off.
bool metered_pause_setting_on(const db::DbPool& db);

// The metered-pause rule with its flag. Thread-safe: the flag is swapped
// atomically, so each pause and resume is logged (and the pause recorded in
// the activity log) once, even when several callers check at once.
class MeteredPauseRule {
 public:
  // True when automatic syncs are to be skipped now: the setting is on and
  // `is_metered` answers metered. The first such check logs "Auto-sync paused:
  // metered connection detected" and writes one activity entry; the first
  // check after that finds otherwise logs "Auto-sync resumed: connection is no
  // longer metered". `is_metered` is asked only while the setting is on.
  bool check(const db::DbPool& db, const std::function<MeteredState()>& is_metered);
  bool paused() const { return paused_.load(); }

 private:
  std::atomic<bool> paused_{false};
};

// The process-wide monitor on the system bus.
MeteredState is_metered_connection();
// The process-wide rule over the process-wide monitor. Called by the watcher's
// and the scheduler's automatic syncs.
bool check_metered_pause(const db::DbPool& db);

}  // namespace tolvaren::platform
