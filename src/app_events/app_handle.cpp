#include "app_events/app_handle.h"

namespace tolvaren::app_events {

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
  return "";
}

}  // namespace tolvaren::app_events
