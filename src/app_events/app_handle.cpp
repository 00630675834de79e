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

Result<void, std::string> AppHandle::emit_event(AppEvent event, const Json& payload) {
  auto delivered = deliver_event(event, payload);
  std::vector<AppEventListener> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [name, listener] : listeners_) {
      if (name == event) listeners.push_back(listener);
    }
  }
  // Called outside the lock, so that a listener may register another.
  for (const auto& listener : listeners) listener(payload);
  return delivered;
}

void AppHandle::listen_event(AppEvent event, AppEventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace_back(event, std::move(listener));
}

}  // namespace tolvaren::app_events
