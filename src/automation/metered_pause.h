#pragma once
// The rule that pauses automatic syncs on a metered connection (manual syncs
// never ask). It reads the user's setting and records the pause in the
// activity log, so it sits above the store and the network monitor it asks.
#include <atomic>
#include <functional>

#include "db/pool.h"
#include "platform/network.h"

namespace tolvaren::automation {

// The setting `pauseOnMeteredConnection` is on when its value, trimmed,
// equals "true" in any letter case; missing or unreadable means off.
bool metered_pause_setting_on(const db::DbPool& db);

// The metered-pause rule with its flag. One per application, shared by the
// watcher's and the scheduler's automatic syncs, so that a pause is announced
// once however many of them check. Thread-safe: the flag is swapped
// atomically, so each pause and resume is logged (and the pause recorded in
// the activity log) once, even when several callers check at once.
class MeteredPauseRule {
 public:
  // True when automatic syncs are to be skipped now: the setting is on and
  // `is_metered` answers metered. The first such check logs "Auto-sync paused:
  // metered connection detected" and writes one activity entry; the first
  // check after that finds otherwise logs "Auto-sync resumed: connection is no
  // longer metered". `is_metered` is asked only while the setting is on.
  bool check(const db::DbPool& db, const std::function<platform::MeteredState()>& is_metered);
  bool paused() const { return paused_.load(); }

 private:
  std::atomic<bool> paused_{false};
};

}  // namespace tolvaren::automation
