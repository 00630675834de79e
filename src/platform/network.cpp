#include "platform/network.h"

#include <algorithm>
#include <cctype>

#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "telemetry/logger.h"

namespace tolvaren::platform {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::platform::network";
constexpr std::chrono::seconds kMeteredCachePeriod{60};

bool is_true_text(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text.size() == 4 && std::equal(text.begin(), text.end(), "true", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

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
  return cache_.get([&] {
    auto value = bus_.network_manager_metered();
    if (!value) {
      telemetry::debug(kTarget, "Metered state undetermined: {}", value.error());
      return MeteredState::Undetermined;
    }
    return metered_state_from_network_manager(*value);
  });
}

bool metered_pause_setting_on(const db::DbPool& db) {
  auto value = db::get_setting(db, "pauseOnMeteredConnection");
  return value && *value && is_true_text(**value);
}

bool MeteredPauseRule::check(const db::DbPool& db, const std::function<MeteredState()>& is_metered) {
  if (metered_pause_setting_on(db) && is_metered() == MeteredState::Metered) {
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

namespace {
MeteredConnectionMonitor& process_monitor() {
  static MeteredConnectionMonitor monitor(system_bus());
  return monitor;
}
}  // namespace

MeteredState is_metered_connection() { return process_monitor().is_metered_connection(); }

bool check_metered_pause(const db::DbPool& db) {
  static MeteredPauseRule rule;
  return rule.check(db, [] { return is_metered_connection(); });
}

}  // namespace tolvaren::platform
