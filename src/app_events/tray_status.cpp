/*
 * Turns changes of the busy flag into a new image and tooltip on the main tray icon.
 */
#include "app_events/tray_status.h"

#include "telemetry/logger.h"

namespace tolvaren::app_events {
namespace {
constexpr std::string_view kTrayTarget = "tolvaren_lib::tray";
}

void update_tray_icon(TrayStatus& tray, bool busy) {
  // The atomic exchange lets one caller act on each change: of two threads setting true over
  // false, the second reads true back and returns. The flag is switched even when there is no icon
  // to update.
  if (tray.busy.exchange(busy) == busy) return;
  if (!tray.app || !tray.app->has_tray_icon(kMainTrayIconId)) {
    telemetry::debug(kTrayTarget, "Tray icon 'main' not found when updating icon");
    return;
  }
  if (auto r = tray.app->set_tray_image(kMainTrayIconId, busy ? TrayImage::Busy : TrayImage::Idle); !r) {
    telemetry::error(kTrayTarget, "Failed to update tray icon: {}", r.error());
  }
  if (auto r = tray.app->set_tray_tooltip(kMainTrayIconId, tray_tooltip()); !r) {
    telemetry::error(kTrayTarget, "Failed to update tray tooltip: {}", r.error());
  }
}

}  // namespace tolvaren::app_events
