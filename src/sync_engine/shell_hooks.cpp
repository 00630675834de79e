/*
 * Gives events their wire names and switches the tray icon between its idle and busy pictures. The
 * atomic flag in `TrayStatus` decides whether the shell is called at all.
 */
#include "sync_engine/shell_hooks.h"

#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {
constexpr std::string_view kTrayTarget = "tolvaren_lib::tray";
}

std::string_view to_string(AppEvent event) {
  switch (event) {
    case AppEvent::SyncScanning:
      return "sync:scanning";
    case AppEvent::SyncStart:
      return "sync:start";
    case AppEvent::SyncProgress:
      return "sync:progress";
    case AppEvent::SyncComplete:
      return "sync:complete";
    case AppEvent::SyncError:
      return "sync:error";
    case AppEvent::ActivityChanged:
      return "activity:changed";
    case AppEvent::SettingsChanged:
      return "settings:changed";
  }
  // Reached only by a value outside the enumerators; leaving out a `default` lets compilers warn
  // when a new event has no case.
  return "";
}

void update_tray_icon(TrayStatus& tray, bool busy) {
  // The atomic exchange lets only the caller that really flips the flag go on. The flag keeps its
  // new value even if the shell calls below fail, so repeating the same state doesn't try them
  // again.
  if (tray.busy.exchange(busy) == busy) return;
  if (!tray.app || !tray.app->has_tray_icon(kMainTrayIconId)) {
    telemetry::debug(kTrayTarget, "Tray icon 'main' not found when updating icon");
    return;
  }
  if (auto r = tray.app->set_tray_image(kMainTrayIconId, busy ? TrayImage::Busy : TrayImage::Idle); !r) {
    telemetry::error(kTrayTarget, "Failed to update tray icon: {}", r.error());
  }
  if (auto r = tray.app->set_tray_tooltip(kMainTrayIconId, kTrayTooltip); !r) {
    telemetry::error(kTrayTarget, "Failed to update tray tooltip: {}", r.error());
  }
}

}  // namespace tolvaren::sync_engine
