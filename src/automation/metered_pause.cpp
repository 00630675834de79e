/*
 * Answers whether automatic syncs must wait, from a stored setting and a network probe, and uses
 * one atomic flag to tell a change of state from a repeat.
 */
#include "automation/metered_pause.h"

#include <string_view>

#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "telemetry/logger.h"

namespace tolvaren::automation {
namespace {

// The target log filters already name for these lines.
constexpr std::string_view kTarget = "tolvaren_lib::platform::network";

}  // namespace

bool metered_pause_setting_on(const db::DbPool& db) {
  return db::get_bool_setting(db, "pauseOnMeteredConnection", false, db::BoolSettingMatch::TrimmedIgnoreCase);
}

bool MeteredPauseRule::check(const db::DbPool& db, const std::function<platform::MeteredState()>& is_metered) {
  // Only a definite Metered answer pauses; any other state of the probe lets syncs run.
  if (metered_pause_setting_on(db) && is_metered() == platform::MeteredState::Metered) {
    // The exchange returns the old value, so the one caller that turned false into true goes on to
    // announce the pause.
    if (paused_.exchange(true)) return true;
    telemetry::info(kTarget, "Auto-sync paused: metered connection detected");
    db::ActivityEvent event;
    event.id = new_uuid_v4();
    event.timestamp = now_rfc3339();
    event.level = "info";
    event.category = "sync";
    event.title = "Auto-sync paused on metered connection";
    event.detail = "Automatic syncs are paused while this connection is metered. Manual syncs still run.";
    (void)db::insert_activity_event(db, event);
    return true;
  }
  // Switching the setting off during a pause ends it here too.
  if (paused_.exchange(false)) telemetry::info(kTarget, "Auto-sync resumed: connection is no longer metered");
  return false;
}

}  // namespace tolvaren::automation
