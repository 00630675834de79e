/*
 * Passes app events to the shell and to the core's own listeners, and routes tray calls to
 * whichever icon is attached. Listeners and icon have a mutex each, held only to read or change
 * the stored value and never while a listener or the icon is called.
 */
#include "app_events/app_handle.h"

#include <fmt/format.h>

#include "common/version.h"

namespace tolvaren::app_events {

std::string tray_tooltip() { return fmt::format("Tolvaren v{}", kAppVersion); }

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
  // Reached only for a value outside the enumerators; a new event needs its own case, or its name
  // is empty.
  return "";
}

Result<void, std::string> AppHandle::emit_event(AppEvent event, const Json& payload) {
  auto delivered = deliver_event(event, payload);
  // Listeners are copied under the lock and run in the order they were registered. One added by a
  // running listener is first called at the next emission.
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

void AppHandle::attach_tray_icon(std::weak_ptr<TrayIconControl> icon) {
  std::lock_guard lock(tray_mutex_);
  tray_icon_ = std::move(icon);
}

std::shared_ptr<TrayIconControl> AppHandle::tray_icon(std::string_view id) const {
  std::shared_ptr<TrayIconControl> icon;
  {
    std::lock_guard lock(tray_mutex_);
    // The strong reference taken here keeps the icon alive through the caller's use of it, even if
    // its owner lets go meanwhile. An expired or never attached icon gives null.
    icon = tray_icon_.lock();
  }
  return icon && icon->has_icon(id) ? icon : nullptr;
}

bool AppHandle::has_tray_icon(std::string_view id) { return tray_icon(id) != nullptr; }

Result<void, std::string> AppHandle::set_tray_image(std::string_view id, TrayImage image) {
  auto icon = tray_icon(id);
  if (!icon) return fail(fmt::format("Tray icon '{}' not found", id));
  return icon->set_image(image);
}

Result<void, std::string> AppHandle::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  auto icon = tray_icon(id);
  if (!icon) return fail(fmt::format("Tray icon '{}' not found", id));
  return icon->set_tooltip(tooltip);
}

}  // namespace tolvaren::app_events
