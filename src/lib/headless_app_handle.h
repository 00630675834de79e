#pragma once
// The application handle when the desktop application runs without a
// display, so with no window and no tray: notifications go to the desktop's
// notification service through libnotify; app events have no front-end to
// reach (the core's own listeners still hear them); the tray calls succeed
// and change nothing.
//
// Thread-safe.
#include "app_events/app_handle.h"
#include "lib/desktop_notifier.h"

namespace tolvaren::lib {

class HeadlessAppHandle final : public app_events::AppHandle {
 public:
  // Fails with "Failed to show notification: {}" and the service's text, for
  // instance when no notification service runs on the session bus.
  Result<void, std::string> show_notification(const std::string& title, const std::string& body) override;
  bool has_tray_icon(std::string_view id) override;
  Result<void, std::string> set_tray_image(std::string_view id, app_events::TrayImage image) override;
  Result<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;

 protected:
  Result<void, std::string> deliver_event(app_events::AppEvent event, const Json& payload) override;

 private:
  DesktopNotifier notifier_;
};

}  // namespace tolvaren::lib
