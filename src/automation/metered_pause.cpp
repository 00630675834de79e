#include "automation/metered_pause.h"

#include <algorithm>
#include <cctype>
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

bool is_true_text(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text.size() == 4 && std::equal(text.begin(), text.end(), "true", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

bool metered_pause_setting_on(const db::DbPool& db) {
  auto value = db::get_setting(db, "pauseOnMeteredConnection");
  return value && *value && is_true_text(**value);
}

bool MeteredPauseRule::check(const db::DbPool& db, const std::function<platform::MeteredState()>& is_metered) {
  if (metered_pause_setting_on(db) && is_metered() == platform::MeteredState::Metered) {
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
  if (paused_.exchange(false)) telemetry::info(kTarget, "Auto-sync resumed: connection is no longer metered");
  return false;
}

}  // namespace tolvaren::automation
